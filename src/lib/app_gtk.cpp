#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "api/account_flows.h"
#include "api/api_state.h"
#include "api/http_client.h"
#include "connectivity/retry_connection.h"
#include "lib/app.h"
#include "lib/command_wiring.h"
#include "lib/setup_step.h"
#include "lib/shell_gtk.h"
#include "lib/ui_thread.h"
#include "lib/ui_thread_gtk.h"
#include "lib/web_footprint_gtk.h"
#include "platform/browser.h"
#include "platform/install_layout.h"
#include "platform/installer.h"
#include "platform/known_folders.h"
#include "support/runtime.h"
#include "updates/updater.h"
#include "updates/updater_state.h"

namespace qb {
namespace {

constexpr std::string_view kTlsFailure = "Quenbrastile could not initialize its TLS cryptography provider";
constexpr std::string_view kBuildFailure = "Quenbrastile desktop failed to start";
// How long the exit waits for the network transfers it cancelled to hand back their
// completions. Cancelling ends them within milliseconds; the limit only guards against a
// transfer that never reports back, after which the process leaves without tidying up.
constexpr auto kNetworkDrainLimit = std::chrono::seconds(5);

// Everything that lives as long as the application. Built in `run` on the main thread; the
// runtime's tasks reach it only through the shell's forwarding to the GTK thread.
struct App {
  bool automation = false;
  int exit_status = 0;
  bool started = false;
  GtkApplication* gtk = nullptr;
  // Declared before the runtime so that it is destroyed after it: tasks hold it by reference.
  std::unique_ptr<api::ApiState> api;
  // The same state, published for the runtime's tasks once it is built (null until then). The
  // build runs on a thread of its own, because opening the key store may wait on another
  // process, and the GTK thread must keep the startup window alive meanwhile.
  std::atomic<api::ApiState*> api_ready{nullptr};
  std::thread api_builder;
  Runtime runtime;
  updates::UpdaterState updater;
  std::unique_ptr<platform::BrowserOpener> browser;
  // The updater's window moves and install facility, and the context its tasks share.
  std::unique_ptr<updates::UpdaterWindows> updater_windows;
  std::unique_ptr<platform::UpdateInstaller> installer;
  std::shared_ptr<const updates::UpdaterContext> updater_context;
  // The startup window's hand-over work, forwarded to the shell.
  std::unique_ptr<connectivity::HandOverWindows> hand_over;
  SetupSteps setup;
  std::unique_ptr<Shell> shell;
};

void write_fatal(std::string_view message, std::string_view detail = {}) {
  (void)std::fprintf(stderr, "%s\n", fatal_startup_line(message, detail).c_str());
}

// Ends start-up: one line on stderr, no window left open, exit status 101.
void fail_start(App& app, std::string_view message, std::string_view detail) {
  write_fatal(message, detail);
  app.exit_status = kFatalStartupExit;
  if (app.shell) {
    app.shell->destroy_all_windows();
  }
  g_application_quit(G_APPLICATION(app.gtk));
}

// The hand-over's window work, forwarded to the GTK thread and awaited there.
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

// The updater's window moves. The check and the deadline watcher run on the runtime, so the
// moves are forwarded to the GTK thread; closing the Update window is asked for on the GTK
// thread itself (dismissing runs there) and happens at once.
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
  // When the Update window is the only window (the hand-over opened it instead of the
  // workspace), "Later" must not close the last window and so end the program: the
  // application is held open and the workspace opens right after. That happens once the
  // caller has released the updater's lock, which opening the workspace reads. While the
  // startup window is up, the hand-over decides what comes next.
  Result<void> close_update_window() override {
    if (!app_.shell) {
      return fail("no shell");
    }
    using commands::WindowLabel;
    const bool last =
        !app_.shell->window_exists(WindowLabel::kMain) && !app_.shell->window_exists(WindowLabel::kStartup);
    if (last) {
      g_application_hold(G_APPLICATION(app_.gtk));
    }
    auto closed = app_.shell->destroy_window(WindowLabel::kUpdate);
    if (last) {
      // An idle callback, not post_to_ui: on this thread that would run at once, under the lock.
      struct Reopen {
        App* app;
        bool open;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            const auto* reopen = static_cast<Reopen*>(data);
            if (reopen->open && reopen->app->shell) {
              (void)reopen->app->shell->open_main_window();
            }
            g_application_release(G_APPLICATION(reopen->app->gtk));
            return G_SOURCE_REMOVE;
          },
          std::make_unique<Reopen>(Reopen{&app_, closed.has_value()}).release(),
          [](gpointer data) { const std::unique_ptr<Reopen> owned(static_cast<Reopen*>(data)); });
    }
    return closed;
  }

private:
  App& app_;
};

