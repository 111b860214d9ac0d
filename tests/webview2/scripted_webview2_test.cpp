#include "scripted_webview2.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shlwapi.h>

#include "handler.h"

// The scripted runtime's own behaviour that the shell's tests lean on: events come from the
// queue in the runtime's order, objects are released, filters match as the SDK documents, and
// newer interfaces are refused. The test thread is the UI thread here.

namespace qb::scripted_webview2 {
namespace {

using detail::Ref;

class ScriptedWebView2 : public ::testing::Test {
protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QbScriptedTestHost";
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, L"QbScriptedTestHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                            nullptr, wc.hInstance, nullptr);
    ASSERT_NE(host_, nullptr) << "CreateWindowExW: error " << GetLastError();
  }

  void TearDown() override {
    runtime_.finish_ui_thread();
    DestroyWindow(host_);
    CoUninitialize();
  }

  // An environment and one controller through the loader's entry points, as the shell gets them.
  void open_view() {
    const auto entry = runtime_.entry();
    auto on_environment =
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                           [this](HRESULT result, ICoreWebView2Environment* environment) {
                                             EXPECT_EQ(result, S_OK);
                                             environment_ = Ref<ICoreWebView2Environment>(environment);
                                             return S_OK;
                                           });
    ASSERT_EQ(entry.create_environment(nullptr, nullptr, nullptr, on_environment.get()), S_OK);
    EXPECT_FALSE(environment_) << "the environment must arrive from the queue";
    ASSERT_TRUE(runtime_.wait_until([this] { return static_cast<bool>(environment_); }));
    auto on_controller =
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [this](HRESULT result, ICoreWebView2Controller* controller) {
              EXPECT_EQ(result, S_OK);
              controller_ = Ref<ICoreWebView2Controller>(controller);
              return S_OK;
            });
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(host_, on_controller.get()), S_OK);
    ASSERT_TRUE(runtime_.wait_until([this] { return static_cast<bool>(controller_); }));
    ICoreWebView2* view = nullptr;
    ASSERT_EQ(controller_->get_CoreWebView2(&view), S_OK);
    view_ = Ref<ICoreWebView2>(view);
    view->Release();
  }

  // Records each navigation event by name; cancels NavigationStarting for URLs containing "deny".
  void watch_navigation() {
    EventRegistrationToken token{};
    view_->add_NavigationStarting(handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                          ICoreWebView2NavigationStartingEventArgs*>(
                                      IID_ICoreWebView2NavigationStartingEventHandler,
                                      [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                        LPWSTR uri = nullptr;
                                        args->get_Uri(&uri);
                                        const std::string text = detail::narrow(uri);
                                        CoTaskMemFree(uri);
                                        events_.push_back("starting");
                                        if (text.find("deny") != std::string::npos) {
                                          args->put_Cancel(TRUE);
                                        }
                                        return S_OK;
                                      })
                                      .get(),
                                  &token);
    view_->add_ContentLoading(handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                                      ICoreWebView2ContentLoadingEventArgs*>(
                                  IID_ICoreWebView2ContentLoadingEventHandler,
                                  [this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
                                    events_.push_back("content");
                                    return S_OK;
                                  })
                                  .get(),
                              &token);
    view_->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationCompletedEventArgs*>(
            IID_ICoreWebView2NavigationCompletedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
              BOOL ok = FALSE;
              args->get_IsSuccess(&ok);
              events_.push_back(ok != FALSE ? "completed" : "failed");
              return S_OK;
            })
            .get(),
        &token);
    view_->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              events_.push_back("resource");
              IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>("<p>hi</p>"), 9);
              ICoreWebView2WebResourceResponse* response = nullptr;
              environment_->CreateWebResourceResponse(body, 200, L"OK", L"Content-Type: text/html\r\nX-A: 1",
                                                      &response);
              args->put_Response(response);
              response->Release();
              body->Release();
              return S_OK;
            })
            .get(),
        &token);
    view_->AddWebResourceRequestedFilter(L"http://page.localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }

  void release_all() {
    if (controller_) {
      controller_->Close();
    }
    view_ = {};
    controller_ = {};
    environment_ = {};
  }

  Runtime runtime_;
  HWND host_ = nullptr;
  Ref<ICoreWebView2Environment> environment_;
  Ref<ICoreWebView2Controller> controller_;
  Ref<ICoreWebView2> view_;
  std::vector<std::string> events_;
};

