#!/usr/bin/env python3
"""check_exit_codes.py CTEST BUILD_DIR: fails when a fuzz test could pass a
finding off as a skipped run. libFuzzer exits with 77 on a crash, a leak or a
broken invariant unless told otherwise, and 77 is also the code the
namespace-bound targets give CTest for "skipped": each fuzz test must name an
error exit code of its own that differs from its skip code."""
import json
import subprocess
import sys

ctest, build = sys.argv[1], sys.argv[2]
shown = subprocess.run([ctest, "--show-only=json-v1", "-L", "^fuzz$"], cwd=build, check=True,
                       capture_output=True, text=True).stdout
faults = []
tests = json.loads(shown).get("tests", [])
for test in tests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    skip = props.get("SKIP_RETURN_CODE")
    codes = [a.split("=", 1)[1] for a in test.get("command", []) if a.startswith("-error_exitcode=")]
    if not codes:
        faults.append("%s: no -error_exitcode: a finding exits with libFuzzer's 77" % test["name"])
    elif int(codes[-1]) in (0, 77) or (skip is not None and int(codes[-1]) == int(skip)):
        faults.append("%s: -error_exitcode=%s passes as success or as skipped (skip code %s)"
                      % (test["name"], codes[-1], skip))
if not tests:
    faults.append("no test labelled fuzz")
for fault in faults:
    print(fault, file=sys.stderr)
print("%d fuzz tests checked, %d faults" % (len(tests), len(faults)))
sys.exit(1 if faults else 0)
