#pragma once

// Kills a writer at random moments and judges what it left on disk. A child process writes in
// a loop for as long as it lives; the parent kills it with SIGKILL after a random short time,
// many times over, and asks the test to classify the file (or files) after each death. The
// tests of the files that must survive a crash (the high-water record, the session file, the
// account export) share it.
//
// QB_CRASH_KILLS sets the number of kills per file kind (default 100, which keeps the tests
// within seconds); scripts/crash-budget.sh runs the same tests with 1,000.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::crash {

// What one death left behind.
enum class KillOutcome : std::uint8_t {
  kBefore,  // The state before the write that was cut short (the old record, no file).
  kAfter,   // The state after it (the new record, a complete file).
  kDamaged, // Anything else: a torn, mixed or half-written file.
};

struct KillCounts {
  int kills = 0;
  int before = 0;
  int after = 0;
  int damaged = 0;
};

inline int kills_per_kind() {
  const char* text = std::getenv("QB_CRASH_KILLS");
  const int kills = text != nullptr ? std::atoi(text) : 0;
  return kills > 0 ? kills : 100;
}

struct KillPlan {
  // Runs in the child before it says it is ready: the first write, which pays for the
  // process's first touches of memory and is far slower than the others.
  std::function<bool()> prepare;
  // Runs in the child, over and over with a growing count, until the kill.
  std::function<bool(std::uint64_t)> write;
  // Runs in the parent after each death.
  std::function<KillOutcome(int run)> judge;
  // The average time of one write, measured by the caller in this process.
  std::chrono::microseconds write_time{1000};
  // Stop widening once both kBefore and kAfter were seen; file kinds whose "before" state is
  // reached only by chance (every write makes a new file) set this to false.
  bool need_both = true;
};

// Kills the writer `kills` times and returns the counts; every run is checked to have ended
// by the kill, not by a failing write.
inline KillCounts run_kills(const KillPlan& plan, int kills, const char* kind) {
  KillCounts counts;
  // The kills are spread over about three writes, because a write's cost is mostly the flush
  // to the disk and varies a lot between machines. When a forked writer is far slower than
  // the measurement (sanitizer builds, a busy machine) and the kills keep landing on one side,
  // the spread widens, so the runs still reach both states.
  int spread_us = static_cast<int>(std::clamp<std::int64_t>(3 * plan.write_time.count(), 2000, 40000));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int max_runs = kills * 3;
  for (int run = 0;
       run < kills || (plan.need_both && (counts.before == 0 || counts.after == 0) && run < max_runs);
       ++run) {
    const bool one_sided = counts.before == 0 || counts.after == 0;
    if (run >= 20 && run % 10 == 0 && one_sided && spread_us < 1000000) {
      spread_us *= 2;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return counts;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return counts;
    }
    if (child == 0) {
      ::close(ready[0]);
      const char go = 'w';
      if (!plan.prepare() || ::write(ready[1], &go, 1) != 1) {
        ::_exit(4);
      }
      for (std::uint64_t i = 0;; ++i) {
        if (!plan.write(i)) {
          ::_exit(3);
        }
      }
    }
    ::close(ready[1]);
    char go = 0;
    const bool started = ::read(ready[0], &go, 1) == 1;
    ::close(ready[0]);
    if (started) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, spread_us)(random)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!started || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ADD_FAILURE() << kind << ": the writer ended by itself (a write failed), run " << run << ", seed "
                    << seed;
      return counts;
    }
    ++counts.kills;
    switch (plan.judge(run)) {
    case KillOutcome::kBefore:
      ++counts.before;
      break;
    case KillOutcome::kAfter:
      ++counts.after;
      break;
    case KillOutcome::kDamaged:
      ++counts.damaged;
      ADD_FAILURE() << kind << ": damaged file after run " << run << ", seed " << seed;
      break;
    }
  }
  // One line per kind, which the budget script collects.
  std::printf("crash-consistency %s: %d kills, %d before, %d after, %d damaged (spread %d us)\n", kind,
              counts.kills, counts.before, counts.after, counts.damaged, spread_us);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("kills", counts.kills);
  ::testing::Test::RecordProperty("damaged", counts.damaged);
  return counts;
}

} // namespace qb::crash
