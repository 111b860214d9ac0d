#pragma once

// The reference-counting and interface-answering base of the scripted runtime's COM objects,
// and the string helpers their properties need. Internal to tests/webview2.

#include <atomic>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>

namespace qb::scripted_webview2::detail {

// Every object of the runtime registers here while it lives, by kind, so that a test can see
// what the shell kept.
void object_born(const char* kind);
void object_died(const char* kind);

// A strong reference to a COM object, as the runtime itself keeps them (handlers, the objects
// an event hands out). mingw-w64 has no WRL, so this is our own.
template <typename T> class Ref {
public:
  Ref() = default;
  Ref(T* object) : p_(object) { // NOLINT(google-explicit-constructor): taking a reference is the point
    if (p_ != nullptr) {
      p_->AddRef();
    }
  }
  Ref(const Ref& other) : Ref(other.p_) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_ != nullptr) {
      p_->Release();
    }
  }
  // Takes over a reference the caller already owns (a new object's first one).
  static Ref adopt(T* object) {
    Ref ref;
    ref.p_ = object;
    return ref;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands a new reference to an out parameter of this type or of a base interface.
  template <typename U> HRESULT copy_to(U** out) const {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = p_;
    if (p_ != nullptr) {
      p_->AddRef();
    }
    return S_OK;
  }

private:
  T* p_ = nullptr;
};

// Makes a new object whose only reference the caller then holds.
template <typename T, typename... Args> Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// COM interfaces have no virtual destructor by design: an object is deleted only by its own
// Release, through the most derived type, which is what Object's virtual destructor serves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// A COM object implementing one interface chain (Top and its bases, which all share the same
// address): QueryInterface answers IUnknown and the listed interface ids, and E_NOINTERFACE for
// everything else, including the newer versions of the same interface.
template <typename Top> class Object : public Top {
public:
  Object(const char* kind, std::initializer_list<const IID*> answers) : kind_(kind), answers_(answers) {
    object_born(kind_);
  }
  Object(const char* kind, std::vector<const IID*> answers) : kind_(kind), answers_(std::move(answers)) {
    object_born(kind_);
  }
  virtual ~Object() { object_died(kind_); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID* iid : answers_) {
      known = known || IsEqualIID(riid, *iid);
    }
    if (!known) {
      return E_NOINTERFACE;
    }
    *out = static_cast<Top*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      delete this;
    }
    return left;
  }

private:
  const char* kind_;
  std::vector<const IID*> answers_;
  std::atomic<ULONG> refs_{1};
};

#pragma GCC diagnostic pop

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
std::string narrow(const wchar_t* text);
// A copy in CoTaskMemAlloc'd memory, as string properties hand them out.
HRESULT out_string(std::string_view text, LPWSTR* out);

} // namespace qb::scripted_webview2::detail
