#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <curl/curl.h>
#include <objbase.h>
#include <qb/settings.h>
#include <shellapi.h>
#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <windows.h>

#include "api/account_flows.h"
#include "api/api_state.h"
#include "api/certificate_bytes.h"
#include "api/http_client.h"
#include "connectivity/retry_connection.h"
#include "lib/acceleration_policy.h"
#include "lib/app.h"
#include "lib/com_webview2.h"
#include "lib/command_wiring.h"
#include "lib/setup_step.h"
#include "lib/shell_webview2.h"
#include "lib/ui_thread.h"
#include "lib/ui_thread_win32.h"
#include "lib/webview2_entry.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/install_layout.h"
#include "platform/installer.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "platform/win32_window.h"
#include "support/runtime.h"
#include "support/url.h"
#include "updates/updater.h"
#include "updates/updater_state.h"

namespace qb {
namespace {

using webview2::ComRef;

constexpr std::string_view kTlsFailure = "Quenbrastile could not initialize its TLS cryptography provider";
constexpr std::string_view kBuildFailure = "Quenbrastile desktop failed to start";
constexpr std::string_view kRuntimeMissing = "Quenbrastile needs the Microsoft Edge WebView2 Runtime";
// How long the exit waits for the network transfers it cancelled to hand back their
// completions (see app_gtk.cpp: the same limit, for the same reason).
constexpr auto kNetworkDrainLimit = std::chrono::seconds(5);
constexpr std::string_view kApplicationId = "com.quenbrastile.desktop";
// Set by the tests that start the program: the message for a missing runtime goes to the
// standard error stream instead of a message box that would wait for a click.
constexpr const char* kNoDialogsVariable = "QB_NO_DIALOGS";
// The session window's message that opens the workspace after the Update window's "Later"
// closed the last window (WPARAM 1), and lets the shell end with its next last window again.
constexpr UINT kReopenWorkspace = WM_APP + 2;

void write_fatal(std::string_view message, std::string_view detail = {}) {
  (void)std::fprintf(stderr, "%s\n", fatal_startup_line(message, detail).c_str());
  (void)std::fflush(stderr);
}

// A GUI program's standard error stream is read by nobody, so a missing runtime, which only
// the user can mend, is said in a message box that names what to install and where.
void report_missing_runtime(std::string_view detail) {
  write_fatal(kRuntimeMissing, detail);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread of ours changes it.
  const char* quiet = std::getenv(kNoDialogsVariable);
  if (quiet != nullptr && *quiet != '\0') {
    return;
  }
  (void)MessageBoxW(
      nullptr,
      L"Quenbrastile needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
      L"computer.\r\n\r\nInstall the Evergreen WebView2 Runtime from Microsoft's WebView2 download "
      L"page (https://developer.microsoft.com/microsoft-edge/webview2/), then start Quenbrastile "
      L"again.",
      L"Quenbrastile", MB_OK | MB_ICONERROR);
}

// The user's locale as a BCP 47 tag ("de-DE"), for navigator.language and the pages' Intl.
std::wstring user_language() {
  std::wstring name(LOCALE_NAME_MAX_LENGTH, L'\0');
  const int length = GetUserDefaultLocaleName(name.data(), static_cast<int>(name.size()));
  if (length <= 1) {
    return L"en-US";
  }
  name.resize(static_cast<std::size_t>(length - 1));
  return name;
}

// Everything that lives as long as the program (see app_gtk.cpp's App, which this mirrors).
struct App {
  webview2::Entry entry;
  bool automation = false;
  int exit_status = 0;
  bool started = false;
  bool loop_ended = false;
  std::filesystem::path data_dir;
  std::unique_ptr<api::ApiState> api;
  std::atomic<api::ApiState*> api_ready{nullptr};
  std::thread api_builder;
  Runtime runtime;
  updates::UpdaterState updater;
  std::unique_ptr<platform::BrowserOpener> browser;
  std::unique_ptr<updates::UpdaterWindows> updater_windows;
  std::unique_ptr<platform::UpdateInstaller> installer;
  std::shared_ptr<const updates::UpdaterContext> updater_context;
  std::unique_ptr<connectivity::HandOverWindows> hand_over;
  SetupSteps setup;
  std::unique_ptr<platform::InstanceClaim> claim;
  HWND session_window = nullptr;
  ComRef<ICoreWebView2Environment> environment;
  std::unique_ptr<Shell> shell;
};

// Ends the message loop; every window goes first, so the workspace geometry is written.
void end_program(App& app) {
  if (app.shell) {
    app.shell->destroy_all_windows();
  }
  PostQuitMessage(0);
}

void fail_start(App& app, std::string_view message, std::string_view detail) {
  write_fatal(message, detail);
  app.exit_status = kFatalStartupExit;
  end_program(app);
}

class ShellHandOver final : public connectivity::HandOverWindows {
public:
  explicit ShellHandOver(Shell* shell) : shell_(shell) {}
  asio::awaitable<Result<void>> open_update_window() override {
    return on_ui_thread<void>([shell = shell_] { return shell->open_update_window(); });
  }
  asio::awaitable<Result<void>> open_main_window() override {
    return on_ui_thread<void>([shell = shell_] { return shell->open_main_window(); });
  }
  asio::awaitable<Result<void>> close_startup_window() override {
    return on_ui_thread<void>(
        [shell = shell_] { return shell->close_window(commands::WindowLabel::kStartup); });
  }

private:
  Shell* shell_;
};

class ShellUpdaterWindows final : public updates::UpdaterWindows {
public:
  explicit ShellUpdaterWindows(App& app) : app_(app) {}
  void open_update_window_over_main() override {
    post_to_ui([&app = app_] {
      if (app.shell) {
        (void)app.shell->open_update_window_over_main();
      }
    });
  }
  void open_update_window() override {
    post_to_ui([&app = app_] {
      if (app.shell) {
        (void)app.shell->open_update_window();
      }
    });
  }
  void return_to_workspace() override {
    post_to_ui([&app = app_] {
      if (app.shell) {
        app.shell->return_to_workspace();
      }
    });
  }
  // As on Linux: when the Update window is the only window, "Later" must not end the program;
  // the shell is held open and the workspace opens right after, from the message loop, once
  // the caller has released the updater's lock.
  Result<void> close_update_window() override {
    if (!app_.shell) {
      return fail("no shell");
    }
    using commands::WindowLabel;
    const bool last =
        !app_.shell->window_exists(WindowLabel::kMain) && !app_.shell->window_exists(WindowLabel::kStartup);
    if (last) {
      app_.shell->hold();
    }
    auto closed = app_.shell->destroy_window(WindowLabel::kUpdate);
    if (last) {
      // Through the message queue, not post_to_ui: on this thread that would run at once,
      // under the updater's lock.
      (void)PostMessageW(app_.session_window, kReopenWorkspace, closed.has_value() ? 1 : 0, 0);
    }
    return closed;
  }

private:
  App& app_;
};

Result<void> start_api_state_build(App& app) {
  try {
    app.api_builder = std::thread([&app] {
      auto built = api::build_api_state(api::default_api_state_config());
      post_to_ui([&app, built = std::move(built)]() mutable {
        if (!built) {
          fail_start(app, kSetupFailure, built.error().text());
          return;
        }
        app.api = std::move(*built);
        app.api_ready.store(app.api.get(), std::memory_order_release);
        app.runtime.spawn(api::run_startup_session_probe(*app.api));
      });
    });
  } catch (const std::system_error& error) {
    return fail(std::string("the account state could not be prepared: ") + error.what());
  }
  return {};
}

// The origins of the local service stand-in that the pages reach (pictures, the realtime
// service), as the build's settings name them.
std::vector<std::string> stand_in_origins() {
  std::vector<std::string> origins;
  for (const std::string_view setting :
       {settings::kImageHostGameData, settings::kImageHostCommunity, settings::kImageHostStats,
        settings::kImageHostWeb, settings::kRealtimeRest, settings::kRealtimeWs}) {
    if (const auto url = Url::parse(setting);
        url && std::ranges::find(origins, url->origin()) == origins.end()) {
      origins.push_back(url->origin());
    }
  }
  return origins;
}

// The certificates of the build's extra CA file.
Result<std::vector<std::string>> read_extra_ca() {
  constexpr std::size_t kMaxCaFile = std::size_t{1024} * 1024;
  QB_TRY(auto text, platform::read_file_limited(std::filesystem::path(settings::kExtraCaFile), kMaxCaFile));
  if (!text) {
    return fail("the extra CA file is missing");
  }
  return http::certificates_of_pem(*text);
}

// The environment is there: the shell, the command surface, the startup window and the setup
// step, in the order app_gtk.cpp's startup and activate handlers keep.
void on_environment(App& app, ICoreWebView2Environment* environment) {
  app.environment = ComRef<ICoreWebView2Environment>::share(environment);
  auto later = [context = app.updater_context] { (void)updates::dismiss_update_core(*context); };
  ShellOptions options;
  options.app_data_dir = app.data_dir;
  options.automation = app.automation;
  // Development and test builds trust a CA of their own; release builds never name one.
  options.dev_tools = !settings::kExtraCaFile.empty();
  // The stand-in's pictures and realtime service come over HTTPS under the build's own CA,
  // which the runtime does not know; release builds name no such CA and get no such handling.
  if (!settings::kExtraCaFile.empty()) {
    options.stand_in_origins = stand_in_origins();
    if (auto authorities = read_extra_ca(); authorities) {
      options.stand_in_authorities = std::move(*authorities);
    } else {
      (void)std::fprintf(stderr, "quenbrastile: the stand-in's certificates will be refused: %s\n",
                         std::string(authorities.error().reason()).c_str());
    }
  }
  options.update_close_request = later;
  options.windows_gone = [] { PostQuitMessage(0); };
  // The startup window without its view, before the hand-over opened anything else, leaves
  // the user with nothing: that ends the start-up like any other failure of it.
  options.view_failed = [&app](commands::WindowLabel label, std::string_view reason) {
    using commands::WindowLabel;
    if (label == WindowLabel::kStartup && app.shell && !app.shell->window_exists(WindowLabel::kMain) &&
        !app.shell->window_exists(WindowLabel::kUpdate)) {
      fail_start(app, kSetupFailure, reason);
    }
  };
  app.shell =
      std::make_unique<Shell>(environment, app.updater, app.runtime, *app.browser, std::move(options));
  if (auto built = app.shell->build(); !built) {
    fail_start(app, kBuildFailure, built.error().reason());
    return;
  }
  app.hand_over = std::make_unique<ShellHandOver>(app.shell.get());
  app.shell->router().install(wire_commands(CommandServices{
      .browser = *app.browser,
      .windows = *app.shell,
      .updater = app.updater,
      .updater_context = app.updater_context,
      .hand_over = *app.hand_over,
      .api_state = app.api_ready,
  }));
  app.updater.set_event_sink(&app.shell->router());

  if (auto opened = app.shell->open_startup_window(); !opened) {
    fail_start(app, kSetupFailure, opened.error().reason());
    return;
  }
  if (auto set_up = run_setup(app.setup); !set_up) {
    fail_start(app, kSetupFailure, set_up.error().reason());
    return;
  }
  app.started = true;
  platform::remove_superseded_versions_of_this_program();
  platform::remove_leftover_installers_of_this_user();
}

// The session is ending (log off, shut down): the program ends the way closing its last window
// does, so the workspace geometry is written. Message-only windows hear no broadcasts, so this
// is a hidden top-level window of its own.
LRESULT CALLBACK session_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* app = platform::win32::window_owner<App>(hwnd, message, lparam);
  switch (message) {
  case kReopenWorkspace:
    if (app != nullptr && app->shell) {
      try {
        if (wparam != 0) {
          (void)app->shell->open_main_window();
        }
      } catch (...) {
        // Nothing may cross into the system's message dispatch; the hold goes either way.
      }
      app->shell->release();
    }
    return 0;
  case WM_QUERYENDSESSION:
    return TRUE;
  case WM_ENDSESSION:
    // After this message returns the process may end at any moment: the windows go now.
    if (wparam != FALSE && app != nullptr) {
      try {
        end_program(*app);
      } catch (...) {
        // Nothing may cross into the system's message dispatch.
      }
    }
    return 0;
  default:
    break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND create_session_window(App& app) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = session_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"QuenbrastileSession";
  (void)RegisterClassExW(&window_class);
  return CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, GetModuleHandleW(nullptr), &app);
}

// Owns the apartment for the life of `run_with`.
class Apartment {
public:
  Apartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~Apartment() {
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  [[nodiscard]] bool ready() const noexcept { return SUCCEEDED(result_); }

private:
  HRESULT result_;
};

// The message loop of the UI thread; returns the quit message's status.
int run_loop() {
  MSG message{};
  while (true) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return message.message == WM_QUIT ? static_cast<int>(message.wParam) : 0;
}

// The part of start-up before the loop: what fails here ends the program with status 101, or
// 0 when the start was handed to the running instance. Returns nothing when the loop may run.
std::optional<int> prepare(App& app) {
  if (!win32::bind_ui_thread()) {
    write_fatal(kBuildFailure, "the UI thread's message window could not be created");
    return kFatalStartupExit;
  }
  // The runtime first: without it no window can ever show a page.
  if (app.entry.browser_version == nullptr || app.entry.create_environment == nullptr) {
    report_missing_runtime("the WebView2 loader is missing");
    return kFatalStartupExit;
  }
  {
    webview2::CoString version;
    if (FAILED(app.entry.browser_version(nullptr, version.put())) || version.view().empty()) {
      report_missing_runtime("no WebView2 runtime is installed");
      return kFatalStartupExit;
    }
  }

  // One running instance per session: a later start hands over and ends with status 0.
  auto claimed = platform::claim_single_instance(kApplicationId, platform::current_start(),
                                                 [&app](platform::ForwardedStart /*start*/) {
                                                   if (app.shell && app.exit_status == 0) {
                                                     app.shell->on_second_start();
                                                   }
                                                 });
  if (!claimed) {
    write_fatal(kBuildFailure, claimed.error().reason());
    return kFatalStartupExit;
  }
  if (std::holds_alternative<platform::ForwardedToRunningInstance>(*claimed)) {
    return 0;
  }
  app.claim = std::move(std::get<std::unique_ptr<platform::InstanceClaim>>(*claimed));

  auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    write_fatal(kBuildFailure, data_dir.error().reason());
    return kFatalStartupExit;
  }
  app.data_dir = *data_dir;
  // The one environment's web data folder; every window needs it, so without it nothing opens.
  const auto web_data = app.data_dir / "webview-client";
  if (auto made = platform::ensure_dir(web_data); !made) {
    write_fatal(kBuildFailure,
                "the web data folder could not be created: " + std::string(made.error().reason()));
    return kFatalStartupExit;
  }
  app.session_window = create_session_window(app);

  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread of ours exists.
  const char* acceleration = std::getenv(footprint::kAccelerationVariable);
  const bool no_gpu = footprint::parse_acceleration_override(
                          acceleration != nullptr ? std::optional<std::string_view>(acceleration)
                                                  : std::nullopt) == footprint::AccelerationOverride::kNever;
  auto options = webview2::EnvironmentOptions::make(webview2::browser_arguments(no_gpu, app.automation),
                                                    user_language());
  auto completed = webview2::make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [&app](HRESULT status, ICoreWebView2Environment* environment) {
        if (FAILED(status) || environment == nullptr) {
          fail_start(app, kBuildFailure, "the web view environment could not be created");
          return S_OK;
        }
        on_environment(app, environment);
        return S_OK;
      });
  const std::wstring folder = web_data.wstring();
  if (FAILED(app.entry.create_environment(nullptr, folder.c_str(), options.get(), completed.get()))) {
    write_fatal(kBuildFailure, "the web view environment could not be created");
    return kFatalStartupExit;
  }
  return std::nullopt;
}

} // namespace

