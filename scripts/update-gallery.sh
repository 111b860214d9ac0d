#!/usr/bin/env bash
# Refreshes the README's gallery: takes the guided tour through the dev build (under Xvfb,
# against the local service stand-in) and copies the stops the README shows into docs/, each
# made small enough to keep in the repository (at most 150 KB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tour=$root/build/gallery-tour
# The stand-in listens on a fixed port; the lock keeps the tour clear of end-to-end runs.
flock /tmp/qb-e2e.lock env QB_APP="$root/build/dev/quenbrastile" /usr/bin/python3 scripts/demo_tour.py --out "$tour"

limit=$((150 * 1024))
mkdir -p docs
for stop in overview match champions vorlith companion party settings about update; do
  source_png=$(ls "$tour"/[0-9][0-9]-"$stop".png)
  target=docs/$stop.png
  # Halve the workspace pictures (the small windows stay sharp at 80 %); shrink further and
  # reduce the palette only when a picture is still above the limit.
  for geometry in 50% 44% 38%; do
    [[ $stop == about || $stop == update ]] && geometry=80%
    convert "$source_png" -resize "$geometry" -strip -define png:compression-level=9 "$target"
    (($(stat -c %s "$target") <= limit)) && break
    convert "$source_png" -resize "$geometry" -strip -colors 128 -define png:compression-level=9 "$target"
    (($(stat -c %s "$target") <= limit)) && break
  done
  echo "gallery: $target $(identify -format '%wx%h' "$target") $(($(stat -c %s "$target") / 1024)) KB"
done
