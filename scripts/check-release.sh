#!/usr/bin/env bash
# Shows that a release build carries only release trust:
#   1. builds the release preset's executable with a throwaway minisign key (made here; its
#      secret half is deleted at once, since nothing is signed with it) and checks that the
#      program carries that key and not the development key;
#   2. configures throwaway build folders with one wrong setting each and checks that every
#      guard refuses with its own message.
# The public half of the throwaway key is kept in build/release-throwaway.pub so a second run
# configures with the same key and rebuilds nothing. Usage: scripts/check-release.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

keep=build/release-throwaway.pub
if [[ ! -s $keep ]]; then
  mkdir -p build
  minisign -G -W -p "$work/throwaway.pub" -s "$work/throwaway.key" >/dev/null
  rm -f "$work/throwaway.key"
  mv "$work/throwaway.pub" "$keep"
fi
key=$(base64 -w0 "$keep")
dev_key=$(base64 -w0 tools/dev-service/keys/test-signing.pub)

# 1. The release executable only: no tests, no benchmarks. The release preset compiles with the
# dev build's flags (-O2 -g; GCC 12 at -O3 also stops on false -Wrestrict warnings), so through
# the shared compiler cache (scripts/ccache.sh) only the files that carry the release settings,
# the pages built with them and the start-up file without automation are compiled again.
t=$SECONDS
export CCACHE_DIR=${CCACHE_DIR:-$root/build/ccache}
if command -v ccache >/dev/null 2>&1; then ccache -z >/dev/null; fi
cmake --preset release -DQB_UPDATER_PUBLIC_KEY="$key" -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j"$(nproc)" --target quenbrastile
if command -v ccache >/dev/null 2>&1; then
  ccache --print-stats 2>/dev/null | awk -F'\t' '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses = $2 }
    END { printf "release build: %d compilations reused from the dev build, %d compiled\n", hits, misses }'
fi
echo "release build: $((SECONDS - t)) s"
program=build/release/quenbrastile
# Every key text starts with the same 52 characters ("untrusted comment: minisign public key ");
# what follows (key id and key) tells the keys apart. The compiler may store the constant in
# pieces, so a run of 88 characters from there is what is looked for.
grep -qaF "${key:52:88}" "$program" || { echo "FAIL: the release program does not carry the throwaway key"; exit 1; }
if grep -qaF "${dev_key:52:88}" "$program"; then
  echo "FAIL: the release program carries the development key"
  exit 1
fi
for text in build/dev-certs 127.0.0.1:47831 quenbrastile.test; do
  if grep -qaF "$text" "$program"; then
    echo "FAIL: the release program names the test setting '$text'"
    exit 1
  fi
done
echo "ok: the release program trusts the throwaway key, not the development key"

# 2. Each guard refuses on its own. Configure only, into throwaway folders.
failures=0
refuses() {
  local what=$1 message=$2; shift 2
  local dir
  dir=$(mktemp -d "$work/guard-XXXXXX")
  if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF \
      -DQB_BUILD_WEB=OFF "$@" >"$dir.log" 2>&1; then
    echo "FAIL: $what: the configuration was accepted"
    failures=$((failures + 1))
  # CMake wraps long messages over several lines; compare with the words joined again.
  elif ! tr -s ' \n' '  ' <"$dir.log" | grep -qF "$message"; then
    echo "FAIL: $what: refused without the message '$message':"
    sed -n '1,30p' "$dir.log"
    failures=$((failures + 1))
  else
    echo "ok: $what is refused"
  fi
  rm -rf "$dir"
}
good=(-DQB_UPDATER_PUBLIC_KEY="$key")
# Keys of the right length that are not the canonical Base64 of a minisign key file: padding
# whose leftover bits are not zero (base64 -d accepts it, the client does not), a character
# outside the alphabet, and a key file whose key line holds no Ed25519 key.
short_key=${key:0:148}
loose_key="${key:0:148}AB=="
not_base64="${key:0:100}*${key:101}"
no_key_line=$(printf 'untrusted comment: minisign public key 0000000000000000\n%s\n' \
  "$(head -c 42 /dev/zero | base64 -w0)" | base64 -w0)

refuses "an empty updater key" "QB_UPDATER_PUBLIC_KEY is empty" -DQB_UPDATER_PUBLIC_KEY=
refuses "the development key" "QB_UPDATER_PUBLIC_KEY is the development key" -DQB_UPDATER_PUBLIC_KEY="$dev_key"
refuses "a short key" "QB_UPDATER_PUBLIC_KEY must be the 152-character canonical Base64" \
  -DQB_UPDATER_PUBLIC_KEY="$short_key"
refuses "a key that is not canonical Base64" "QB_UPDATER_PUBLIC_KEY is not canonical Base64" \
  -DQB_UPDATER_PUBLIC_KEY="$loose_key"
refuses "a key that is not Base64" "QB_UPDATER_PUBLIC_KEY is not Base64" -DQB_UPDATER_PUBLIC_KEY="$not_base64"
refuses "a key file whose key is not Ed25519" "QB_UPDATER_PUBLIC_KEY is not a minisign Ed25519 public key" \
  -DQB_UPDATER_PUBLIC_KEY="$no_key_line"
refuses "an extra CA file" "QB_EXTRA_CA_FILE is set" "${good[@]}" -DQB_EXTRA_CA_FILE="$root/build/dev-certs/ca.pem"
refuses "connect-to mappings" "QB_CONNECT_TO is set" "${good[@]}" \
  -DQB_CONNECT_TO=updates.quenbrastile.test:443:127.0.0.1:47831
refuses "realtime endpoints on two hosts" "QB_REALTIME_WS and QB_REALTIME_REST must name the same host and port" \
  "${good[@]}" -DQB_REALTIME_REST=https://rest.realtime.example
refuses "a 31-character domain line" "QB_MANIFEST_DOMAIN_LINE must be exactly 32 printable ASCII characters" \
  "${good[@]}" -DQB_MANIFEST_DOMAIN_LINE=quenbrastile-desktop-manifest-v
if ((failures)); then
  echo "release guards: $failures failed"
  exit 1
fi
echo "release guards: every guard refuses"