// Builds ApiState away from the GTK thread: reading the session file first asks the user's key
// store for its key, which may take a couple of seconds (a slow or locked keyring), and the
// startup window must stay responsive meanwhile. The built state goes to the GTK thread, which
// keeps it, publishes it to the commands and starts the session probe; a state that cannot be
// built ends the start-up as every setup failure does.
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

// The loop is ready: the shell's build step (the web context), then the configured startup
// window, then the setup step.
void on_startup(GApplication* /*application*/, gpointer data) {
  auto& app = *static_cast<App*>(data);
  // GTK is initialised now (which set its own class) and no window exists yet.
  gdk_set_program_class("com.quenbrastile.desktop");
  auto data_dir = platform::app_data_dir();
  if (!data_dir) {
    fail_start(app, kBuildFailure, data_dir.error().reason());
    return;
  }
  // The Update window's close button is "Later": it may refuse, and then the window stays.
  auto later = [context = app.updater_context] { (void)updates::dismiss_update_core(*context); };
  app.shell = std::make_unique<Shell>(app.gtk, app.updater, app.runtime, *app.browser,
                                      ShellOptions{*data_dir, app.automation, later});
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
}

void on_activate(GApplication* /*application*/, gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (!app.shell || app.exit_status != 0) {
    return;
  }
  if (app.started) {
    // A second start of the program in this session.
    app.shell->on_second_start();
    return;
  }
  app.started = true;
  if (auto opened = app.shell->open_startup_window(); !opened) {
    fail_start(app, kSetupFailure, opened.error().reason());
    return;
  }
  if (auto set_up = run_setup(app.setup); !set_up) {
    fail_start(app, kSetupFailure, set_up.error().reason());
    return;
  }
  // This version has started: the installer's previous version folder is no longer needed,
  // and neither are the folders installers were downloaded to.
  platform::remove_superseded_versions_of_this_program();
  platform::remove_leftover_installers_of_this_user();
}

// A termination request from the session (logout, kill) ends the program the way closing
// its last window does, so the workspace geometry is written on the way out.
gboolean on_terminate(gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.shell) {
    app.shell->destroy_all_windows();
  }
  g_application_quit(G_APPLICATION(app.gtk));
  return G_SOURCE_CONTINUE;
}

} // namespace

