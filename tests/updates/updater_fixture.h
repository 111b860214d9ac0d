#pragma once

// One program's updater for tests: its state, a private data folder, the test's signing key
// and clocks, window moves and an install facility that only record what they were asked,
// and an update-check facility whose answer the test chooses (or the real HTTP one).

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "high_water_fixture.h"
#include "support/runtime.h"
#include "updates/updater.h"

namespace qb::updates::testing {

class RecordingWindows final : public UpdaterWindows {
public:
  void open_update_window_over_main() override { add("over-main"); }
  void open_update_window() override { add("open-update"); }
  void return_to_workspace() override { add("workspace"); }
  Result<void> close_update_window() override {
    add("close-update");
    if (!close_succeeds) {
      return fail("the window refused");
    }
    return {};
  }
  std::vector<std::string> moves() const {
    std::lock_guard lock(mutex_);
    return moves_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    moves_.clear();
  }
  bool close_succeeds = true;

private:
  void add(std::string move) {
    std::lock_guard lock(mutex_);
    moves_.push_back(std::move(move));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> moves_;
};

class RecordingInstaller final : public platform::UpdateInstaller {
public:
  Result<platform::InstallOutcome> install(std::string_view file_name,
                                           std::span<const std::string_view> parts) override {
    std::lock_guard lock(mutex_);
    ++calls;
    last_name = std::string(file_name);
    last_bytes.clear();
    for (const auto part : parts) {
      last_bytes += part;
    }
    if (!succeeds) {
      return fail("the installer could not be started");
    }
    return outcome;
  }
  std::mutex mutex_;
  int calls = 0;
  bool succeeds = true;
  platform::InstallOutcome outcome = platform::InstallOutcome::kProgramKept;
  std::string last_name;
  std::string last_bytes;
};

// Answers every check with what the test put in `answer`.
class ScriptedCheck final : public UpdateCheckFacility {
public:
  asio::awaitable<Result<std::optional<FacilityUpdate>>> check(std::string running_version) override {
    seen_versions.push_back(std::move(running_version));
    co_return answer;
  }
  Result<std::optional<FacilityUpdate>> answer = fail("no answer scripted");
  std::vector<std::string> seen_versions;
};

// The facility's answer for a signed response, as the real facility would read it.
inline FacilityUpdate facility_answer(const std::string& raw, const std::string& running) {
  auto generic = read_generic_update(raw, running);
  if (!generic) {
    ADD_FAILURE() << "the test response is not a generic update: " << generic.error().reason();
    std::abort();
  }
  FacilityUpdate found;
  found.record.download_url = generic->url;
  found.record.signature = generic->signature;
  found.update = std::move(*generic);
  return found;
}

struct UpdaterRig {
  UpdaterRig() : run(folder.path(), signer, clock) {
    context.high_water = run.context;
    context.configure_check = [this]() -> Result<std::shared_ptr<UpdateCheckFacility>> { return check; };
    context.network = [] { return http::Network::shared(); };
    context.installer = &installer;
    context.windows = &windows;
  }
  UpdaterRig(const UpdaterRig&) = delete;
  UpdaterRig& operator=(const UpdaterRig&) = delete;

  UpdaterState& state() { return run.state; }
  UpdaterFields fields() { return run.fields(); }

  // The endpoint answers with a release signed by the test key.
  void answer_release(const ReleaseSpec& wanted) {
    check->answer = std::optional<FacilityUpdate>(
        facility_answer(signed_response(signer, wanted), context.high_water.running_version));
  }

  StatusResult check_now(CheckKind kind = CheckKind::kManual) {
    if (auto begun = begin_check(state()); !begun) {
      return unexpected(begun.error());
    }
    return runtime.spawn_future(run_update_check(context, kind)).get();
  }

  Result<InstallAnswer, UserSentence> install_now() {
    return runtime.spawn_future(install_pending_update(context)).get();
  }

  TempFolder folder;
  TestSigningKey signer = make_signing_key(7);
  ManualClock clock;
  ProgramRun run;
  RecordingWindows windows;
  RecordingInstaller installer;
  std::shared_ptr<ScriptedCheck> check = std::make_shared<ScriptedCheck>();
  UpdaterContext context;
  Runtime runtime;
};

} // namespace qb::updates::testing
