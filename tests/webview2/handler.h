#pragma once

// A handler object for any of the SDK's event and completion handler interfaces whose Invoke
// calls a function, for tests that talk to the scripted runtime (or the shell's objects)
// directly. Handler<ICoreWebView2FocusChangedEventHandler, ICoreWebView2Controller*, IUnknown*>.

#include <functional>
#include <utility>

#include "com_object.h"

namespace qb::scripted_webview2 {

template <typename Interface, typename... Args> class Handler final : public detail::Object<Interface> {
public:
  Handler(const IID& iid, std::function<HRESULT(Args...)> body)
      : detail::Object<Interface>("TestHandler", {&iid}), body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

private:
  std::function<HRESULT(Args...)> body_;
};

template <typename Interface, typename... Args, typename Body>
detail::Ref<Interface> handler(const IID& iid, Body body) {
  return detail::Ref<Interface>(
      detail::make<Handler<Interface, Args...>>(iid, std::function<HRESULT(Args...)>(body)).get());
}

} // namespace qb::scripted_webview2
