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

# The README opens in any Notepad: UTF-8 with a byte-order mark and CR LF line ends.
readme=$(unzip -p "$zip" "$top/README.txt" | od -An -tx1 -N3 | tr -d ' \n')
[ "$readme" = efbbbf ] || { echo "package: README.txt has no UTF-8 byte-order mark"; exit 1; }
unzip -p "$zip" "$top/README.txt" | iconv -f UTF-8 -t UTF-8 >/dev/null || { echo "package: README.txt is not UTF-8"; exit 1; }
if unzip -p "$zip" "$top/README.txt" | grep -q $'[^\r]$'; then echo "package: README.txt has a line without CR LF"; exit 1; fi
echo "package: README.txt is UTF-8 with a byte-order mark"
echo "package: complete ($top)"
