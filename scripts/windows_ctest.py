#!/usr/bin/env python3
"""Runs the Windows test suites under Wine with ctest, in the build folder given.

Now and then Wine keeps a test's process from ending after the test has passed: the test prints
GoogleTest's closing "[  PASSED  ]" line and then runs into its time-out. Such a test, and only
such a test, is run once more, and the rerun is printed. Any other failure (a failed assertion,
a crash, a time-out before the last line) fails the stage at once.

Tests that define Wine drives (through Wine's mount manager) change the volumes every other
program of the prefix sees while they run; they run afterwards, one at a time, with nothing
beside them.

Wine's winebrowser.exe, which the program's browser mode starts through the shell, now and then
never ends after it has handed the address on; it holds the test's output open, so the test
cannot end before its time-out. Any winebrowser.exe older than a minute is ended, and that is
printed.

Usage: windows_ctest.py BUILD_DIR JOBS
"""
import os
import re
import signal
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

PASSED_LINE = "[  PASSED  ]"
ALONE = r"^RecycleBin\."


BROWSER_HELPER = "winebrowser.exe"
BROWSER_HELPER_LIFE = 60  # seconds


def end_hung_browser_helpers(stop):
    """Until `stop` is set, ends every winebrowser.exe that has run for more than a minute."""
    while not stop.wait(5):
        listing = subprocess.run(["ps", "-eo", "pid=,etimes=,args="], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and BROWSER_HELPER in fields[2] and int(fields[1]) > BROWSER_HELPER_LIFE:
                print("== %s (pid %s) still runs after %s s: ended" % (BROWSER_HELPER, fields[0], fields[1]), flush=True)
                try:
                    os.kill(int(fields[0]), signal.SIGKILL)
                except OSError:
                    pass


def run_ctest(build, args, junit):
    """Runs ctest; returns its console text and the outcome of each test by name."""
    cmd = ["ctest", "--output-on-failure", "--output-junit", str(junit)] + args
    proc = subprocess.Popen(cmd, cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    for line in proc.stdout:  # shown as it comes, kept for the reading below
        sys.stdout.write(line)
        sys.stdout.flush()
        lines.append(line)
    proc.wait()
    console = "".join(lines)
    numbers = {m.group(2): m.group(1) for m in re.finditer(r"Test\s+#(\d+): (.+?) \.+\s*\S", console)}
    timed_out = set(re.findall(r"Test\s+#\d+: (.+?) \.+\s*\*\*\*Timeout", console))
    outcomes = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        out = case.findtext("system-out") or ""
        name = case.get("name")
        passed = PASSED_LINE in out and "[  FAILED  ]" not in out
        outcomes[name] = (case.get("status"), name in timed_out, passed, numbers.get(name))
    return proc.returncode, outcomes


def run_group(build, junit, args):
    """One ctest run over a group of tests, with the rerun rule above; returns 0 when it passed."""
    code, outcomes = run_ctest(build, args, junit)
    if not outcomes:
        return 0 if code == 0 else 1
    failed = {n: o for n, o in outcomes.items() if o[0] == "fail"}
    if code != 0 and not failed:
        print("ctest failed without a failed test (code %d)" % code)
        return 1
    hung = [n for n, (_, timeout, passed, number) in failed.items() if timeout and passed and number]
    others = sorted(set(failed) - set(hung))
    if others:
        print("Failed (no rerun): " + ", ".join(others))
        return 1
    for name in hung:
        print("== Rerun: %s passed its assertions, but its process did not end before the time-out" % name)
        number = failed[name][3]
        rerun_code, rerun = run_ctest(build, ["-I", "%s,%s" % (number, number)], junit)
        if rerun_code != 0 or rerun.get(name, ("fail",))[0] != "run":
            print("Failed again: " + name)
            return 1
    return 0


def run_groups(build, jobs):
    junit = (build / "windows_ctest.xml").resolve()
    if run_group(build, junit, ["-j", jobs, "-E", ALONE]):
        return 1
    print("== Tests that define Wine drives, one at a time")
    return run_group(build, junit, ["-j", "1", "-R", ALONE, "--no-tests=ignore"])


def main():
    stop = threading.Event()
    watcher = threading.Thread(target=end_hung_browser_helpers, args=(stop,), daemon=True)
    watcher.start()
    try:
        return run_groups(Path(sys.argv[1]), sys.argv[2])
    finally:
        stop.set()
        watcher.join()


if __name__ == "__main__":
    sys.exit(main())
