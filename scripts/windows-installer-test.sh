#!/usr/bin/env bash
# The Windows installer and the updater's road under Wine, after the `windows` preset is built:
#   tests/windows/test_installer.py    silent install, the passive update a running version
#                                      starts, updates refused (a file held open, a second
#                                      installation) that leave the old version running and
#                                      saying why, the programs' resources, uninstalling (the
#                                      user's data stays)
#   tests/windows/test_update_road.py  the real program (scripted web view) against the local
#                                      service stand-in: start-up, workspace, check, signed
#                                      manifest, "Update and restart", download, verification,
#                                      installer, the new version started
# The build folder's windows-installer-test.env names the installers, the file holder and the
# window probe.
#
# Called by scripts/windows-test.sh with QB_WINE_READY=1 while its Wine server runs; alone, it
# starts a Wine server for the prefix itself (and stops it again).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QB_WINDOWS_BUILD:-$root/build/windows}

export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree=;mshtml="

env_file=$build/windows-installer-test.env
if [[ ! -f $env_file ]]; then
  echo "windows-installer-test: $env_file is missing; build the windows preset first" >&2
  exit 1
fi
while IFS='=' read -r name value; do
  [[ -n $name ]] && export "$name=$value"
done <"$env_file"

if [[ ${QB_WINE_READY:-} != 1 ]]; then
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
fi

# The update road starts the stand-in (node) with the test CA that the preset's configure made
# in build/dev-certs, which the build trusts.
# --durations=0: every test's time, so the phase's cost per test shows in the log.
/usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=0 tests/windows "$@"
