#!/usr/bin/env python3
"""Summarises one CTest run for scripts/test.sh: the failed tests first (each with its GoogleTest
failure messages and the end of its output), then one line per suite. A suite is a test program (every case GoogleTest discovered in it),
the fuzz targets, the sanitized runs, or else the test itself.

    test_summary.py BUILD_DIR JUNIT_XML

Exit status: 0 when every registered test ran and passed (or was skipped by its own rule), 1 otherwise."""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

TAIL_LINES = 15
FAILURE_LINES = 40
FAILURE_START = re.compile(r":\d+: Failure$")
SHOWN_FAILURES = 10
GROUPED_LABELS = {"fuzz", "sanitize"}
NOT_RUN = ("not run", 0.0, "")


def suites_by_test(build_dir):
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    suites = {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command") or []
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if any(arg.startswith("--gtest_filter=") for arg in command):
            suites[test["name"]] = os.path.basename(command[0])
        elif set(properties.get("LABELS", [])) & GROUPED_LABELS:
            suites[test["name"]] = sorted(set(properties["LABELS"]) & GROUPED_LABELS)[0]
        else:
            suites[test["name"]] = test["name"]
    return suites


def outcomes(junit_path):
    results = {}
    if not os.path.exists(junit_path):
        return results
    for case in ElementTree.parse(junit_path).getroot().iter("testcase"):
        status = case.get("status", "")
        if status == "fail" or case.find("failure") is not None:
            outcome = "failed"
        elif status == "run":
            outcome = "passed"
        else:
            outcome = "skipped"
        output = case.findtext("system-out") or ""
        results[case.get("name")] = (outcome, float(case.get("time") or 0), output)
    return results


def failure_messages(output):
    """The lines of every GoogleTest failure message: from "file:line: Failure" to the next [ marker."""
    lines, inside = [], False
    for line in output.splitlines():
        if FAILURE_START.search(line):
            inside = True
        elif line.startswith("["):
            inside = False
        if inside:
            lines.append(line)
    return lines


def seconds_text(seconds):
    if seconds < 60:
        return f"{seconds:.1f} s"
    return f"{int(seconds // 60)} min {int(seconds % 60)} s"


def main():
    build_dir, junit_path = sys.argv[1], sys.argv[2]
    suites = suites_by_test(build_dir)
    results = outcomes(junit_path)

    failed = [name for name in suites if results.get(name, NOT_RUN)[0] in ("failed", "not run")]
    for name in failed[:SHOWN_FAILURES]:
        outcome, seconds, output = results.get(name, NOT_RUN)
        print(f"FAILED {name} ({suites[name]}, {outcome}, {seconds_text(seconds)})")
        messages = failure_messages(output)
        for line in messages[:FAILURE_LINES]:
            print(f"    {line}")
        if messages:
            print("    ...")
        for line in output.rstrip("\n").splitlines()[-TAIL_LINES:]:
            print(f"    {line}")
    if len(failed) > SHOWN_FAILURES:
        print(f"... and {len(failed) - SHOWN_FAILURES} more failed or not run")

    totals = {}
    for name, suite in suites.items():
        outcome, seconds, _ = results.get(name, NOT_RUN)
        counts = totals.setdefault(suite, {"passed": 0, "failed": 0, "skipped": 0, "not run": 0, "time": 0.0})
        counts[outcome] += 1
        counts["time"] += seconds
    width = max((len(suite) for suite in totals), default=0)
    for suite, counts in totals.items():
        parts = [f"{counts[k]} {k}" for k in ("passed", "failed", "not run", "skipped") if counts[k]]
        print(f"  {suite:<{width}}  {', '.join(parts):<24} {seconds_text(counts['time'])}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
