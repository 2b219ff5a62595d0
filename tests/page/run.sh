#!/usr/bin/env bash
# Runs the control page tests in Debian's chromium against build/klipsor (or $KLIPSOR_PROGRAM).
set -euo pipefail
cd "$(dirname "$0")"
exec node --test --test-concurrency=1 "$@"
