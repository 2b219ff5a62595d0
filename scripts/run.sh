#!/usr/bin/env bash
# Sets up, builds (Release) and starts Клипсор. Arguments are passed to the program. The build
# puts the window module build/klipsor-window.so beside build/klipsor (when WebKitGTK is there);
# the program loads it only when a display is named, and otherwise runs in browser mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target klipsor
exec build/klipsor "$@"
