#!/usr/bin/env bash
# Builds and runs every test:
#   format and tidy:                         clang-format and clang-tidy (scripts/lint-native.sh)
#   dev  preset (plain build, dev settings): every C++ test, the page tests, the end-to-end tests;
#                                            the build packs the installers of versions A and B,
#                                            ctest validates the desktop entry and metainfo
#                                            (label "package") and tests/e2e/test_install.py
#                                            installs A and lets it update itself to B
#   release preset:                          the executable with a throwaway key; the release guards
#   asan preset (ASan + UBSan):              the portable libraries' tests (label "portable")
#   tsan preset (ThreadSanitizer):           the portable libraries' tests (label "portable")
#   windows preset (mingw-w64, under Wine):  the portable libraries' tests and the Windows
#                                            platform layer's own (scripts/windows-test.sh)
# Each phase prints its wall time; the script fails on the first failing phase.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
start=$SECONDS

phase() {
  local name=$1; shift
  local t=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - t)) s"
}

phase "page lint and types" bash -c 'cd web && npm run --silent lint && npm run --silent typecheck'
phase "build dev" bash scripts/build.sh dev
# clang-format over every C and C++ file, clang-tidy over our translation units; it reads the dev
# build's compile commands and generated headers, so it runs right after that build.
phase "format and tidy" bash scripts/lint-native.sh
# The shell's own tests open GTK windows and web views: give them a private X display and
# D-Bus session. The end-to-end tests start further private displays and buses of their own.
phase "test dev" env -u DBUS_SESSION_BUS_ADDRESS xvfb-run -a -s "-noreset -screen 0 1600x1000x24 -nolisten tcp" \
  dbus-run-session -- ctest --preset dev -j"$jobs"
# The release preset's executable with a throwaway updater key, and every release guard refusing.
phase "release build and guards" bash scripts/check-release.sh
phase "build asan" bash scripts/build.sh asan
phase "test asan" ctest --preset asan -j"$jobs"
phase "build tsan" bash scripts/build.sh tsan
phase "test tsan" ctest --preset tsan -j"$jobs"
# Builds the Windows libraries (cached in build/windows-deps), then the preset, and runs its
# tests under a Wine server and a TLS front that the script starts and stops itself.
phase "build + test windows" bash scripts/windows-test.sh

echo "make check: all phases passed in $((SECONDS - start)) s"