TEST_F(ScriptedWebView2, raises_navigation_events_from_the_queue_in_the_runtimes_order) {
  open_view();
  watch_navigation();
  View view = runtime_.view_of(host_);
  ASSERT_TRUE(view);

  ASSERT_EQ(view_->Navigate(L"http://page.localhost/a.html"), S_OK);
  EXPECT_TRUE(events_.empty()) << "nothing may be raised inside Navigate";
  ASSERT_TRUE(runtime_.wait_until([&] { return events_.size() == 4; }));
  EXPECT_EQ(events_, (std::vector<std::string>{"starting", "resource", "content", "completed"}));
  EXPECT_EQ(view.document(), 1U);
  EXPECT_EQ(view.uri(), "http://page.localhost/a.html");

  events_.clear();
  const auto cancelled = view.navigate("http://page.localhost/deny.html");
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.new_document);
  EXPECT_EQ(events_, (std::vector<std::string>{"starting", "failed"}));
  EXPECT_EQ(view.uri(), "http://page.localhost/a.html");

  events_.clear();
  const auto fragment = view.navigate_to_fragment("part");
  EXPECT_FALSE(fragment.new_document);
  EXPECT_EQ(events_, (std::vector<std::string>{"starting", "completed"}));
  EXPECT_EQ(view.uri(), "http://page.localhost/a.html#part");
  EXPECT_EQ(fragment.document, 1U);

  const auto next = view.navigate("http://page.localhost/b.html");
  EXPECT_TRUE(next.new_document);
  EXPECT_EQ(next.document, 2U);
  ASSERT_TRUE(next.response.has_value());
  EXPECT_EQ(next.response->body, "<p>hi</p>");
  EXPECT_EQ(next.response->header("content-type"), "text/html");
  release_all();
}

TEST_F(ScriptedWebView2, records_posted_texts_under_the_document_they_reached) {
  open_view();
  watch_navigation();
  View view = runtime_.view_of(host_);
  view.navigate("http://page.localhost/a.html");
  view_->PostWebMessageAsString(L"first");
  view.navigate("http://page.localhost/b.html");
  view_->PostWebMessageAsString(L"second");
  const ViewRecord record = view.record();
  ASSERT_EQ(record.posted.size(), 2U);
  EXPECT_EQ(record.posted_to(1).size(), 1U);
  EXPECT_EQ(record.posted_to(1)[0].text, "first");
  EXPECT_EQ(record.posted_to(2)[0].text, "second");
  release_all();
}

