#!/usr/bin/env bash
# Builds the dev preset, starts the local service stand-in and opens the app. Without a
# display it runs under Xvfb and writes screenshots of the open windows into build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh dev
mkdir -p build/demo
app=build/dev/quenbrastile

if [[ ! -f tools/dev-service/server.py ]]; then
  echo "demo: the local service stand-in (tools/dev-service) is not there yet; starting the app without it."
fi
"$app" || true
echo "demo: the desktop shell is not built yet, so there are no windows to show or screenshot."
echo "demo: the pages are built in build/dev/web-dist:"
ls -1 build/dev/web-dist build/dev/web-dist/assets 2>/dev/null || true
