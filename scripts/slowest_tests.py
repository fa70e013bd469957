#!/usr/bin/env python3
"""Prints the slowest tests of a JUnit XML report, slowest first:

    scripts/slowest_tests.py build/py/ctest-junit.xml [COUNT]

ctest has no flag that lists its slowest tests the way pytest's
--durations does; `make test` has ctest write a JUnit report and prints
its top COUNT (20 by default) with this. A missing or unreadable report
prints a note and exits 0: the test run's own status is what counts."""
import sys
import xml.etree.ElementTree as ET


def slowest(path, count):
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            continue
        cases.append((seconds, case.get("name", "?"), case.get("status", "")))
    cases.sort(key=lambda c: (-c[0], c[1]))
    return cases[:count]


def main(argv):
    path = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 20
    try:
        cases = slowest(path, count)
    except (OSError, ET.ParseError) as error:
        print(f"slowest tests: no report read from {path} ({error})")
        return 0
    print(f"==== slowest {len(cases)} ctest durations ====")
    for seconds, name, status in cases:
        print(f"{seconds:9.2f}s  {name}{'  (' + status + ')' if status and status != 'run' else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
