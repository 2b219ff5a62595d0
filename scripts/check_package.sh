#!/usr/bin/env bash
# Lists the Windows package and checks that it holds what a user needs to unzip and run.
set -euo pipefail
zip=$1
listing=$(unzip -Z1 "$zip")
echo "$listing"
top=$(basename "$zip" .zip)
for f in klipsor.exe ffmpeg.exe ffprobe.exe README.txt assets/klipsor_ui.html assets/logo.png; do
  grep -qx "$top/$f" <<<"$listing" || { echo "package: $f is missing"; exit 1; }
done
echo "package: complete ($top)"
