#!/usr/bin/env bash
# Builds the `windows` preset (mingw-w64) and runs its tests under Wine:
#   1. the Windows libraries (scripts/windows-deps.sh, cached in build/windows-deps);
#   2. a Wine prefix of the project's own in build/wine (made on first use) and one Wine server
#      kept running for the whole step, warmed up by one program start: without it every test
#      process would start Wine anew (several seconds each), and a server started from inside
#      ctest would keep ctest waiting on the pipes it inherits;
#   3. the TLS front for the test servers (tests/tls_front.py), native, on loopback;
#   4. the build, then ctest --preset windows with any further arguments given here;
#   5. the Windows installers and the updater's road under Wine (scripts/windows-installer-test.sh).
# Both helpers are stopped again by their own process ids (the server through its prefix).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/windows-deps.sh

export WINEPREFIX=$root/build/wine
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono and no Gecko: the prefix needs neither, and asking for them would wait on a dialog.
export WINEDLLOVERRIDES="mscoree=;mshtml="
mkdir -p "$root/build"

front_pid=
desktop_pid=
cleanup() {
  for pid in $desktop_pid $front_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The server needs the prefix's folder; the first program start fills it (about 700 MB).
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true # already running for this prefix is fine
wine cmd /c exit </dev/null >/dev/null 2>&1
# No display: the prefix's graphics driver is "null", so the programs' top-level windows (the
# Windows shell's tests, the installer's progress window) exist and work but are shown nowhere.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1

port_file=$root/build/tls-front.port
rm -f "$port_file"
python3 tests/tls_front.py "$port_file" </dev/null >/dev/null 2>&1 &
front_pid=$!
for _ in $(seq 100); do
  [[ -s $port_file ]] && break
  sleep 0.1
done
if [[ ! -s $port_file ]]; then
  echo "windows-test: the TLS front did not start" >&2
  exit 1
fi
export QB_TLS_FRONT=127.0.0.1:$(cat "$port_file")

bash scripts/build.sh windows
# The first window of a Wine session starts its desktop program (explorer.exe /desktop), and
# Wine ends it again about a second after the last program using it has ended. Without a program
# that stays, every test process that makes a window starts the desktop anew; when several start
# it at once, the one whose start fails has no display driver for the rest of its life and every
# CreateWindowExW in it gives no window and no error. So one helper keeps a window on the desktop
# for the whole run, and the tests start only once it has one.
ready=$root/build/wine-desktop.ready
rm -f "$ready"
wine build/windows/tests/qb_platform_helper.exe desktop "Z:$ready" </dev/null >/dev/null 2>&1 &
desktop_pid=$!
for _ in $(seq 1200); do
  [[ -f $ready ]] && break
  if ! kill -0 "$desktop_pid" 2>/dev/null; then
    echo "windows-test: the Wine desktop did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -f $ready ]]; then
  echo "windows-test: the Wine desktop did not start within two minutes" >&2
  exit 1
fi
ctest --preset windows -j"$(nproc)" "$@"
# The Windows installers (silent install, passive update, uninstall) and the updater's road
# against the local service stand-in, on the same Wine server.
QB_WINE_READY=1 bash scripts/windows-installer-test.sh
