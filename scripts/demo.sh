#!/usr/bin/env bash
# Builds the dev preset, starts the local service stand-in and opens the app. Without a
# display it runs under Xvfb and writes screenshots of the open windows into build/demo/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh dev
out=$root/build/demo
mkdir -p "$out"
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
echo "demo: try the Riot ID 'Vexa Lumen#EUW' (region EUW) or 'Quiet Comet#NA1' (NA)."

if [[ -n ${DISPLAY:-} ]]; then
  "$app"
  exit 0
fi

# Headless: a private X display, D-Bus session, keyring and home folder for the app.
home=$out/home
mkdir -p "$home" "$out/runtime" && chmod 700 "$out/runtime"
Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp >"$out/xvfb.display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 50); do [[ -s $out/xvfb.display ]] && break; sleep 0.1; done
display=":$(head -n1 "$out/xvfb.display")"
export DISPLAY=$display HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$out/runtime GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c 'printf %s demo-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$0"' "$app" \
  >"$out/app.log" 2>&1 &
pids+=($!)

shoot() {
  local name=$1
  import -display "$display" -window root "$out/$name-screen.png" 2>/dev/null || true
  # One picture per mapped top-level window that has a title.
  xwininfo -display "$display" -root -children 2>/dev/null |
    sed -n 's/^ *\(0x[0-9a-f]*\) "\([^"]*\)".*/\1 \2/p' | while read -r id title; do
      if xwininfo -display "$display" -id "$id" 2>/dev/null | grep -q 'IsViewable'; then
        slug=$(printf %s "$title" | tr -c 'A-Za-z0-9' '-' | tr -s '-' | sed 's/-$//')
        import -display "$display" -window "$id" "$out/$name-$slug-$id.png" 2>/dev/null || true
      fi
    done
}

sleep 4
shoot startup
sleep 6
shoot later
echo "demo: screenshots in $out:"
ls -1 "$out"/*.png 2>/dev/null || echo "demo: no screenshots were taken (see $out/app.log)"
