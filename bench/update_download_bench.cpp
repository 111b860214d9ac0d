// The installer path of an update (download from a local TLS server, size and SHA-256 checked
// while the bytes arrive, a progress record per chunk, the minisign signature) for a 256 MiB
// artifact, against `sha256sum` plus `minisign -V` on the same bytes in a file, in the same
// run. The tools read a file from the page cache and never touch the network, so the ratio
// (`vs_tools`, below 1 is faster) shows what streaming verification costs on top of a plain
// local check. `peak_over_size` is the growth of the process's peak resident memory during
// one installation divided by the artifact size: 1 means the bytes themselves and nothing
// more. The server runs in a process of its own (this program started again), so its copy of
// the bytes is not counted. QB_BENCH_ARTIFACT_MIB picks another size.
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "api/test_server.h"
#include "support/runtime.h"
#include "updates/minisign_signer.h"
#include "updates/sha256.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
namespace u = qb::updates;
using Clock = std::chrono::steady_clock;

std::size_t artifact_bytes() {
  const char* mib = std::getenv("QB_BENCH_ARTIFACT_MIB");
  const std::size_t size = mib != nullptr ? static_cast<std::size_t>(std::strtoul(mib, nullptr, 10)) : 256;
  return std::max<std::size_t>(size, 1) << 20U;
}

std::string make_artifact(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    x ^= x << 13U;
    x ^= x >> 7U;
    x ^= x << 17U;
    std::memcpy(bytes.data() + at, &x, 8);
  }
  return bytes;
}

// The artifact server's side: when this program is started with QB_BENCH_SERVE_ARTIFACT, it
// serves the artifact before main runs, prints its port and its CA certificate, and lives
// until the benchmark process ends.
[[noreturn]] void serve_artifact() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string artifact = make_artifact(artifact_bytes());
  // Each answer is a fresh copy of the artifact (the server hands its bytes over). The copy is
  // made when the benchmark asks for it at /prepare, before its untimed steps: made while a
  // download runs, it would take a core and memory bandwidth from the download being timed.
  std::mutex mutex;
  std::optional<qb::testing::Reply> next;
  qb::testing::TestServer server{[&](const qb::testing::ReceivedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target == "/prepare") {
      if (!next) {
        next = qb::testing::respond(200, artifact, {}, "application/octet-stream");
      }
      return qb::testing::respond(204, "");
    }
    if (!next) {
      return qb::testing::respond(503, "");
    }
    qb::testing::Reply reply = std::move(*next);
    next.reset();
    return reply;
  }};
  std::ifstream ca(qb::testing::TestCerts::get().ca, std::ios::binary);
  std::ostringstream pem;
  pem << ca.rdbuf();
  // The server has loaded its key; nothing of the certificate folder is needed any more.
  std::error_code ignored;
  fs::remove_all(qb::testing::TestCerts::get().dir, ignored);
  std::printf("%u\n%s", static_cast<unsigned>(server.port()), pem.str().c_str());
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}

const bool kServing = [] {
  if (std::getenv("QB_BENCH_SERVE_ARTIFACT") != nullptr) {
    serve_artifact();
  }
  return false;
}();

// Starts the artifact server process; its origin and CA certificate.
std::pair<std::string, std::string> start_artifact_server() {
  const std::string command =
      "exec env QB_BENCH_SERVE_ARTIFACT=1 /proc/" + std::to_string(::getpid()) + "/exe";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    std::abort();
  }
  std::string output;
  std::array<char, 4096> buffer{};
  while (output.find("-----END CERTIFICATE-----") == std::string::npos) {
    // read(), not fread(): the child keeps its end open, so a full buffer never comes.
    const ssize_t got = ::read(::fileno(child), buffer.data(), buffer.size());
    if (got <= 0) {
      std::abort();
    }
    output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // The child ends with this process (PR_SET_PDEATHSIG); its pipe is left open until then.
  const auto line_end = output.find('\n');
  return {"https://127.0.0.1:" + output.substr(0, line_end), output.substr(line_end + 1)};
}

// A "Vm..." line of /proc/self/status in bytes.
std::size_t vm_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) {
      return static_cast<std::size_t>(std::strtoull(line.c_str() + std::strlen(field), nullptr, 10)) * 1024;
    }
  }
  return 0;
}

// Lets the peak resident size (VmHWM) start again from the current size.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class NoWindows final : public u::UpdaterWindows {
public:
  void open_update_window_over_main() override {}
  void open_update_window() override {}
  void return_to_workspace() override {}
  qb::Result<void> close_update_window() override { return {}; }
};

// Takes the verified bytes and starts nothing: the benchmark measures up to the hand-over.
class KeepInstaller final : public qb::platform::UpdateInstaller {
public:
  qb::Result<qb::platform::InstallOutcome> install(std::string_view,
                                                   std::span<const std::string_view>) override {
    return qb::platform::InstallOutcome::kProgramKept;
  }
};

