#!/usr/bin/env python3
"""Runs the Windows test suites under Wine with ctest, in the build folder given.

Now and then Wine keeps a test's process from ending after the test has passed: the test prints
GoogleTest's closing "[  PASSED  ]" line and then runs into its time-out. Such a test, and only
such a test, is run once more, and the rerun is printed. Any other failure (a failed assertion,
a crash, a time-out before the last line) fails the stage at once.

Usage: windows_ctest.py BUILD_DIR JOBS
"""
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

PASSED_LINE = "[  PASSED  ]"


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


def main():
    build, jobs = Path(sys.argv[1]), sys.argv[2]
    junit = (build / "windows_ctest.xml").resolve()
    code, outcomes = run_ctest(build, ["-j", jobs], junit)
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


if __name__ == "__main__":
    sys.exit(main())
