#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a while.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# Targets: update_response signed_payload high_water (default: all). Needs the Debian packages
# clang and libclang-rt-14-dev (the latter brings libFuzzer). Not part of the normal test run.
# Findings land in build/fuzz/findings/<target>/; the grown corpora in build/fuzz/corpus/<target>/.
set -euo pipefail

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(update_response signed_payload high_water)
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
jobs=${QB_FUZZ_JOBS:-2}
# clang 14 cannot emit the "function" check of UBSan for coroutines ("Cannot represent a
# difference across sections"); the rest of UBSan stays on.
sanitizers="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer"
# This asio version recognises C++20 coroutines under clang only with libc++; clang 14 and
# libstdc++ 12 support them, so say so.
asio_flags="-DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"

# The project's libraries, compiled for coverage feedback; the targets then link libFuzzer's main.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers $asio_flags" \
  -DQB_BUILD_TESTS=OFF -DQB_BUILD_SHELL=OFF -DQB_BUILD_WEB=OFF -DQB_BUILD_BENCH=OFF >"$build.configure.log"
cmake --build "$build" --target qb_updates -j"$jobs"

libs=("$build/src/updates/libqb_updates.a" "$build/src/platform/libqb_platform.a" "$build/src/support/libqb_support.a")
for target in "${targets[@]}"; do
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer $sanitizers -DASIO_STANDALONE -DASIO_NO_DEPRECATED \
    -I"$root/src" -I"$build/generated" -I"$root/fuzz" \
    "$root/fuzz/${target}_fuzzer.cpp" "${libs[@]}" $(pkg-config --libs libsodium) -lpthread \
    -o "$build/${target}_fuzzer"
done

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "== $target: ${seconds}s"
  if ! "$build/${target}_fuzzer" "$corpus" "$root/fuzz/seeds/$target" -dict="$root/fuzz/json.dict" \
      -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" 2>"$build/$target.log"; then
    status=1
    echo "   FOUND a failure; see $build/$target.log and $findings/"
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^SUMMARY" "$build/$target.log" | sed 's/^/   /' || true
done
exit $status