namespace webview2 {

int run_with(int argc, char** argv, const Entry& entry) {
  const Apartment apartment;
  if (!apartment.ready()) {
    write_fatal(kBuildFailure, "COM could not be initialised");
    return kFatalStartupExit;
  }
  // 1. The HTTP client's TLS.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    write_fatal(kTlsFailure);
    return kFatalStartupExit;
  }
  const curl_version_info_data* curl_info = curl_version_info(CURLVERSION_NOW);
  if (curl_info == nullptr || curl_info->ssl_version == nullptr) {
    write_fatal(kTlsFailure);
    return kFatalStartupExit;
  }

  auto app = std::make_unique<App>();
  app->entry = entry;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") { // NOLINT: argv is an array by contract
#ifdef QB_ENABLE_AUTOMATION
      app->automation = true;
#else
      write_fatal(kBuildFailure, "this build does not accept --automation");
      return kFatalStartupExit;
#endif
    }
  }

  // 2./3. The facilities: the browser opener, the updater's, the setup step (as on Linux).
  app->browser = platform::make_system_browser();
  app->setup.build_api_state = [app = app.get()] { return start_api_state_build(*app); };
  app->setup.start_session_probe = [] {};
  app->setup.present_update_over_main = [shell = &app->shell] {
    return (*shell)->open_update_window_over_main();
  };
  app->updater_windows = std::make_unique<ShellUpdaterWindows>(*app);
  // A started installer ends the program the way closing its last window does; the facility
  // runs on a runtime thread, and the quit message belongs to the UI thread's queue.
  app->installer = platform::make_update_installer([app = app.get()] {
    post_to_ui([app] { end_program(*app); });
    return true;
  });
  app->updater_context = std::make_shared<const updates::UpdaterContext>(
      updates::UpdaterContext::for_build(app->updater, *app->updater_windows, *app->installer));
  install_updater_steps(app->setup, app->updater_context, app->runtime);

  int status = 0;
  if (const auto early = prepare(*app)) {
    status = *early;
    app->exit_status = status;
  } else {
    status = run_loop();
  }

  // From here on nothing posted to this thread runs (the order of app_gtk.cpp).
  end_ui_loop();
  app->runtime.stop();
  if (app->api_builder.joinable()) {
    app->api_builder.join();
  }
  if (auto network = http::Network::shared()) {
    (*network)->cancel_all();
    const auto limit = std::chrono::steady_clock::now() + kNetworkDrainLimit;
    while ((*network)->in_flight() != 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        (void)std::fflush(stderr);
        std::_Exit(app->exit_status != 0 ? app->exit_status : status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  end_ui_loop();
  app->updater.set_event_sink(nullptr);
  app->shell.reset();
  app->environment.reset();
  if (app->session_window != nullptr) {
    (void)DestroyWindow(app->session_window);
  }
  app->claim.reset();
  const int exit_status = app->exit_status != 0 ? app->exit_status : status;
  app.reset();
  // What the runtime's COM objects posted on their way out is released in the apartment.
  end_ui_loop();
  curl_global_cleanup();
  return exit_status;
}

} // namespace webview2

// The program itself: the loader beside the executable, and the arguments as UTF-8 from the
// wide command line (the narrow argv is in the ANSI code page).
int run(int /*argc*/, char** /*argv*/) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i) {
    arguments.push_back(webview2::to_utf8(wide[i])); // NOLINT: the system's array
  }
  if (wide != nullptr) {
    LocalFree(wide);
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  webview2::Entry entry;
  std::wstring module(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()))) ==
         module.size()) {
    module.resize(module.size() * 2);
  }
  module.resize(length);
  const auto loader_path = std::filesystem::path(module).parent_path() / L"WebView2Loader.dll";
  // Only from the program's own folder, never from the search path.
  HMODULE loader = LoadLibraryExW(loader_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader != nullptr) {
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): GetProcAddress's own contract
    entry.create_environment = reinterpret_cast<webview2::Entry::CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    entry.browser_version = reinterpret_cast<webview2::Entry::BrowserVersion>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  }
  return webview2::run_with(static_cast<int>(arguments.size()), argv.data(), entry);
}

} // namespace qb
