#!/usr/bin/env bash
# The desktop window for real: build/klipsor on a virtual X display (Xvfb) with openbox as the
# window manager. Four runs: the window itself (title, size, page loaded, screenshot, closed by
# the window manager with status 0); the page's bridge to the folder dialog (cancel, then a choice);
# folders and files dragged onto the window from another one; and closing the window during a job
# (the page asks first; declined the job runs on; accepted the encoder is stopped, the work
# directory removed and the original kept).
set -uo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
PROGRAM="$ROOT/build/klipsor"
SHOTS="$ROOT/build/window-shots"
mkdir -p "$SHOTS"

T=$(mktemp -d "${TMPDIR:-/tmp}/klipsor-window.XXXXXX")
FAILED=0
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILED=1; }
ok() { echo "ok: $*"; }
# wait_for <seconds> <command...>: polls every 0.2 s until the command succeeds.
wait_for() {
  local limit=$(( $1 * 5 )); shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

[ -x "$PROGRAM" ] && [ -f "$ROOT/build/klipsor-window.so" ] \
  || { echo "FAIL: build/klipsor or its window module build/klipsor-window.so is missing (build it first)"; exit 1; }

# Xvfb picks a free display number itself and writes it to descriptor 3 once it accepts
# connections, so no other run can take the number in between. -noreset: without it the server
# resets whenever its last client disconnects (the readiness check, a closed window), and a
# client connecting during the reset fails, which on a loaded machine took openbox down.
unset DISPLAY
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$T/xvfb.display" >"$T/xvfb.log" 2>&1 &
PIDS+=($!)
if wait_for 30 grep -qx '[0-9][0-9]*' "$T/xvfb.display"; then export DISPLAY=":$(head -1 "$T/xvfb.display")"; fi
[ -n "${DISPLAY:-}" ] && wait_for 10 xdpyinfo || { echo "FAIL: no Xvfb display could be started"; cat "$T/xvfb.log"; exit 1; }
openbox >"$T/openbox.log" 2>&1 &
PIDS+=($!)
wait_for 10 wmctrl -m || { echo "FAIL: openbox did not start"; cat "$T/openbox.log"; exit 1; }
unset WAYLAND_DISPLAY

# start_program <name> <program>: runs it in window mode with its own log and data folder.
# Sets APP_PID, APP_LOG, APP_TMP and, once the server has logged its address, PORT.
start_program() {
  local name=$1 program=$2
  APP_LOG="$T/$name.log"; APP_TMP="$T/$name-tmp"; mkdir -p "$APP_TMP"
  # A UTF-8 locale, as on a desktop: the window manager then also gets the title in WM_NAME.
  # GSETTINGS_BACKEND: the folder dialog saves its settings in memory, not through a session bus.
  env LANG=C.UTF-8 GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory \
      KL_PORT=0 KL_LOG="$APP_LOG" TMPDIR="$APP_TMP" \
      "$program" >"$T/$name.out" 2>&1 &
  APP_PID=$!
  PIDS+=("$APP_PID")
  PORT=""
  if wait_for 30 grep -q "сервер запущен на" "$APP_LOG"; then
    PORT=$(sed -n 's|.*сервер запущен на http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$APP_LOG" | head -1)
  fi
}
# The main window: the top-level titled "Клипсор" (during a job "42 % — Клипсор", the page's title).
main_window() { xdotool search --onlyvisible --name '^([0-9]+ % — )?Клипсор$' 2>/dev/null | head -1; }
# close_and_wait <seconds>: closes the window as the window manager's close button does, then
# waits for the process. Sets APP_RC (124 when it did not end in time).
close_and_wait() {
  wmctrl -c 'Клипсор'
  APP_RC=124
  for ((i = 0; i < $1 * 5; i++)); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then wait "$APP_PID"; APP_RC=$?; return; fi
    sleep 0.2
  done
  kill -9 "$APP_PID" 2>/dev/null
}
show_output() { echo "--- log"; cat "$APP_LOG" 2>/dev/null; echo "--- output"; tail -30 "$T/$1.out"; }

# ---------------------------------------------------------------------------------------------
echo "== window: title, size, page, screenshot, close"
start_program window "$PROGRAM"
[ -n "$PORT" ] && ok "server started on port $PORT" || fail "the server did not start"
if wait_for 60 main_window; then
  win=$(main_window)
  ok "a window titled Клипсор appeared"
  geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
  [ "$geometry" = "760x780" ] && ok "its size is 760x780" || fail "its size is $geometry, not 760x780"
  hints=$(xprop -id "$win" WM_NORMAL_HINTS)
  grep -q "minimum size: 680 by 620" <<<"$hints" && ok "its minimum size is 680x620" || fail "minimum size: $hints"
else
  fail "no window titled Клипсор appeared"
fi
wait_for 60 grep -q "] GET /$" "$APP_LOG" && ok "the page was loaded (GET /)" || fail "the page was not requested"
grep -q "не загрузился" "$APP_LOG" && fail "the browser-mode line was logged in window mode"
# The page has drawn once its logo has been fetched; give the renderer a moment to paint.
wait_for 30 grep -q "] GET /logo.png" "$APP_LOG"
sleep 1
import -window root "$SHOTS/window.png" && ok "screenshot saved: build/window-shots/window.png" || fail "no screenshot"
close_and_wait 30
[ "$APP_RC" = 0 ] && ok "closing the window ended the process with status 0" || { fail "exit status $APP_RC after close"; show_output window; }

# ---------------------------------------------------------------------------------------------
echo "== window: the page's bridge to the folder dialog"
# A copy of the program and its window module with a page of its own that calls the bridge twice
# and reports each answer by requesting a path that the server logs.
BIN="$T/bin"; mkdir -p "$BIN/assets"
cp "$PROGRAM" "$ROOT/build/klipsor-window.so" "$BIN/"; cp "$ROOT/build/assets/logo.png" "$BIN/assets/"
PICK_DIR="$T/Моя папка it's"; mkdir -p "$PICK_DIR"
cat >"$BIN/assets/klipsor_ui.html" <<EOF
<!DOCTYPE html><meta charset="utf-8"><title>Клипсор</title><body style="color:#ddd">bridge test
<script>
const want = "$PICK_DIR";
const report = (n, r) => fetch("/bridge-" + n + "-" + encodeURIComponent(JSON.stringify(r)));
(async () => {
  if (!window.KlipsorBridge) { await fetch("/bridge-missing"); return; }
  const a = await window.KlipsorBridge.pick_folder(want);
  await report(1, a.path === "" ? "ok" : a);
  const b = await window.KlipsorBridge.pick_folder(want);
  await report(2, b.path === want ? "ok" : b);
})();
</script>
EOF
dialog() { xdotool search --onlyvisible --name '^Выберите папку$' 2>/dev/null | head -1; }
start_program bridge "$BIN/klipsor"
if wait_for 60 dialog; then
  ok "the bridge opened the folder dialog"
  xdotool windowactivate --sync "$(dialog)" key Escape
  wait_for 30 grep -q 'GET /bridge-1-' "$APP_LOG"
  grep -q 'GET /bridge-1-%22ok%22' "$APP_LOG" && ok "a cancelled dialog answers {\"path\": \"\"}" \
    || fail "cancel answered: $(grep -o 'GET /bridge-1-.*' "$APP_LOG")"
  if wait_for 30 dialog; then
    d=$(dialog)
    import -window root "$SHOTS/folder-dialog.png"
    # The dialog's accept button sits in its bottom right corner, left of nothing: click it, as
    # a user would, with nothing selected, which chooses the folder the dialog shows.
    eval "$(xdotool getwindowgeometry --shell "$d")"
    xdotool mousemove --window "$d" $((WIDTH - 45)) $((HEIGHT - 22)) click 1
    wait_for 30 grep -q 'GET /bridge-2-' "$APP_LOG"
    grep -q 'GET /bridge-2-%22ok%22' "$APP_LOG" && ok "the dialog opened at the page's folder and answered it" \
      || fail "choice answered: $(grep -o 'GET /bridge-2-.*' "$APP_LOG")"
  else
    fail "the second dialog did not open"
  fi
else
  fail "no folder dialog appeared"; grep -q "bridge-missing" "$APP_LOG" && echo "   (window.KlipsorBridge is missing)"
fi
close_and_wait 30
[ "$APP_RC" = 0 ] || { fail "exit status $APP_RC after close"; show_output bridge; }

# ---------------------------------------------------------------------------------------------
echo "== window: folders dropped onto it"
# The same copy with a page that reports the two page calls; the drags come from a GTK window
# of the test's own, moved by the pointer as a user would.
DROP_DIR="$T/Видео с дачи it's"; mkdir -p "$DROP_DIR"; echo x >"$T/notes.txt"
cat >"$BIN/assets/klipsor_ui.html" <<EOF
<!DOCTYPE html><meta charset="utf-8"><title>Клипсор</title><body style="color:#ddd">drop test
<script>
const want = "$DROP_DIR";
window.KlipsorUseFolder = (p) => fetch("/drop-folder-" + (p === want ? "ok" : encodeURIComponent(p)));
window.KlipsorDropError = () => fetch("/drop-error");
</script>
EOF
source_window() { xdotool search --onlyvisible --name '^kl-drag-source$' 2>/dev/null | head -1; }
# drag <paths...>: from the drag source's middle to the middle of the main window.
drag() {
  /usr/bin/python3 "$ROOT/tests/window/drag_source.py" "$@" >>"$T/drag.out" 2>&1 &
  local drag_pid=$!
  PIDS+=("$drag_pid")
  wait_for 30 source_window || { fail "the drag source did not appear: $(cat "$T/drag.out")"; return; }
  eval "$(xdotool getwindowgeometry --shell "$(source_window)")"; local sx=$((X + WIDTH / 2)) sy=$((Y + HEIGHT / 2))
  eval "$(xdotool getwindowgeometry --shell "$(main_window)")"; local tx=$((X + WIDTH / 2)) ty=$((Y + HEIGHT / 2))
  xdotool mousemove "$sx" "$sy" sleep 0.2 mousedown 1
  for i in 1 2 3 4 5; do xdotool mousemove $((sx + i * 8)) $((sy + i * 8)) sleep 0.1; done
  xdotool mousemove "$tx" "$ty" sleep 0.3 mousemove $((tx + 5)) $((ty + 5)) sleep 0.3 mouseup 1
  for ((i = 0; i < 50; i++)); do kill -0 "$drag_pid" 2>/dev/null || break; sleep 0.2; done
}
start_program drop "$BIN/klipsor"
if wait_for 60 main_window && wait_for 30 grep -q "] GET /$" "$APP_LOG"; then
  drag "$T/notes.txt" "$DROP_DIR" "$T"
  if wait_for 30 grep -q 'GET /drop-' "$APP_LOG"; then
    grep -q 'GET /drop-folder-ok' "$APP_LOG" && ok "a file and two folders dropped: the first folder reached the page" \
      || fail "the page got: $(grep -o 'GET /drop-.*' "$APP_LOG")"
    [ "$(grep -c 'Папка получена перетаскиванием: ' "$APP_LOG")" = 1 ] \
      && grep -q "] Папка получена перетаскиванием: $DROP_DIR\$" "$APP_LOG" \
      && ok "one log line names the folder" || fail "log lines: $(grep 'перетаскиванием' "$APP_LOG")"
  else
    fail "the drop reached neither page call"
  fi
  drag "$T/notes.txt"
  wait_for 30 grep -q 'GET /drop-error' "$APP_LOG" && ok "a file alone: KlipsorDropError, and the page is still loaded" \
    || fail "a dropped file did not call KlipsorDropError"
  [ "$(grep -c 'Папка получена перетаскиванием: ' "$APP_LOG")" = 1 ] || fail "a dropped file was logged"
else
  fail "no window with its page for the drop run"
fi
close_and_wait 30
[ "$APP_RC" = 0 ] || { fail "exit status $APP_RC after close"; show_output drop; }

# ---------------------------------------------------------------------------------------------
echo "== window: closing it during a job"
JOB="$T/job"; mkdir -p "$JOB"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 -t 6 \
       -c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p "$JOB/clip.mp4"
clip_size=$(stat -c %s "$JOB/clip.mp4")
start_program job "$PROGRAM"
wait_for 60 main_window || fail "no window for the job run"
WORK="$APP_TMP/klipsor-windows-dev/work"
curl -s -m 10 -X POST "http://127.0.0.1:$PORT/start" -H 'Content-Type: application/json' \
     -d "{\"dir\": \"$JOB\", \"threshold\": 1, \"bitrate\": 1, \"preset\": \"veryslow\", \"mode\": \"orig\"}" >"$T/start.json"
grep -q '"ok": true' "$T/start.json" && ok "the job started" || fail "start answered: $(cat "$T/start.json")"
encoding() { curl -s -m 5 "http://127.0.0.1:$PORT/progress" | grep -q '"phase": "сжатие"'; }
if wait_for 60 encoding && wait_for 30 pgrep -f "$WORK"; then
  ok "the encoder runs"
else
  fail "the job did not reach its encoding phase: $(curl -s -m 5 "http://127.0.0.1:$PORT/progress")"
fi
# Closing asks first, through the page, as its «Выйти» does: the page's title then carries the
# question. Declined (Enter on the focused «Не выходить»), the window stays and the job runs on.
question() { xdotool search --onlyvisible --name '^Выйти из программы\? — Клипсор$' 2>/dev/null | head -1; }
# The page's script runs once the title carries the job's share; a page not yet loaded cannot ask.
page_follows() { xdotool search --onlyvisible --name '^[0-9]+ % — Клипсор$' 2>/dev/null | grep -q .; }
wait_for 60 page_follows || fail "the page did not show the job in the window's title"
wmctrl -c 'Клипсор'
if wait_for 30 question; then
  ok "closing the window during the job asks first"
  import -window root "$SHOTS/close-question.png"
  xdotool windowactivate --sync "$(question)" key Return
  wait_for 30 main_window && [ -z "$(question)" ] && ok "declined, the window stays" || fail "the question did not go"
  kill -0 "$APP_PID" 2>/dev/null && encoding && ok "declined, the job runs on" || fail "the job did not survive the declined close"
  # Asked again and accepted (Tab to «Выйти», Enter): the window closes and the process ends.
  wmctrl -c 'Клипсор'
  if wait_for 30 question; then
    xdotool windowactivate --sync "$(question)" key Tab key Return
  else
    fail "the second close did not ask"
  fi
  APP_RC=124
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then wait "$APP_PID"; APP_RC=$?; break; fi
    sleep 0.2
  done
  [ "$APP_RC" = 124 ] && kill -9 "$APP_PID" 2>/dev/null
else
  fail "closing the window during the job did not ask"; cat "$T/job.out"
  close_and_wait 60
fi
[ "$APP_RC" = 0 ] && ok "closing the window during the job ended the process with status 0" \
  || { fail "exit status $APP_RC after close during the job"; show_output job; }
# The encoder was told to end (SIGTERM) before the process ended; on a loaded machine it may
# still be finishing its last frames for a moment after that.
no_encoder() { ! pgrep -f "$WORK"; }
if ! wait_for 30 no_encoder; then
  fail "an encoder is still running"; for pid in $(pgrep -f "$WORK"); do kill -9 "$pid"; done
else
  ok "no encoder is left"
fi
left=$(find "$WORK" -mindepth 1 -maxdepth 1 2>/dev/null)
[ -z "$left" ] && ok "the work directory is gone" || fail "left in the work folder: $left"
[ "$(stat -c %s "$JOB/clip.mp4" 2>/dev/null)" = "$clip_size" ] && [ ! -e "$JOB/_ORIG" ] \
  && ok "the original is untouched" || fail "the original was changed: $(ls -la "$JOB")"

echo
if [ "$FAILED" = 0 ]; then echo "PASS: window tests"; else echo "FAIL: window tests"; exit 1; fi
