#include "lib/web_footprint_gtk.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/acceleration_policy.h"

namespace qb::footprint {
namespace {

// The GL_RENDERER value of glGetString; spelled out so no GL header is needed.
constexpr unsigned kGlRenderer = 0x1F01;

// The loaded EGL library and the few entry points the probe needs.
struct Egl {
  void* library = nullptr;
  PFNEGLGETPROCADDRESSPROC get_proc_address = nullptr;

  template <typename F> F get(const char* name) const { return reinterpret_cast<F>(get_proc_address(name)); }
};

std::optional<std::string> renderer_of(const Egl& egl) {
  const auto query_string = egl.get<PFNEGLQUERYSTRINGPROC>("eglQueryString");
  const auto get_platform_display = egl.get<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
  const auto get_display = egl.get<PFNEGLGETDISPLAYPROC>("eglGetDisplay");
  const auto initialize = egl.get<PFNEGLINITIALIZEPROC>("eglInitialize");
  const auto terminate = egl.get<PFNEGLTERMINATEPROC>("eglTerminate");
  const auto bind_api = egl.get<PFNEGLBINDAPIPROC>("eglBindAPI");
  const auto create_context = egl.get<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
  const auto destroy_context = egl.get<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext");
  const auto make_current = egl.get<PFNEGLMAKECURRENTPROC>("eglMakeCurrent");
  using GetString = const unsigned char* (*)(unsigned);
  const auto get_string = egl.get<GetString>("glGetString");
  if (query_string == nullptr || get_display == nullptr || initialize == nullptr || terminate == nullptr ||
      bind_api == nullptr || create_context == nullptr || destroy_context == nullptr ||
      make_current == nullptr || get_string == nullptr) {
    return std::nullopt;
  }
  // The surfaceless platform asks for the device WebKit itself would draw with, without a
  // window and whatever the display server is; the default display is the fallback.
  EGLDisplay display = EGL_NO_DISPLAY;
  const char* client_extensions = query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (get_platform_display != nullptr && client_extensions != nullptr &&
      std::string_view(client_extensions).find("EGL_MESA_platform_surfaceless") != std::string_view::npos) {
    display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (display == EGL_NO_DISPLAY) {
    display = get_display(EGL_DEFAULT_DISPLAY);
  }
  if (display == EGL_NO_DISPLAY || initialize(display, nullptr, nullptr) != EGL_TRUE) {
    return std::nullopt;
  }
  std::optional<std::string> renderer;
  const char* extensions = query_string(display, EGL_EXTENSIONS);
  const std::string_view listed = extensions != nullptr ? extensions : "";
  // A context without a configuration and without a surface is enough to ask for the renderer.
  if (listed.find("EGL_KHR_no_config_context") != std::string_view::npos &&
      listed.find("EGL_KHR_surfaceless_context") != std::string_view::npos &&
      bind_api(EGL_OPENGL_ES_API) == EGL_TRUE) {
    const std::array<EGLint, 3> attributes = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = create_context(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes.data());
    if (context != EGL_NO_CONTEXT) {
      if (make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
        if (const unsigned char* name = get_string(kGlRenderer); name != nullptr) {
          renderer = std::string(reinterpret_cast<const char*>(name));
        }
        make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      destroy_context(display, context);
    }
  }
  terminate(display);
  return renderer;
}

// The OpenGL renderer string as this process sees it, none when no GL context can be made.
// Loading a GL driver costs a process tens of megabytes that stay mapped (llvmpipe brings all
// of LLVM), so only the short-lived probe process below ever calls this.
std::optional<std::string> probe_gl_renderer() {
  Egl egl;
  egl.library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (egl.library == nullptr) {
    return std::nullopt;
  }
  egl.get_proc_address = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl.library, "eglGetProcAddress"));
  return egl.get_proc_address != nullptr ? renderer_of(egl) : std::nullopt;
}

// The probe process is this program started again with this variable set. It answers before
// main runs, while it is still single-threaded and has touched neither GTK nor WebKit: it
// writes the renderer string to its standard output and ends.
constexpr const char* kProbeVariable = "QB_GL_RENDERER_PROBE";
constexpr std::size_t kMaxRendererLength = 512;

// NOLINTNEXTLINE(cert-err58-cpp): noexcept; outside the probe process it only reads a variable.
[[maybe_unused]] const bool kIsProbeProcess = []() noexcept {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this runs before main, on the only thread.
  const char* probe = std::getenv(kProbeVariable);
  if (probe == nullptr || std::string_view(probe) != "1") {
    return false;
  }
  const auto renderer = probe_gl_renderer();
  if (renderer) {
    (void)std::fwrite(renderer->data(), 1, std::min(renderer->size(), kMaxRendererLength), stdout);
    (void)std::fflush(stdout);
  }
  std::_Exit(renderer ? 0 : 1);
}();

// Mesa drives every GPU through a render node, and so do the proprietary drivers that ship one;
// without any, GL on this machine can only run on the processor (a virtual X server, a
// container, a virtual machine without 3D), and no probe is needed.
bool has_render_node() {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/dev/dri", error);
  return std::any_of(begin(entries), end(entries), [](const std::filesystem::directory_entry& entry) {
    return entry.path().filename().string().starts_with("renderD");
  });
}

WebKitHardwareAccelerationPolicy to_webkit(Acceleration acceleration) {
  switch (acceleration) {
  case Acceleration::kAlways:
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  case Acceleration::kNever:
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  case Acceleration::kOnDemand:
    break;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
}

// Limits above what the pages need while the program idles (the workspace's web process holds
// about 130 MiB then), so WebKit never purges caches at rest; in an evening of use the same
// process climbs by tens of MiB per hour of garbage and released caches it does not hand back on
// its own, so relief starts from a third of the limit. No kill threshold: a web process that
// WebKit ends would leave its window blank.
WebKitMemoryPressureSettings* pressure_settings(unsigned limit_mib) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  return settings;
}

constexpr unsigned kWebProcessLimitMib = 512;
constexpr unsigned kNetworkProcessLimitMib = 256;

} // namespace

AccelerationProbe::AccelerationProbe(AccelerationOverride user_choice, std::optional<ProbeCommand> command)
    : user_choice_(user_choice) {
  if (!command) {
    answer_ = choose_acceleration(user_choice_, std::nullopt);
    return;
  }
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    answer_ = choose_acceleration(user_choice_, std::nullopt);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& text : strings) {
      out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(command->arguments);
  auto envp = pointers(command->environment);
  const int spawned =
      posix_spawn(&child_, command->program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    child_ = -1;
    answer_ = choose_acceleration(user_choice_, std::nullopt);
    return;
  }
  output_fd_ = pipe_ends[0];
  deadline_ = std::chrono::steady_clock::now() + command->limit;
  output_source_ = g_unix_fd_add(output_fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &AccelerationProbe::on_output, this);
  deadline_source_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(command->limit.count(), 1)),
                                   &AccelerationProbe::on_deadline, this);
}

