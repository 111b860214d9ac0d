// Parsing the kind of URLs the relay and the updater handle, with our WHATWG parser against
// libcurl's URL parser (curl_url) on the same inputs. Compare the two rows of one run: the
// ratio is what matters, not the absolute times.
#include <array>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "support/url.h"

namespace {

constexpr std::array kInputs = {
    "https://quenbrastile.com/api/desktop/v2/player/abc-DEF_123?limit=50&offset=100&champion=Ahri",
    "https://downloads.releases.quenbrastile.com/desktop/0.3.0/Quenbrastile_0.3.0_x64-setup.exe",
    "https://127.0.0.1:47831/api/lfg/posts?platform=EUW1",
    "https://quenbrastile.com/api/matches/EUW1_7123456789",
    "https://quenbrastile.com/api/desktop/v2/companion?view=detail&patch=15.10&teams=8&platform=all",
};

void BM_QbUrl(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* input : kInputs) {
      auto url = qb::Url::parse(input);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kInputs.size()));
}
BENCHMARK(BM_QbUrl);

void BM_CurlUrlBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* input : kInputs) {
      CURLU* url = curl_url();
      benchmark::DoNotOptimize(curl_url_set(url, CURLUPART_URL, input, 0));
      curl_url_cleanup(url);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kInputs.size()));
}
BENCHMARK(BM_CurlUrlBaseline);

} // namespace
