#!/usr/bin/env python3
"""Counts the test cases of one ctest run, for scripts/test.sh.

    python3 scripts/test_counts.py JUNIT [REPORTS_DIR]

prints "PASSED FAILED SKIPPED". JUNIT is the file ctest wrote with --output-junit. REPORTS_DIR
holds the GoogleTest XML reports of the Windows legs (<program>.xml), where one ctest test runs a
whole test program: such a test counts as the cases of its report. Every other ctest test (the
native legs register one per case, and tests that are no GoogleTest program) is one case. A test
that failed without a failing case in its report (a crash after the last case, a time-out, a
missing report) adds one failure, so a failure never counts as nothing.
"""
import os
import sys
import xml.etree.ElementTree as ElementTree


def report_counts(path):
    passed = failed = skipped = 0
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None \
                or case.get("status") == "notrun":
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    reports = argv[2] if len(argv) == 3 else None
    passed = failed = skipped = 0
    for test in ElementTree.parse(argv[1]).getroot().iter("testcase"):
        status = test.get("status")
        report = os.path.join(reports, test.get("name") + ".xml") if reports else None
        if report and os.path.isfile(report):
            p, f, s = report_counts(report)
            if status == "fail" and f == 0:
                f = 1
            passed, failed, skipped = passed + p, failed + f, skipped + s
        elif status == "run":
            passed += 1
        elif status == "disabled" or (status == "notrun" and test.find("skipped") is not None):
            skipped += 1
        else:
            failed += 1
    print(passed, failed, skipped)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
