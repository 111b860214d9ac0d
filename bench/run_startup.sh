#!/bin/sh
# Startup benchmark: the app against a minimal GTK 3 + WebKitGTK program showing the same page,
# alternately, under one Xvfb and one private D-Bus session. Not part of make check.
# Usage: bench/run_startup.sh [build folder, default build/dev] [runs, default 5]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
runs=${2:-5}
cmake --build "$build" -j2 --target quenbrastile qb_minimal_webview
exec dbus-run-session -- sh -c \
  'printf %s bench-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh \
  /usr/bin/python3 "$root/bench/startup_bench.py" "$build/quenbrastile" "$build/bench/qb_minimal_webview" \
  "$build/web-dist" "$runs"
