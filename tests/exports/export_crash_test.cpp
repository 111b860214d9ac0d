#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "exports/account_export.h"
#include "kill_harness.h"

namespace qb::exports {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An export killed at any moment leaves either no file or a complete one under its name: the
// user never finds a half-written export in Downloads. The child saves export after export,
// each under a new name, until it is killed. Both ways of making the file are judged: through
// an unnamed file, and through a hidden temporary name as on file systems without unnamed
// files, where a kill may leave that hidden file (never a partial file under the name).
void judge_killed_exports(platform::NewFileMethod method) {
  std::string pattern = (fs::temp_directory_path() / "qb-export-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path downloads = pattern;

  // About 400 kB, so a write takes long enough for kills to land inside it.
  std::string body = R"({"account":{"email":"ana@example.com"},"matches":[)";
  for (int i = 0; i < 2500; ++i) {
    body += (i == 0 ? "" : ",");
    body += R"({"id":"EUW1_)" + std::to_string(7000000000 + i) + R"(","placement":)" +
            std::to_string(1 + i % 8) +
            R"(,"augments":["Jeweled Lotus","Blade Waltz","Marksmage"],"note":null})";
  }
  body += "]}";
  const auto expected = pretty_json(body);
  ASSERT_TRUE(expected);

  // Export n is made at n milliseconds after a fixed moment, so every export has its own name.
  const auto at = [](std::uint64_t n) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'738'368'000'000 + n));
  };
  const auto save = [&](std::uint64_t n) {
    ExportEnvironment environment;
    environment.downloads_dir = [&]() -> Result<fs::path> { return downloads; };
    environment.now = [&] { return at(n); };
    environment.new_file_method = method;
    return save_account_export(body, environment).has_value();
  };

  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(save(n));
  }
  crash::KillPlan plan;
  plan.write_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 4;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    fs::remove(entry.path());
  }
  plan.prepare = [&] { return save(0); };
  plan.write = [&](std::uint64_t i) { return save(i + 1); };
  plan.judge = [&](int run) {
    // Every file in the folder must be a complete export under its final name; nothing else
    // may be visible. The folder is emptied for the next run.
    int complete = 0;
    bool damaged = false;
    for (const auto& entry : fs::directory_iterator(downloads)) {
      const std::string name = entry.path().filename().string();
      if (method == platform::NewFileMethod::kHiddenName &&
          name.starts_with("." + std::string(kExportFilePrefix)) && name.ends_with(".tmp")) {
        continue; // the hidden temporary file of the export the kill interrupted
      }
      if (!name.starts_with(kExportFilePrefix) || !name.ends_with(".json") ||
          read_whole(entry.path()) != *expected) {
        ADD_FAILURE() << "run " << run << ": " << name << " (" << fs::file_size(entry.path()) << " bytes)";
        damaged = true;
      } else {
        ++complete;
      }
    }
    for (const auto& entry : fs::directory_iterator(downloads)) {
      fs::remove(entry.path());
    }
    if (damaged || complete == 0) {
      return crash::KillOutcome::kDamaged; // the first export finished before the child said so
    }
    // "before": the kill fell inside the first export after the ready signal, which left
    // nothing of it; "after": further exports had finished by then.
    return complete == 1 ? crash::KillOutcome::kBefore : crash::KillOutcome::kAfter;
  };
  const crash::KillCounts counts = crash::run_kills(plan, crash::kills_per_kind(), "account export");
  EXPECT_EQ(counts.damaged, 0);
  EXPECT_GT(counts.before, 0);
  fs::remove_all(downloads);
}

TEST(AccountExportCrashConsistency, a_killed_export_leaves_no_file_or_a_complete_one) {
  judge_killed_exports(platform::NewFileMethod::kUnnamedWhenSupported);
}

TEST(AccountExportCrashConsistency,
     a_killed_export_through_a_hidden_name_leaves_no_partial_file_under_its_name) {
  judge_killed_exports(platform::NewFileMethod::kHiddenName);
}

} // namespace
} // namespace qb::exports
