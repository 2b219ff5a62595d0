#!/usr/bin/env bash
# The Windows end-to-end suite: build-windows/klipsor.exe under Wine with the Windows FFmpeg
# programs beside it, driven over HTTP by Node's test runner.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine_env.sh
node --test --test-concurrency=1 tests/windows/
