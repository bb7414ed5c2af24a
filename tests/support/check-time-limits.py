#!/usr/bin/env python3
"""Fails when a CTest test of the given build folder has no time limit: a hanging test without
one would hold the whole run until CI's own limit.
    check-time-limits.py BUILD_DIR"""
import json
import subprocess
import sys

listing = subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]
unbounded = [test["name"] for test in tests
             if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0
                        for p in test.get("properties", []))]
if not tests:
    sys.exit(f"check-time-limits: no tests listed in {sys.argv[1]}")
if unbounded:
    print(f"check-time-limits: {len(unbounded)} tests in {sys.argv[1]} have no TIMEOUT:", file=sys.stderr)
    for name in unbounded:
        print(f"  {name}", file=sys.stderr)
    sys.exit(1)
print(f"check-time-limits: every one of the {len(tests)} tests in {sys.argv[1]} has a time limit")
