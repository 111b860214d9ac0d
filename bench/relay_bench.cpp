// The relay path from the service's bytes to the reply text the web view is handed (validate,
// send with the service client, bound and check the JSON answer, reconcile the session, wrap
// the answer record and the reply envelope) for 64 KiB, 1 MiB and 8 MiB answers of match
// records from a local TLS server. The baseline is an in-process libcurl easy transfer of the
// same bytes from the same server in the same run, keeping its connection as the relay's client
// does: the transport's floor. Compare the `vs_libcurl` counter of a relay row (relay time /
// libcurl time, 1 is the floor). The curl command-line rows show what a user of the tool pays,
// process start included. BM_BodyCheck measures the JSON check the relay applies to every
// answer on the same bodies, with a fresh parser and with the reused one the relay keeps;
// BM_GrammarCheck the grammar-only check that answers the parser refuses get instead.
#include <algorithm>
#include <array>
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
#include <curl/curl.h>
#include <simdjson.h>
#include <unistd.h>

#include "api/api_state.h"
#include "api/relay.h"
#include "api/test_server.h"
#include "lib/command_router.h"
#include "support/json_grammar.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A JSON array of small match records of about `size` bytes, as the service answers a match
// history: numbers, short strings and a small array per record, no long filler string.
std::string json_body(std::size_t size) {
  static constexpr std::array<const char*, 5> kChampions{"Ahri", "Jinx", "Garen", "Lux", "Yasuo"};
  std::string body = "[";
  for (std::size_t i = 0;; ++i) {
    std::string item = R"({"matchId":"EUW1_)" + std::to_string(7100000000 + i) + R"(","placement":)" +
                       std::to_string(i % 8 + 1) + R"(,"champion":")" + kChampions.at(i % 5) +
                       R"(","augments":["Jeweled Lotus","Witchful Thinking","Blade Waltz"],"kda":)" +
                       std::to_string(i % 37) + "." + std::to_string(i % 10) +
                       R"(,"playedAt":"2023-11-14T22:13:20.000Z"})";
    if (body.size() + item.size() + 2 > size) {
      break;
    }
    body += item;
    body += ',';
  }
  body.back() = ']';
  return body;
}

// The names of the three answer sizes, in the order of the benchmarks' ranges.
constexpr std::array<const char*, 3> kSizeNames{"64kib", "1mib", "8mib"};
constexpr std::array<std::size_t, 3> kSizes{64 << 10, 1 << 20, 8 << 20};

std::size_t write_nothing(char*, std::size_t size, std::size_t count, void* received) {
  *static_cast<std::size_t*>(received) += size * count;
  return size * count;
}

struct Fixture {
  std::array<std::string, 3> bodies{json_body(kSizes[0]), json_body(kSizes[1]), json_body(kSizes[2])};
  qb::testing::TestServer server{[this](const qb::testing::ReceivedRequest& r) {
    for (std::size_t i = 0; i < kSizeNames.size(); ++i) {
      if (r.target.ends_with(std::string("bench_") + kSizeNames.at(i))) {
        return qb::testing::respond(200, bodies.at(i));
      }
    }
    return qb::testing::respond(404, "null");
  }};
  CURL* easy = curl_easy_init();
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
    curl_easy_cleanup(easy);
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

  [[nodiscard]] const std::string& body(std::size_t size) const { return bodies.at(size); }
  [[nodiscard]] static std::string path(std::size_t size) {
    return std::string("/api/matches/bench_") + kSizeNames.at(size);
  }

  // One request through the relay up to the reply text the web view is handed, built as the
  // command router builds it; that text's size, or 0 on failure.
  std::size_t relay(std::size_t size) {
    auto validated = qb::api::validate_desktop_request(
        state->origin(), qb::api::DesktopRequest{qb::api::DesktopMethod::kGet, path(size), std::nullopt});
    if (!validated) {
      return 0;
    }
    auto outcome =
        runtime.spawn_future(qb::api::execute_desktop_request(*state, std::move(*validated), nullptr)).get();
    if (!outcome || outcome->status != 200) {
      return 0;
    }
    const std::string reply =
        qb::reply_text(qb::JsonText::already_valid(qb::api::desktop_response_json(std::move(*outcome))));
    benchmark::DoNotOptimize(reply.data());
    return reply.size();
  }

