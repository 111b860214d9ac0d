#include "lib/web_footprint_gtk.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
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
constexpr auto kProbeTimeout = std::chrono::seconds(5);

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

// Starts the probe process and reads its answer. A probe that fails, crashes in its driver or
// does not answer in time gives none: WebKit would meet the same driver.
std::optional<std::string> renderer_from_probe_process() {
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<std::string> variables;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): environ is a C array.
  for (char** at = environ; *at != nullptr; ++at) {
    variables.emplace_back(*at);
  }
  variables.push_back(std::string(kProbeVariable) + "=1");
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (auto& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  std::string name = "quenbrastile-gl-probe";
  std::array<char*, 2> argv = {name.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return std::nullopt;
  }
  std::string output;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  while (output.size() <= kMaxRendererLength) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    std::array<char, 256> buffer{};
    const ssize_t got = ::read(pipe_ends[0], buffer.data(), buffer.size());
    if (got == 0) {
      complete = true;
      break;
    }
    if (got < 0) {
      break;
    }
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  if (!complete) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
    return std::nullopt;
  }
  return output;
}

Acceleration machine_acceleration() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program never changes its own environment.
  const char* variable = std::getenv(kAccelerationVariable);
  const auto user_choice = parse_acceleration_override(
      variable != nullptr ? std::optional<std::string_view>(variable) : std::nullopt);
  if (user_choice == AccelerationOverride::kUnknown) {
    (void)std::fprintf(stderr, "quenbrastile: %s must be auto, never or always; \"%s\" is treated as auto\n",
                       kAccelerationVariable, variable);
  }
  // A user's choice needs no probe, so a driver that crashes when asked stays out of reach.
  if (user_choice == AccelerationOverride::kNever || user_choice == AccelerationOverride::kAlways) {
    return choose_acceleration(user_choice, std::nullopt);
  }
  const auto renderer = has_render_node() ? renderer_from_probe_process() : std::nullopt;
  return choose_acceleration(user_choice,
                             renderer ? std::optional<std::string_view>(*renderer) : std::nullopt);
}

// The policy is worked out once per process, on a thread of its own, from the moment the web
// context is made; the first web view waits for it.
const std::shared_future<Acceleration>& machine_acceleration_once() {
  static const std::shared_future<Acceleration> kAcceleration =
      std::async(std::launch::async, machine_acceleration).share();
  return kAcceleration;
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

// Limits above what the pages need in a long session, so WebKit never purges caches while the
// program idles, but a process that keeps growing releases memory before the system has to.
// No kill threshold: a web process that WebKit ends would leave its window blank.
WebKitMemoryPressureSettings* pressure_settings(unsigned limit_mib) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mib);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  return settings;
}

constexpr unsigned kWebProcessLimitMib = 1024;
constexpr unsigned kNetworkProcessLimitMib = 256;

} // namespace

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
  // The probe runs while the context and the first window are made.
  (void)machine_acceleration_once();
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
  webkit_settings_set_hardware_acceleration_policy(settings, to_webkit(machine_acceleration_once().get()));
}

} // namespace qb::footprint
