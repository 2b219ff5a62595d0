#!/usr/bin/env bash
# The nearly-full-drive tests of the Windows build under Wine. A Windows program cannot mount
# anything, so this script mounts a small tmpfs, maps a free drive letter of the Wine prefix to it
# and runs those tests one at a time with KL_TEST_SMALL_DRIVE naming the drive. The mount and the
# letter are removed however the run ends. Where a tmpfs cannot be mounted (not root), it says so
# and runs nothing; the same tests then show as skipped in the main Windows run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine_env.sh

MOUNT="$(mktemp -d "${TMPDIR:-/tmp}/kl_small_drive.XXXXXX")"
LINK=""
cleanup() {
  [ -n "$LINK" ] && rm -f "$LINK"
  if mountpoint -q "$MOUNT"; then umount "$MOUNT" || umount -l "$MOUNT"; fi
  rmdir "$MOUNT" 2>/dev/null || true
}
trap cleanup EXIT

if ! mount -t tmpfs -o size=32m,mode=0700 tmpfs "$MOUNT" 2>/dev/null; then
  echo "full drive under Wine: a tmpfs cannot be mounted here (needs root); the tests are skipped"
  exit 0
fi
for letter in k l m n o p q r s t u v w x y; do
  if [ ! -e "$WINEPREFIX/dosdevices/$letter:" ] && [ ! -L "$WINEPREFIX/dosdevices/$letter:" ]; then
    LINK="$WINEPREFIX/dosdevices/$letter:"
    ln -s "$MOUNT" "$LINK"
    break
  fi
done
if [ -z "$LINK" ]; then
  echo "full drive under Wine: no free drive letter in $WINEPREFIX/dosdevices" >&2
  exit 1
fi
DRIVE="$(basename "$LINK" | tr a-z A-Z)\\"
echo "full drive under Wine: $DRIVE is a 32 MiB tmpfs at $MOUNT"
(cd build-windows && KL_TEST_SMALL_DRIVE="$DRIVE" ctest --output-on-failure -j 1 -R '^NearlyFullDrive\.')