  // One transfer of the same body with a libcurl easy handle kept across transfers; the
  // number of bytes received.
  std::size_t libcurl(std::size_t size) {
    std::size_t received = 0;
    const std::string url = server.origin() + path(size);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, qb::testing::TestCerts::get().ca.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_nothing);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    return curl_easy_perform(easy) == CURLE_OK ? received : 0;
  }

  // One fetch of the same body by the curl tool into /dev/null; true when it succeeded.
  bool curl(std::size_t size) const {
    const std::string command = "/usr/bin/curl -sf --cacert '" + qb::testing::TestCerts::get().ca.string() +
                                "' -o /dev/null '" + server.origin() + path(size) + "'";
    return std::system(command.c_str()) == 0;
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The in-process libcurl time for one transfer: the median of a few runs, in the same run.
double libcurl_seconds(std::size_t size) {
  auto& fixture = Fixture::get();
  fixture.libcurl(size); // opens the connection, as the relay's first request did
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) {
    const auto start = Clock::now();
    if (fixture.libcurl(size) != fixture.body(size).size()) {
      return 0;
    }
    runs.push_back(seconds_since(start));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

void BM_Relay(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::size_t reply = fixture.relay(size);
    const double elapsed = seconds_since(start);
    if (reply <= fixture.body(size).size()) {
      state.SkipWithError("the relay did not return the body");
      return;
    }
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  // The baseline is taken after the relay's own runs, so both read warm from the same server.
  const double floor = libcurl_seconds(size);
  if (floor == 0) {
    state.SkipWithError("libcurl could not fetch the body");
    return;
  }
  const double relay = total / static_cast<double>(state.iterations());
  state.counters["libcurl_ms"] = floor * 1000;
  state.counters["vs_libcurl"] = relay / floor;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.body(size).size()));
}
BENCHMARK(BM_Relay)
    ->DenseRange(0, 2)
    ->ArgName("size_64kib_1mib_8mib")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_CurlToolBaseline(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!fixture.curl(size)) {
      state.SkipWithError("the curl tool could not fetch the body");
      return;
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.body(size).size()));
}
BENCHMARK(BM_CurlToolBaseline)
    ->DenseRange(1, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The check of an answer: one JSON value, parsed in place. With a new parser for every answer
// (fresh_parser 1) the buffers for a large body are allocated and touched afresh each time;
// with one parser kept across answers (fresh_parser 0, what the relay does per thread) only
// the parsing is left. Each body is a fresh copy, so no run reads a text the caches still hold
// from the one before. Goal: at least 1 GB/s on the 8 MiB answer.
void BM_BodyCheck(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool fresh_parser = state.range(1) != 0;
  std::array<std::string, 4> copies;
  for (auto& copy : copies) {
    copy.reserve(Fixture::get().body(size).size() + simdjson::SIMDJSON_PADDING);
    copy = Fixture::get().body(size);
  }
  std::size_t turn = 0;
  simdjson::dom::parser kept;
  for (auto _ : state) {
    simdjson::dom::parser fresh;
    simdjson::dom::parser& parser = fresh_parser ? fresh : kept;
    simdjson::dom::element root;
    const std::string& body = copies.at(turn++ % copies.size());
    const auto error = parser.parse(body.data(), body.size(), false).get(root);
    if (error != simdjson::SUCCESS) {
      state.SkipWithError("the body did not pass the check");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(copies[0].size()));
}
BENCHMARK(BM_BodyCheck)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->ArgNames({"size_64kib_1mib_8mib", "fresh_parser"})
    ->Unit(benchmark::kMillisecond);

// The relay's own check of an answer (checked_json_text) as a real answer reaches it: a copy
// with room behind the body, checked in place and trimmed. Compare with BM_BodyCheck's kept
// parser, the parse alone: the difference is what the relay adds around the parse.
void BM_AnswerCheck(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string& body = Fixture::get().body(size);
  for (auto _ : state) {
    state.PauseTiming();
    std::string answer;
    answer.reserve(body.size() + 128);
    answer = body;
    state.ResumeTiming();
    const auto checked = qb::api::checked_json_text(std::move(answer));
    if (!checked) {
      state.SkipWithError("the body did not pass the check");
      return;
    }
    benchmark::DoNotOptimize(checked->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_AnswerCheck)->DenseRange(0, 2)->ArgName("size_64kib_1mib_8mib")->Unit(benchmark::kMillisecond);

// The grammar-only check that an answer gets only when the parser refuses one of its numbers
// or string escapes (an integer beyond 64 bits, say): the price of that slow road on the same
// bodies. Compare its bytes per second with BM_BodyCheck's kept parser.
void BM_GrammarCheck(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::array<std::string, 4> copies;
  for (auto& copy : copies) {
    copy = Fixture::get().body(size);
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    if (!qb::is_json_text(copies.at(turn++ % copies.size()), simdjson::DEFAULT_MAX_DEPTH)) {
      state.SkipWithError("the body did not pass the check");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(copies[0].size()));
}
BENCHMARK(BM_GrammarCheck)->DenseRange(0, 2)->ArgName("size_64kib_1mib_8mib")->Unit(benchmark::kMillisecond);

} // namespace
