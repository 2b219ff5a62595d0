# Sourced by the test scripts: a private Wine prefix (KLIPSOR_WINEPREFIX, or one in the cache folder;
# created once, quietly) and the Windows FFmpeg programs from the npm cache for the Windows suites.
CACHE_DIR="${KLIPSOR_CACHE:-$HOME/.cache/klipsor}"
export WINEPREFIX="${KLIPSOR_WINEPREFIX:-$CACHE_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: creating the prefix in $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# One server for the prefix while the suites run, lingering 60 s after its last program: Wine
# otherwise ends it the moment the last program of the prefix ends, so every test's first program
# would start a new one, some just as the old one is going away.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
export KL_WIN_FFMPEG="$CACHE_DIR/npm/node_modules/@ffmpeg-installer/win32-x64/ffmpeg.exe"
export KL_WIN_FFPROBE="$CACHE_DIR/npm/node_modules/@ffprobe-installer/win32-x64/ffprobe.exe"
# The Windows suites find the tools through the settings' own variables, as Windows paths.
export FFMPEG_BIN="$(winepath -w "$KL_WIN_FFMPEG" 2>/dev/null)"
export FFPROBE_BIN="$(winepath -w "$KL_WIN_FFPROBE" 2>/dev/null)"
