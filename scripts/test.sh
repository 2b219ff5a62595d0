#!/usr/bin/env bash
# Sets up, builds and runs every test: the Linux suites, then the Windows suites under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/setup.sh

CACHE_DIR="${KLIPSOR_CACHE:-$HOME/.cache/klipsor}"
JOBS=$(nproc)
export CCACHE_DIR="$CACHE_DIR/ccache"

echo "== Linux build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$JOBS"
echo "== Linux tests"
(cd build && ctest --output-on-failure -j "$JOBS")

echo "== Windows build"
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build build-windows -j "$JOBS"
echo "== Windows tests under Wine"
source scripts/wine_env.sh
(cd build-windows && ctest --output-on-failure -j "$JOBS")
