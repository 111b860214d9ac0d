#!/usr/bin/env bash
# Kills the writers of the files that must survive a crash 1,000 times each (or the count
# given) and reports, per file kind, what the kills left: the old state, the new state, or a
# damaged file. The tests run with about 100 kills per kind in `make check`; this is the long
# run of the same tests.
#   scripts/crash-budget.sh [KILLS] [BUILD_DIR]      (defaults: 1000, build/dev)
# Fails when any kill left a damaged file (a torn record, a session that no longer opens, a
# half-written export under its final name).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kills=${1:-1000}
build=${2:-$root/build/dev}

runs=(
  "$build/tests/qb_updates_tests:HighWaterCrashConsistency.*"
  "$build/tests/qb_api_tests:SessionFileCrashConsistency.*"
  "$build/tests/qb_exports_tests:AccountExportCrashConsistency.*"
)
status=0
start=$SECONDS
for run in "${runs[@]}"; do
  binary=${run%%:*}
  filter=${run#*:}
  if ! output=$(QB_CRASH_KILLS=$kills "$binary" --gtest_filter="$filter" 2>&1); then
    status=1
    echo "$output" | grep -E "Failure|run [0-9]+|FAILED" | head -20
  fi
  echo "$output" | grep "^crash-consistency " || { echo "no result from $binary ($filter)"; status=1; }
done
echo "crash budget: $kills kills per kind in $((SECONDS - start)) s, $([ $status -eq 0 ] && echo "no damaged file" || echo "FAILED")"
exit $status
