#!/usr/bin/python3
"""CTest glue of the kernel tier: one guest boot runs a whole suite of scenarios, and each
scenario is then reported as a CTest test of its own.

  kernel_ctest.py boot --kernel DIR --job DIR --suite NAME --timeout S -- BINARY
      boots a guest (guest_run.py) that runs BINARY --gtest_filter=NAME.*; passes when the
      suite ran to its end, whatever its cases found
  kernel_ctest.py case --job DIR --name SUITE.CASE
      passes when that case passed in the job's last boot; prints its failures otherwise
Exit status 77 means skipped (the machine cannot run guests).
"""
import argparse
import json
import os
import subprocess
import sys

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def boot(a, binary):
    os.makedirs(a.job, exist_ok=True)
    results = os.path.join(a.job, "results.json")
    skipped = os.path.join(a.job, "skipped")
    for f in (results, skipped):
        if os.path.exists(f):
            os.unlink(f)
    rc = subprocess.call([
        "/usr/bin/python3", os.path.join(HERE, "guest_run.py"), "--kernel", a.kernel, "--job", a.job,
        "--timeout", str(a.timeout), "--cwd", a.job, "--",
        binary, f"--gtest_filter={a.suite}.*", f"--gtest_output=json:{results}"])
    if rc == SKIP:
        open(skipped, "w").close()
        return SKIP
    if not os.path.exists(results):
        print(f"kernel_ctest: the guest left no results (status {rc}); its logs are in {a.job}")
        return rc or 1
    for suite in json.load(open(results)).get("testsuites", []):
        for case in suite.get("testsuite", []):
            verdict = "failed" if case.get("failures") else case.get("result", "?").lower()
            print(f"kernel_ctest: {suite['name']}.{case['name']}: {verdict} ({case.get('time', '?')})")
    return 0


def case(a):
    if os.path.exists(os.path.join(a.job, "skipped")):
        print("kernel_ctest: skipped: this machine cannot run the guest")
        return SKIP
    results = os.path.join(a.job, "results.json")
    try:
        data = json.load(open(results))
    except (OSError, ValueError) as e:
        print(f"kernel_ctest: no results of the boot ({e}); see {a.job}/output.log and console.log")
        return 1
    suite_name, _, case_name = a.name.partition(".")
    for suite in data.get("testsuites", []):
        if suite["name"] != suite_name:
            continue
        for c in suite.get("testsuite", []):
            if c["name"] != case_name:
                continue
            if c.get("result") == "SKIPPED":
                print(f"kernel_ctest: {a.name} skipped")
                return SKIP
            for f in c.get("failures", []):
                print(f.get("failure", ""))
            if c.get("failures"):
                print(f"kernel_ctest: {a.name} failed; the relay's log is beside {results}")
                return 1
            print(f"kernel_ctest: {a.name} passed in {c.get('time', '?')}")
            return 0
    print(f"kernel_ctest: {a.name} did not run in the boot; see {a.job}/output.log")
    return 1


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    b = sub.add_parser("boot")
    b.add_argument("--kernel", required=True)
    b.add_argument("--job", required=True)
    b.add_argument("--suite", required=True)
    b.add_argument("--timeout", type=int, default=240)
    b.add_argument("binary", nargs=argparse.REMAINDER)
    c = sub.add_parser("case")
    c.add_argument("--job", required=True)
    c.add_argument("--name", required=True)
    a = ap.parse_args()
    if a.what == "boot":
        binary = [x for x in a.binary if x != "--"]
        if len(binary) != 1:
            ap.error("boot needs exactly one test binary")
        return boot(a, binary[0])
    return case(a)


if __name__ == "__main__":
    sys.exit(main())
