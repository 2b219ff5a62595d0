#!/usr/bin/env bash
# The Windows end-to-end suite: build-windows/klipsor.exe under Wine with the Windows FFmpeg
# programs beside it, driven over HTTP by Node's test runner.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine_env.sh
# The first programs of a new prefix take Wine far longer to start than later ones (seen: more than
# the 20 s the program gives a version query, on a loaded machine); start both tools once, so that
# the suite measures the program and not the prefix's first start.
wine "$KL_WIN_FFPROBE" -version >/dev/null 2>&1 || true
wine "$KL_WIN_FFMPEG" -version >/dev/null 2>&1 || true
node --test --test-concurrency=1 tests/windows/