int run(int argc, char** argv) {
  // The GPU probe takes its copy of the environment now, while this is the only thread: GTK and
  // WebKit change variables as they start, and the runtime's workers start with App below.
  // Started this early, it has usually answered by the time the first window is made.
  struct ProbeScope {
    ProbeScope() { footprint::start_acceleration_probe(); }
    ~ProbeScope() { footprint::stop_acceleration_probe(); }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
  } const probe;

  // 1. The HTTP client's TLS: libcurl's global state, initialised once for the process.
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
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
#ifdef QB_ENABLE_AUTOMATION
      app->automation = true;
#else
      write_fatal(kBuildFailure, "this build does not accept --automation");
      return kFatalStartupExit;
#endif
    }
  }

  // 2. The application; 3. its facilities in order: single instance (the application's
  // uniqueness on the session bus), the system-browser opener, the updater facility (set up
  // by the updater itself when it lands), window-state persistence for "main" (inside the
  // shell, keyed to the application data folder).
  app->gtk = gtk_application_new("com.quenbrastile.desktop", G_APPLICATION_DEFAULT_FLAGS);
  if (app->gtk == nullptr) {
    write_fatal(kBuildFailure, "the GTK application could not be created");
    return kFatalStartupExit;
  }
  // Once the last window has closed nothing posted to the GTK thread may run any more, not even
  // in the last dispatch `g_application_run` makes after "shutdown".
  end_ui_loop_at_shutdown(G_APPLICATION(app->gtk));
  app->browser = platform::make_system_browser();
  // 4. UpdaterState is a member of App, built in its initial state. 5. The setup step.
  // 1./2. ApiState is built once the startup window exists, on a thread of its own, and then
  // lives as long as the program; 3. the session probe starts as soon as it is there, from the
  // build's completion, so its own step has nothing left to do.
  app->setup.build_api_state = [app = app.get()] { return start_api_state_build(*app); };
  app->setup.start_session_probe = [] {};
  app->setup.present_update_over_main = [shell = &app->shell] {
    return (*shell)->open_update_window_over_main();
  };
  // 4.-6. of the setup step: the updater. A started installer ends the program the way closing
  // its last window does (the workspace geometry is written), with exit status 0.
  app->updater_windows = std::make_unique<ShellUpdaterWindows>(*app);
  app->installer = platform::make_update_installer([app = app.get()] {
    post_to_ui([app] {
      if (app->shell) {
        app->shell->destroy_all_windows();
      }
      g_application_quit(G_APPLICATION(app->gtk));
    });
    return true;
  });
  app->updater_context = std::make_shared<const updates::UpdaterContext>(
      updates::UpdaterContext::for_build(app->updater, *app->updater_windows, *app->installer));
  install_updater_steps(app->setup, app->updater_context, app->runtime);
  // 6. The command surface is installed with the shell in `on_startup`.
  g_signal_connect(app->gtk, "startup", G_CALLBACK(on_startup), app.get());
  g_signal_connect(app->gtk, "activate", G_CALLBACK(on_activate), app.get());
  const guint sigterm = g_unix_signal_add(SIGTERM, on_terminate, app.get());
  const guint sigint = g_unix_signal_add(SIGINT, on_terminate, app.get());

  // The windows' class (WM_CLASS) is the application id, as the desktop entry's StartupWMClass
  // says, whatever name the executable was started under. GTK derives the class from this name
  // when it starts; on_startup then sets the class itself, which GTK would capitalise.
  g_set_prgname("com.quenbrastile.desktop");

  // Without a display there is nothing to show: say so the documented way, before GTK would
  // end the process with its own message and status.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    write_fatal(kBuildFailure, "no display could be opened");
    return kFatalStartupExit;
  }

  // 7./8. Build and run. The program's own arguments are not GApplication's business.
  std::array<char*, 2> gtk_argv{argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app->gtk), 1, gtk_argv.data());

  // The loop ended at "shutdown" already; a run that never got that far (the program was
  // started a second time and handed over to the first) ends it here. From here on nothing
  // posted to this thread runs, and a window must not be built on whichever thread posted it.
  end_ui_loop();
  g_source_remove(sigterm);
  g_source_remove(sigint);
  // The network thread hands finished transfers to the runtime's executor, so the runtime may
  // only go away once nothing is in flight. It stops first (no task starts another transfer or
  // reaches the shell after that), before the account state's build is awaited, so no task
  // keeps working meanwhile; then the transfers still running are cancelled rather than
  // awaited, so closing the last window ends the program at once even while a slow request or
  // a download is under way. Nobody is left to read their answers.
  app->runtime.stop();
  // The account state's build waits at most for the key store's short limit.
  if (app->api_builder.joinable()) {
    app->api_builder.join();
  }
  if (auto network = http::Network::shared()) {
    (*network)->cancel_all();
    const auto limit = std::chrono::steady_clock::now() + kNetworkDrainLimit;
    while ((*network)->in_flight() != 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        // A transfer outlived its own deadline: leave without destroying what it may still
        // post to. Nothing is left to save; the window state was written when it closed.
        (void)std::fflush(stderr);
        std::_Exit(app->exit_status != 0 ? app->exit_status : status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // No other thread of ours is left: what the workers and the build posted since the loop
  // ended is released here, on the thread its windows belong to.
  end_ui_loop();
  app->updater.set_event_sink(nullptr);
  app->shell.reset();
  g_object_unref(app->gtk);
  curl_global_cleanup();
  return app->exit_status != 0 ? app->exit_status : status;
}

} // namespace qb
