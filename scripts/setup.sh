#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine: compilers, libraries, FFmpeg,
# the mingw-w64 cross compiler, Wine, the window and browser test tools, mono's C# compiler (the
# folder dialog check), and the npm packages
# (Windows FFmpeg programs, playwright-core). Idempotent, and quiet when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  ffmpeg
  g++-mingw-w64-x86-64-posix
  wine wine64
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb openbox wmctrl xdotool x11-utils imagemagick curl python3-gi gir1.2-gtk-3.0
  chromium
  hyperfine wrk procps unzip
  util-linux  # setpriv and unshare: the tests that run the program or a client as another user
  mono-mcs
)
# Node.js may come from another repository with npm built in; Debian's npm only when it is missing.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages live in a cache folder outside the source tree.
CACHE_DIR="${KLIPSOR_CACHE:-$HOME/.cache/klipsor}"
NPM_DIR="$CACHE_DIR/npm"
mkdir -p "$NPM_DIR"
if [ ! -f "$NPM_DIR/node_modules/@ffmpeg-installer/win32-x64/ffmpeg.exe" ] \
   || [ ! -f "$NPM_DIR/node_modules/@ffprobe-installer/win32-x64/ffprobe.exe" ]; then
  echo "setup: installing the Windows FFmpeg programs"
  [ -f "$NPM_DIR/package.json" ] || echo '{"name":"klipsor-cache","private":true}' > "$NPM_DIR/package.json"
  (cd "$NPM_DIR" && npm install --silent --no-audit --no-fund --os=win32 --cpu=x64 --force \
      @ffmpeg-installer/win32-x64 @ffprobe-installer/win32-x64 >/dev/null)
fi
# playwright-core drives Debian's chromium in the page tests; npm ci installs the version of their
# lock file into tests/page/node_modules whenever that lock file is newer than the installed tree.
if [ ! -f tests/page/node_modules/.package-lock.json ] \
   || [ tests/page/package-lock.json -nt tests/page/node_modules/.package-lock.json ]; then
  echo "setup: installing the page test packages"
  (cd tests/page && npm ci --silent --no-audit --no-fund >/dev/null)
fi
