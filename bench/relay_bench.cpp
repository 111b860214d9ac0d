// The relay path (validate, send with the service client, bound and check the JSON answer,
// reconcile the session) for a 1 MiB and an 8 MiB answer from a local TLS server, against the
// curl command-line tool fetching the same body from the same server in the same run. The
// curl rows include starting a process, which is what a user of the tool pays too; compare
// the `vs_curl` counter of a relay row (relay time / curl time, below 1 is faster).
// BM_BodyCheck measures the JSON check the relay applies to every answer, on the same bodies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include "api/api_state.h"
#include "api/relay.h"
#include "api/test_server.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A JSON answer of exactly `size` bytes shaped like the service's match lists.
std::string json_body(std::size_t size) {
  std::string body = "{\"matches\":[";
  const std::string item =
      R"({"matchId":"EUW1_7123456789","placement":3,"champion":"Ahri","augments":["A","B","C"],"kda":2.75},)";
  while (body.size() + item.size() + 16 < size) {
    body += item;
  }
  body.pop_back();
  body += "],\"pad\":\"";
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

struct Fixture {
  std::string small = json_body(1 << 20);
  std::string large = json_body(8 << 20);
  qb::testing::TestServer server{[this](const qb::testing::ReceivedRequest& r) {
    return qb::testing::respond(200, r.target.ends_with("bench_8mib") ? large : small);
  }};
  fs::path root;
  qb::Runtime runtime;
  std::shared_ptr<qb::http::Network> network;
  std::unique_ptr<qb::api::ApiState> state;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "qb-relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    root = pattern;
    network = *qb::http::Network::create();
    qb::api::ApiStateConfig config;
    config.origin_setting = server.origin();
    config.app_data_dir = root / "app";
    config.protection = qb::platform::make_key_protection(
        nullptr, qb::platform::make_key_file_source(qb::platform::key_file_path(root / "keys")));
    config.transport.network = network;
    config.transport.extra_ca_file = qb::testing::TestCerts::get().ca.string();
    auto built = qb::api::build_api_state(config);
    if (!built) {
      std::abort();
    }
    state = std::move(*built);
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

  [[nodiscard]] const std::string& body(std::size_t mib) const { return mib == 1 ? small : large; }
  [[nodiscard]] std::string path(std::size_t mib) const {
    return "/api/matches/bench_" + std::to_string(mib) + "mib";
  }

  // One request through the relay; the answer's size, or 0 on failure.
  std::size_t relay(std::size_t mib) {
    auto validated = qb::api::validate_desktop_request(
        state->origin(), qb::api::DesktopRequest{qb::api::DesktopMethod::kGet, path(mib), std::nullopt});
    if (!validated) {
      return 0;
    }
    auto outcome =
        runtime.spawn_future(qb::api::execute_desktop_request(*state, std::move(*validated), nullptr)).get();
    return outcome && outcome->status == 200 ? outcome->body.size() : 0;
  }

  // One fetch of the same body by the curl tool into /dev/null; true when it succeeded.
  bool curl(std::size_t mib) const {
    const std::string command = "/usr/bin/curl -sf --cacert '" + qb::testing::TestCerts::get().ca.string() +
                                "' -o /dev/null '" + server.origin() + path(mib) + "'";
    return std::system(command.c_str()) == 0;
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The curl tool's time for one fetch: the median of a few runs, taken in the same run.
double curl_seconds(std::size_t mib) {
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    if (!Fixture::get().curl(mib)) {
      return 0;
    }
    runs.push_back(seconds_since(start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_Relay(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  const double curl = curl_seconds(mib);
  if (curl == 0) {
    state.SkipWithError("the curl tool could not fetch the body");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::size_t size = fixture.relay(mib);
    const double elapsed = seconds_since(start);
    if (size != fixture.body(mib).size()) {
      state.SkipWithError("the relay did not return the body");
      return;
    }
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  const double relay = total / static_cast<double>(state.iterations());
  state.counters["curl_ms"] = curl * 1000;
  state.counters["vs_curl"] = relay / curl;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.body(mib).size()));
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CurlToolBaseline(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!fixture.curl(mib)) {
      state.SkipWithError("the curl tool could not fetch the body");
      return;
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.body(mib).size()));
}
BENCHMARK(BM_CurlToolBaseline)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The relay's check of an answer: one JSON value, parsed in place. The relay makes a new parser
// for every answer (range 1 = 1), whose buffers for a large body are allocated and touched
// afresh each time; with one parser kept across answers (range 1 = 0) only the parsing is left.
void BM_BodyCheck(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const bool fresh_parser = state.range(1) != 0;
  const std::string& body = Fixture::get().body(mib);
  simdjson::dom::parser kept;
  for (auto _ : state) {
    simdjson::dom::parser fresh;
    simdjson::dom::parser& parser = fresh_parser ? fresh : kept;
    simdjson::dom::element root;
    const auto error = parser.parse(body.data(), body.size(), true).get(root);
    if (error != simdjson::SUCCESS) {
      state.SkipWithError("the body did not pass the check");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BodyCheck)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->ArgNames({"mib", "fresh_parser"})
    ->Unit(benchmark::kMillisecond);

} // namespace
