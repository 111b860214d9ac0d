#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a while, one after
# the other.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
# Targets (default: all): update_response signed_payload high_water desktop_request url
# session_file set_cookie bridge_message.
#
# Needs the Debian packages clang and libclang-rt-14-dev (the latter brings libFuzzer), and
# installs them when they are missing, the way scripts/install-deps.sh installs the rest of
# what the project builds with (apt-get, through sudo when not run as root). They are not in
# scripts/deps.txt on purpose: `make check` never uses clang; it runs every target's seed
# corpus through the GCC-built replay programs instead (ctest tests fuzz_seeds_*).
#
# Each target runs as one fuzzing process (-jobs=1 -workers=1) at the lowest priority, so the
# machine stays usable. Findings land in build/fuzz/findings/<target>/, the grown corpora in
# build/fuzz/corpus/<target>/, the fuzzer's own output in build/fuzz/<target>.log. A finding
# that is fixed gets its input added to fuzz/seeds/<target>/, where the replay keeps it fixed.
#
# Environment: QB_FUZZ_JOBS (build parallelism, default 2); QB_BUILD_LOCK (a lock file held
# with flock while building, for machines where several people share one build slot);
# QB_FUZZ_SKIP_BUILD=1 runs the targets already built.
set -euo pipefail

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(update_response signed_payload high_water desktop_request url session_file set_cookie bridge_message)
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

# The fuzzing toolchain, installed on first use.
fuzz_packages=(clang libclang-rt-14-dev)
missing=()
for pkg in "${fuzz_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) != 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

locked() {
  if [ -n "${QB_BUILD_LOCK:-}" ]; then
    flock "$QB_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

# The build settings of the dev preset (the stand-in's origin and its test keys), taken from
# CMakePresets.json so they stay one list: a configure with the production settings is a
# release configure, which the release guards refuse for a fuzzing build.
mapfile -t dev_settings < <(python3 - "$root" <<'PY'
import json, sys
root = sys.argv[1]
with open(f"{root}/CMakePresets.json", encoding="utf-8") as presets:
    settings = next(p for p in json.load(presets)["configurePresets"] if p["name"] == "dev-settings")
for name, value in settings["cacheVariables"].items():
    print(f"-D{name}={value.replace('${sourceDir}', root)}")
PY
)

# The project's libraries are compiled for coverage feedback (fuzzer-no-link); the targets
# link libFuzzer's main (fuzz/CMakeLists.txt, QB_FUZZ_LIBFUZZER). They go through the compiler
# cache every preset uses, so a second run rebuilds only what changed.
mkdir -p "$build"
if [ "${QB_FUZZ_SKIP_BUILD:-}" != 1 ]; then
  locked cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${dev_settings[@]}" \
    -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/ccache.sh" -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/ccache.sh" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers $asio_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
    -DQB_FUZZ_LIBFUZZER=ON -DQB_BUILD_TESTS=OFF -DQB_BUILD_SHELL=OFF -DQB_BUILD_WEB=OFF -DQB_BUILD_BENCH=OFF \
    >"$build.configure.log"
  locked cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzzer}"
fi

status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  work="$build/work/$target"
  mkdir -p "$corpus" "$findings" "$work"
  # A target's own dictionary when it has one, else the JSON tokens most targets read.
  dict="$root/fuzz/$target.dict"
  [ -f "$dict" ] || dict="$root/fuzz/json.dict"
  echo "== $target: ${seconds}s"
  # With -jobs the fuzzing runs in a child process that writes fuzz-0.log into the current
  # folder; that log is the one with the statistics.
  if ! (cd "$work" && nice -n 19 "$build/fuzz/${target}_fuzzer" "$corpus" "$root/fuzz/seeds/$target" \
      -dict="$dict" -jobs=1 -workers=1 \
      -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" >"$build/$target.runner.log" 2>&1); then
    status=1
    echo "   FOUND a failure; see $build/$target.log and $findings/"
  fi
  cp "$work/fuzz-0.log" "$build/$target.log" 2>/dev/null || cp "$build/$target.runner.log" "$build/$target.log"
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^SUMMARY|^==[0-9]+==ERROR" "$build/$target.log" \
    | sed 's/^/   /' || true
done
exit $status
