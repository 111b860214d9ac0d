#!/usr/bin/env bash
# Builds the dev preset, starts the local service stand-in and opens the app. Without a
# display it takes a guided tour through the real app under Xvfb instead (scripts/demo_tour.py)
# and leaves one screenshot per stop and a contact sheet, index.html, in build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh dev
out=$root/build/demo
mkdir -p "$out"

if [[ -z ${DISPLAY:-} ]]; then
  echo "demo: no display; touring the app under Xvfb against the local service stand-in."
  QB_APP=$root/build/dev/quenbrastile /usr/bin/python3 scripts/demo_tour.py --out "$out"
  echo "demo: open $out/index.html to see every stop."
  exit 0
fi
app=$root/build/dev/quenbrastile
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The stand-in keeps its data in build/dev-service, so accounts survive between demos.
node tools/dev-service/server.mjs --port 47831 >"$out/dev-service.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q 'listening on' "$out/dev-service.log" && break
  sleep 0.1
done
if ! grep -q 'listening on' "$out/dev-service.log"; then
  echo "demo: the local service stand-in did not start; see $out/dev-service.log" >&2
  exit 1
fi
echo "demo: $(grep -m1 'listening on' "$out/dev-service.log")"
echo "demo: Riot IDs to try in the lookup (choose the region beside it):"
echo "demo:   Vexa Lumen#EUW   EUW  a long history, Champion record and Vorlith"
echo "demo:   Ember Tide#EUW   EUW  a full-history import already running"
echo "demo:   Quiet Comet#NA1  NA   a few matches"
echo "demo:   Fresh Start#KR1  KR   nothing stored yet"
echo "demo: the community screens take any new account; every e-mail code is 123456."
"$app"