AccelerationProbe::~AccelerationProbe() {
  remove_sources();
  if (output_fd_ >= 0) {
    ::close(output_fd_);
  }
  abandon_child();
  for (const Waiting& view : waiting_) {
    g_object_unref(view.settings);
  }
}

void AccelerationProbe::apply(WebKitSettings* settings) {
  if (!answer_ && output_fd_ >= 0) {
    // A probe that is about to answer is worth a frame: the first window then starts with the
    // right policy instead of switching once it is shown.
    const auto until = std::min(std::chrono::steady_clock::now() + kProbeWait, deadline_);
    bool ended = false;
    while (!ended) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd readable{output_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      ended = read_output();
    }
    if (ended) {
      g_source_remove(output_source_);
      output_source_ = 0;
      output_ended();
      // The probe closes its output as it exits; a moment more is enough to collect it.
      while (!answer_ && std::chrono::steady_clock::now() < until && !try_reap()) {
        g_usleep(500);
      }
    }
  }
  if (answer_) {
    webkit_settings_set_hardware_acceleration_policy(settings, to_webkit(*answer_));
    return;
  }
  // Until the probe answers the view draws without the GPU, which is what every answer but a
  // real GPU gives anyway.
  const WebKitHardwareAccelerationPolicy before = webkit_settings_get_hardware_acceleration_policy(settings);
  webkit_settings_set_hardware_acceleration_policy(settings, to_webkit(Acceleration::kNever));
  waiting_.push_back(Waiting{WEBKIT_SETTINGS(g_object_ref(settings)), before});
}

bool AccelerationProbe::read_output() {
  std::array<char, 256> buffer{};
  while (true) {
    const ssize_t got = ::read(output_fd_, buffer.data(), buffer.size());
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return false;
      }
      output_usable_ = false;
      return true;
    }
    output_.append(buffer.data(), static_cast<std::size_t>(got));
    if (output_.size() > kMaxRendererLength) {
      // Not a renderer name: the probe is ended rather than read any further.
      output_usable_ = false;
      return true;
    }
  }
}

gboolean AccelerationProbe::on_output(gint /*fd*/, GIOCondition /*condition*/, gpointer self) {
  auto* probe = static_cast<AccelerationProbe*>(self);
  if (!probe->read_output()) {
    return G_SOURCE_CONTINUE;
  }
  probe->output_source_ = 0;
  probe->output_ended();
  return G_SOURCE_REMOVE;
}

void AccelerationProbe::output_ended() {
  ::close(output_fd_);
  output_fd_ = -1;
  if (!output_usable_) {
    settle(std::nullopt);
  } else if (!try_reap() && reap_source_ == 0) {
    reap_source_ = g_timeout_add(1, &AccelerationProbe::on_reap, this);
  }
}

