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
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLIPSOR_TESTS=ON >/dev/null
cmake --build build -j "$JOBS"
echo "== Linux tests"
(cd build && ctest --output-on-failure -j "$JOBS")
echo "== Folder dialog C# type (mcs)"
build/tests/kl_picker_script | bash scripts/check_picker_csharp.sh
echo "== Window tests (Xvfb)"
bash tests/window/run.sh
echo "== Page tests (chromium)"
bash tests/page/run.sh

echo "== ThreadSanitizer: job state, processes, server"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLIPSOR_SANITIZE=thread >/dev/null
cmake --build build-tsan --target os_tests core_tests server_tests -j "$JOBS" >build-tsan/build.log 2>&1 || { tail -50 build-tsan/build.log; exit 1; }
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/tests/core_tests --gtest_filter='JobState*' --gtest_brief=1
build-tsan/tests/os_tests --gtest_filter='*ProcessTest*' --gtest_brief=1
build-tsan/tests/server_tests --gtest_brief=1
unset TSAN_OPTIONS

echo "== Fuzzing the MP4 box reader (60 s)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKLIPSOR_FUZZ=ON -DKLIPSOR_TESTS=OFF >/dev/null
cmake --build build-fuzz --target mp4_fuzz -j "$JOBS"
mkdir -p build-fuzz/corpus
build-fuzz/mp4_fuzz -max_total_time=60 -max_len=4096 -print_final_stats=1 build-fuzz/corpus tests/fuzz/seeds \
  2>build-fuzz/fuzz.log || { tail -40 build-fuzz/fuzz.log; exit 1; }
grep -E '^stat::number_of_executed_units' build-fuzz/fuzz.log || true

echo "== Fuzzing the request path (60 s)"
cmake --build build-fuzz --target request_fuzz -j "$JOBS"
mkdir -p build-fuzz/request_corpus
build-fuzz/request_fuzz -max_total_time=60 -max_len=8192 -print_final_stats=1 build-fuzz/request_corpus \
  tests/fuzz/request_seeds 2>build-fuzz/request_fuzz.log || { tail -40 build-fuzz/request_fuzz.log; exit 1; }
grep -E '^stat::number_of_executed_units' build-fuzz/request_fuzz.log || true

echo "== Windows build"
source scripts/wine_env.sh
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
      -DKLIPSOR_FFMPEG_EXE="$KL_WIN_FFMPEG" -DKLIPSOR_FFPROBE_EXE="$KL_WIN_FFPROBE" >/dev/null
cmake --build build-windows -j "$JOBS"
echo "== Windows package"
rm -f build-windows/Klipsor-*-win64.zip
cmake --build build-windows --target package >/dev/null
bash scripts/check_package.sh build-windows/Klipsor-*-win64.zip
echo "== Windows end to end under Wine"
bash tests/windows/run.sh
echo "== Windows: the session's end during an encode (Wine on Xvfb)"
bash tests/windows/session_end.sh
echo "== Windows tests under Wine"
# The session-end stage ended the prefix's session: one server again for the whole suite.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
# Now and then Wine keeps a test's process from ending after the test has passed (seen twice in
# some hundreds of runs, never again on a rerun): only such a test runs once more; any other
# failure fails the stage.
# One Wine server carries every program of the prefix: more than a few test programs at once only
# make it the bottleneck of every timing in them.
python3 scripts/windows_ctest.py build-windows "$(( JOBS < 4 ? JOBS : 4 ))"
echo "== Windows: a nearly full drive under Wine"
bash tests/windows/full_drive.sh
