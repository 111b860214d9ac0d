#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/deps.txt that are not installed yet,
# then the page toolchain from web/package-lock.json when node_modules is missing or stale.
# Safe to run again: with everything present it only checks and returns.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$root/scripts/deps.txt")
missing=()
for pkg in "${wanted[@]}"; do
  # node and npm may come from outside Debian on developer machines; accept the commands.
  if [[ $pkg == nodejs || $pkg == npm ]] && command -v "${pkg/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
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

# The page toolchain: npm ci when the lock file is newer than the installed tree.
if [[ -f $root/web/package-lock.json ]]; then
  stamp=$root/web/node_modules/.package-lock.json
  if [[ ! -f $stamp || $root/web/package-lock.json -nt $stamp ]]; then
    (cd "$root/web" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The Windows build's libraries, built for mingw-w64 from Debian's source packages once and
# cached in build/windows-deps; a second run finds them built and does nothing.
if [[ ${QB_SKIP_WINDOWS_DEPS:-0} != 1 ]]; then
  bash "$root/scripts/windows-deps.sh"
fi