gboolean AccelerationProbe::on_reap(gpointer self) {
  auto* probe = static_cast<AccelerationProbe*>(self);
  if (!probe->try_reap()) {
    return G_SOURCE_CONTINUE;
  }
  probe->reap_source_ = 0;
  return G_SOURCE_REMOVE;
}

gboolean AccelerationProbe::on_deadline(gpointer self) {
  auto* probe = static_cast<AccelerationProbe*>(self);
  probe->deadline_source_ = 0;
  // A probe that has not answered in time gives none: WebKit would meet the same driver.
  probe->settle(std::nullopt);
  return G_SOURCE_REMOVE;
}

bool AccelerationProbe::try_reap() {
  if (answer_) {
    return true;
  }
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(child_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) {
    return false;
  }
  child_ = -1;
  // A probe that failed or crashed in its driver gives none.
  const bool answered =
      reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && output_usable_ && !output_.empty();
  settle(answered ? std::optional<std::string>(output_) : std::nullopt);
  return true;
}

void AccelerationProbe::settle(std::optional<std::string> renderer) {
  if (answer_) {
    return;
  }
  remove_sources();
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
  abandon_child();
  answer_ =
      choose_acceleration(user_choice_, renderer ? std::optional<std::string_view>(*renderer) : std::nullopt);
  for (const Waiting& view : waiting_) {
    webkit_settings_set_hardware_acceleration_policy(view.settings, view.before);
    webkit_settings_set_hardware_acceleration_policy(view.settings, to_webkit(*answer_));
    g_object_unref(view.settings);
  }
  waiting_.clear();
}

void AccelerationProbe::abandon_child() {
  if (child_ <= 0) {
    return;
  }
  ::kill(child_, SIGKILL);
  // GLib collects it once it is gone; a process stuck in its driver may take a while to die,
  // and nothing here waits for it.
  g_child_watch_add(
      child_, [](GPid /*pid*/, gint /*status*/, gpointer /*data*/) {}, nullptr);
  child_ = -1;
}

void AccelerationProbe::remove_sources() {
  for (guint* source : {&output_source_, &reap_source_, &deadline_source_}) {
    if (*source != 0) {
      g_source_remove(*source);
      *source = 0;
    }
  }
}

ProbeCommand probe_command_for_this_program() {
  ProbeCommand command;
  command.program = "/proc/self/exe";
  command.arguments = {"quenbrastile-gl-probe"};
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ is a C array.
  for (char** at = environ; *at != nullptr; ++at) {
    command.environment.emplace_back(*at);
  }
  command.environment.push_back(std::string(kProbeVariable) + "=1");
  return command;
}

namespace {

// The program's one probe, started and ended on the GTK thread only.
AccelerationProbe*& program_probe() {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): one per process by design.
  static AccelerationProbe* probe = nullptr;
  return probe;
}

} // namespace

void start_acceleration_probe() {
  auto*& probe = program_probe();
  if (probe != nullptr) {
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any other thread exists.
  const char* variable = std::getenv(kAccelerationVariable);
  const auto user_choice = parse_acceleration_override(
      variable != nullptr ? std::optional<std::string_view>(variable) : std::nullopt);
  if (user_choice == AccelerationOverride::kUnknown) {
    (void)std::fprintf(stderr, "quenbrastile: %s must be auto, never or always; \"%s\" is treated as auto\n",
                       kAccelerationVariable, variable);
  }
  // A user's choice needs no probe, so a driver that crashes when asked stays out of reach.
  std::optional<ProbeCommand> command;
  if ((user_choice == AccelerationOverride::kAuto || user_choice == AccelerationOverride::kUnknown) &&
      has_render_node()) {
    command = probe_command_for_this_program();
  }
  // Kept for the whole process: its answer serves every window the program opens.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  probe = new AccelerationProbe(user_choice, std::move(command));
}

void stop_acceleration_probe() {
  auto*& probe = program_probe();
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the one made by start_acceleration_probe.
  delete probe;
  probe = nullptr;
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
  // The program started the probe at its very beginning; this only covers a caller that did not.
  start_acceleration_probe();
  WebKitMemoryPressureSettings* network = pressure_settings(kNetworkProcessLimitMib);
  webkit_website_data_manager_set_memory_pressure_settings(network);
  webkit_memory_pressure_settings_free(network);
  WebKitMemoryPressureSettings* web = pressure_settings(kWebProcessLimitMib);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", web, nullptr));
  webkit_memory_pressure_settings_free(web);
  if (context != nullptr) {
    // Every page comes from memory and there is no browsing history to go back through, so
    // WebKit's page and resource caches would only hold memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  return context;
}

void apply_view_settings(WebKitSettings* settings) {
  start_acceleration_probe();
  program_probe()->apply(settings);
}

} // namespace qb::footprint