TEST_F(ScriptedWebView2, matches_resource_filters_by_wildcard_and_context) {
  open_view();
  watch_navigation();
  view_->AddWebResourceRequestedFilter(L"https://img.test/?.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE);
  View view = runtime_.view_of(host_);
  struct Case {
    const char* url;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    bool intercepted;
  };
  const Case cases[] = {
      {"http://page.localhost/", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, true},
      {"http://page.localhost/assets/x.js?v=1", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, true},
      {"http://page.localhost", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, false},
      {"http://other.localhost/index.html", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, false},
      {"https://img.test/a.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE, true},
      {"https://img.test/ab.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE, false},
      {"https://img.test/a.png", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view.request(c.url, c.context).intercepted, c.intercepted) << c.url;
  }
  release_all();
}

TEST_F(ScriptedWebView2, counts_what_is_still_held_and_refuses_newer_interfaces) {
  const int before = Runtime::live_objects();
  open_view();
  watch_navigation();
  ICoreWebView2Settings* settings = nullptr;
  ASSERT_EQ(view_->get_Settings(&settings), S_OK);
  settings->put_AreDevToolsEnabled(FALSE);
  IUnknown* newer = nullptr;
  EXPECT_EQ(settings->QueryInterface(IID_ICoreWebView2Settings7, reinterpret_cast<void**>(&newer)),
            E_NOINTERFACE);
  EXPECT_EQ(view_->QueryInterface(IID_ICoreWebView2_25, reinterpret_cast<void**>(&newer)), E_NOINTERFACE);
  EXPECT_EQ(controller_->QueryInterface(IID_ICoreWebView2Controller3, reinterpret_cast<void**>(&newer)),
            E_NOINTERFACE);
  EXPECT_EQ(environment_->QueryInterface(IID_ICoreWebView2Environment11, reinterpret_cast<void**>(&newer)),
            E_NOINTERFACE);
  ICoreWebView2_24* v24 = nullptr;
  ASSERT_EQ(view_->QueryInterface(IID_ICoreWebView2_24, reinterpret_cast<void**>(&v24)), S_OK);
  v24->Release();
  EXPECT_EQ(runtime_.view_of(host_).record().setting("AreDevToolsEnabled"), false);

  release_all();
  // The settings object keeps its view's settings alive: one reference kept is a leak.
  EXPECT_GT(Runtime::live_objects(), before) << Runtime::live_object_kinds();
  settings->Release();
  runtime_.finish_ui_thread();
  EXPECT_EQ(Runtime::live_objects(), before) << Runtime::live_object_kinds();
}

TEST_F(ScriptedWebView2, raises_a_pages_notification_and_records_what_the_handler_reports) {
  const int before = Runtime::live_objects();
  open_view();
  watch_navigation();
  ASSERT_EQ(view_->Navigate(L"http://page.localhost/a.html"), S_OK);
  View view = runtime_.view_of(host_);
  ASSERT_TRUE(runtime_.wait_until([&] { return view.document() == 1; }));
  Ref<ICoreWebView2_24> view24;
  ASSERT_EQ(view_->QueryInterface(IID_ICoreWebView2_24, reinterpret_cast<void**>(&view24)), S_OK);
  view24->Release(); // the Ref took its own reference

  Ref<ICoreWebView2Notification> kept;
  std::string seen;
  EventRegistrationToken token{};
  ASSERT_EQ(view24->add_NotificationReceived(
                handler<ICoreWebView2NotificationReceivedEventHandler, ICoreWebView2*,
                        ICoreWebView2NotificationReceivedEventArgs*>(
                    IID_ICoreWebView2NotificationReceivedEventHandler,
                    [&](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) {
                      LPWSTR origin = nullptr;
                      args->get_SenderOrigin(&origin);
                      ICoreWebView2Notification* notification = nullptr;
                      args->get_Notification(&notification);
                      LPWSTR title = nullptr;
                      notification->get_Title(&title);
                      seen = detail::narrow(origin) + " " + detail::narrow(title);
                      CoTaskMemFree(origin);
                      CoTaskMemFree(title);
                      kept = Ref<ICoreWebView2Notification>(notification);
                      notification->Release();
                      args->put_Handled(TRUE);
                      kept->ReportShown();
                      kept->add_CloseRequested(handler<ICoreWebView2NotificationCloseRequestedEventHandler,
                                                       ICoreWebView2Notification*, IUnknown*>(
                                                   IID_ICoreWebView2NotificationCloseRequestedEventHandler,
                                                   [&](ICoreWebView2Notification* sender, IUnknown*) {
                                                     EXPECT_EQ(sender, kept.get());
                                                     seen += " closed";
                                                     return S_OK;
                                                   })
                                                   .get(),
                                               &token);
                      return S_OK;
                    })
                    .get(),
                &token),
            S_OK);
  const PageNotification notification = view.notify("Hello", "Body", "chat:1");
  ASSERT_TRUE(notification);
  EXPECT_EQ(seen, "http://page.localhost Hello");
  NotificationRecord record = notification.record();
  EXPECT_TRUE(record.handled);
  EXPECT_TRUE(record.open);
  EXPECT_EQ(record.shown, 1);
  ASSERT_TRUE(notification.close());
  EXPECT_EQ(seen, "http://page.localhost Hello closed");
  EXPECT_FALSE(notification.record().open);
  EXPECT_FALSE(notification.close()) << "a page closes a notification once";
  kept = {};
  view24 = {};
  release_all();
  runtime_.finish_ui_thread();
  EXPECT_EQ(Runtime::live_objects(), before) << Runtime::live_object_kinds();
}

TEST(ScriptedWebView2Missing, answers_as_a_machine_without_the_runtime) {
  Runtime runtime(Availability::kNoRuntime);
  const auto entry = runtime.entry();
  LPWSTR version = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(entry.browser_version(nullptr, &version), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(version, nullptr);
  EXPECT_EQ(entry.create_environment(nullptr, nullptr, nullptr, nullptr),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

} // namespace
} // namespace qb::scripted_webview2
