#!/usr/bin/env bash
# The end of the Windows session during an encode, under Wine on a virtual display (a session end
# reaches only programs with a window, and Wine makes windows only on a display): after
# `wineboot --end-session` the program has run its shutdown routine: exit status 0, its line in the
# log, the encoder ended, the work directory removed and the original in place.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
if [ -z "${DISPLAY:-}" ]; then exec xvfb-run -a bash "$0" "$@"; fi
source scripts/wine_env.sh
# A session of the prefix that an earlier suite started without a display (Wine makes no windows
# there, so no session end could reach the program) is ended: this one starts on the virtual display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
BUILD="${KLIPSOR_WIN_BUILD:-$ROOT/build-windows}"
TMP=$(mktemp -d /tmp/kl_session_end_XXXXXX)
APP="$TMP/Мои программы/Клипсор"
program=""
passed=""
cleanup() {
  if [ -z "$passed" ]; then
    echo "session end: FAILED (the program did not end by its shutdown routine)"
    [ -f "$TMP/server.log" ] && cat "$TMP/server.log"
  fi
  [ -n "$program" ] && kill -9 "$program" 2>/dev/null || true
  # Its desktop belongs to the virtual display, which ends with this script.
  wineserver -k 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
fail() { echo "session end: $*"; exit 1; }

mkdir -p "$APP/assets" "$TMP/job"
cp "$BUILD/klipsor.exe" "$APP/"
cp "$BUILD"/assets/* "$APP/assets/"
cp "$KL_WIN_FFMPEG" "$APP/ffmpeg.exe"
cp "$KL_WIN_FFPROBE" "$APP/ffprobe.exe"
# 12 s of video that the slowest preset takes long enough over to be caught encoding.
ffmpeg -y -hide_banner -loglevel error -f lavfi -i testsrc2=s=640x360:d=12:r=25 -f lavfi -i sine=d=12 -shortest \
  -c:v libx264 -preset ultrafast -crf 12 -c:a aac "$TMP/job/Клип.mp4"
cp "$TMP/job/Клип.mp4" "$TMP/pristine.mp4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
work_base="$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')")/Клипсор/work"
work_dirs() { { find "$work_base" -maxdepth 1 -name 'kl_*' 2>/dev/null || true; } | sort; }
before=$(work_dirs)

env -u FFMPEG_BIN -u FFPROBE_BIN KL_PORT="$port" KL_LOG="$(winepath -w "$TMP/server.log")" \
  wine "$APP/klipsor.exe" >/dev/null 2>&1 &
program=$!
api() { curl -sf --max-time 10 "http://127.0.0.1:$port$1" "${@:2}"; }
for _ in $(seq 600); do api /progress >/dev/null && break; sleep 0.1; done
api /progress >/dev/null || fail "the server never answered"
api /start -H 'Content-Type: application/json' -d "{\"dir\": \"$(winepath -w "$TMP/job" | sed 's/\\/\\\\/g')\",
  \"mode\": \"orig\", \"bitrate\": 1, \"threshold\": 0.5, \"preset\": \"veryslow\"}" >/dev/null
encoding() { api /progress | python3 -c 'import json,sys; s=json.load(sys.stdin); sys.exit(0 if s["phase"]=="сжатие" and s["file_pct"]>0 else 1)'; }
for _ in $(seq 1200); do encoding && break; sleep 0.1; done
encoding || fail "the encode never got under way"
work_dir=$(comm -13 <(echo "$before") <(work_dirs) | head -1)
[ -n "$work_dir" ] || fail "no work directory while encoding"
pgrep -f "ffmpeg.exe.*$(basename "$work_dir")" >/dev/null || fail "no encoder found while encoding"

wineboot --end-session
for _ in $(seq 600); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
kill -0 "$program" 2>/dev/null && fail "the program was still running 60 s after the session's end"
status=0
wait "$program" || status=$?
program=""
[ "$status" = 0 ] || fail "exit status $status after the session's end"
grep -q "сеанс Windows завершается — завершение работы" "$TMP/server.log" || fail "no session-end line in the log"
[ "$(work_dirs)" = "$before" ] || fail "a work directory was left: $(work_dirs)"
if pgrep -f "ffmpeg.exe.*$(basename "$work_dir")" >/dev/null; then fail "the encoder outlived the session"; fi
cmp -s "$TMP/job/Клип.mp4" "$TMP/pristine.mp4" || fail "the original is not intact"
passed=1
echo "session end: the shutdown routine ran (status 0, no work directory, no encoder)"