// Receives the progress records as the shell would, without a window to show them in.
class CountingSink final : public u::UpdateEventSink {
public:
  void emit_update_status(const u::UpdateStatusRecord& record) override {
    ++events;
    benchmark::DoNotOptimize(u::to_json(record).dump());
  }
  std::size_t events = 0;
};

struct Fixture {
  bool fixed_threshold = fixed_mmap_threshold();
  std::size_t size = artifact_bytes();
  std::string artifact = make_artifact(size);
  u::testing::TestSigningKey signer = u::testing::make_signing_key(42);
  std::string signature_file = u::testing::sign_file(signer, artifact, "timestamp:1738324800");
  std::string digest = *u::sha256_hex_of(artifact);
  std::pair<std::string, std::string> server = start_artifact_server();
  fs::path root;
  std::shared_ptr<qb::http::Network> network;

  static bool fixed_mmap_threshold() {
    // glibc raises its mmap threshold after a large block is freed, and later large blocks
    // then come from heap pages that stay resident after an earlier iteration freed them; the
    // growth of the peak would understate what an installation needs. A fixed threshold keeps
    // every large block mapped and unmapped on its own, so resident memory is what is in use.
    return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
  }

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "qb-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root = pattern;
    std::ofstream(root / "artifact.bin", std::ios::binary) << artifact;
    std::ofstream(root / "artifact.bin.minisig", std::ios::binary) << signature_file;
    std::ofstream(root / "release.pub", std::ios::binary) << u::testing::public_key_file(signer);
    std::ofstream(root / "ca.pem", std::ios::binary) << server.second;
    network = *qb::http::Network::create();
  }

  ~Fixture() {
    while (network->in_flight() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  // Has the server make its next answer now, while nothing is timed.
  bool prepare_answer() const {
    const std::string command =
        "curl -sf --cacert '" + (root / "ca.pem").string() + "' -o /dev/null '" + server.first + "/prepare'";
    return std::system(command.c_str()) == 0;
  }

  bool tools_verify() const {
    const std::string file = (root / "artifact.bin").string();
    const std::string command = "sha256sum '" + file + "' >/dev/null && minisign -Vq -p '" +
                                (root / "release.pub").string() + "' -m '" + file + "' -x '" + file +
                                ".minisig' >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  // One installation up to the hand-over: begin, download with progress, verify. True when it
  // reached the install facility.
  bool install(qb::Runtime& runtime, std::size_t& events) {
    u::UpdaterState state;
    CountingSink sink;
    state.set_event_sink(&sink);
    NoWindows windows;
    KeepInstaller installer;
    u::UpdaterContext context;
    context.high_water.state = &state;
    context.high_water.public_key = u::testing::public_key_field(signer);
    context.network = [this] { return qb::Result<std::shared_ptr<qb::http::Network>>(network); };
    context.download.transport.extra_ca_file = (root / "ca.pem").string();
    context.installer = &installer;
    context.windows = &windows;
    {
      auto locked = state.lock_state();
      (*locked)->status.can_install = true;
      (*locked)->pending_install = u::PendingInstall{server.first + "/1.3.0/quenbrastile_1.3.0_x64-setup.exe",
                                                     qb::base64_encode(signature_file),
                                                     {},
                                                     {},
                                                     digest,
                                                     size};
    }
    const auto answer = runtime.spawn_future(u::install_pending_update(context)).get();
    events = sink.events;
    return answer && *answer == u::InstallAnswer::kStartedWithoutExit;
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UpdateDownloadAndVerify(benchmark::State& state) {
  auto& fixture = Fixture::get();
  qb::Runtime runtime;
  double ours = 0;
  double tools = 0;
  double peak_ratio = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    if (!fixture.prepare_answer()) {
      state.SkipWithError("the artifact server did not prepare its answer");
      return;
    }
    const auto tools_start = Clock::now();
    if (!fixture.tools_verify()) {
      state.SkipWithError("sha256sum or minisign -V refused the artifact");
      return;
    }
    tools += seconds_since(tools_start);

    const std::size_t before = vm_bytes("VmRSS:");
    reset_peak();
    const auto start = Clock::now();
    if (!fixture.install(runtime, events)) {
      state.SkipWithError("the installation did not reach the install facility");
      return;
    }
    const double elapsed = seconds_since(start);
    const std::size_t peak = vm_bytes("VmHWM:");
    peak_ratio = std::max(peak_ratio, static_cast<double>(peak > before ? peak - before : 0) /
                                          static_cast<double>(fixture.size));
    state.SetIterationTime(elapsed);
    ours += elapsed;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["tools_ms"] = tools / n * 1000;
  state.counters["vs_tools"] = ours / tools;
  state.counters["peak_over_size"] = peak_ratio;
  state.counters["progress_events"] = static_cast<double>(events);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.size));
  while (fixture.network->in_flight() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
BENCHMARK(BM_UpdateDownloadAndVerify)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
