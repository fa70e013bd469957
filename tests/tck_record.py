"""The recorded outcome of every scenario a TCK runner runs, and the checks
that hold a run to it and to the runner's divergence list.

Each runner keeps one file, tests/tck_recorded/<runner>.txt, with a line per
scenario it runs: "pass", or the failure's short form (see
tck_support.Failure: "rows differ", "raises lower error DoubleBinding
(compile time)", "no error; expected SyntaxError at compile time: ...").
A run must match it line for line, so the passing set is exact and a listed
divergence that starts failing another way is caught. The divergence lists
say why a scenario may fail; this file says how it fails.

After a fix (or a merge that takes entries off a divergence list), write
the files again from a run and review the diff:

    VELKOR_TCK_RECORD=1 .venv/bin/python -m pytest -q tests/test_cypher_tck.py \\
        tests/test_cypher_tck_results.py tests/test_cypher_tck_writes.py tests/test_cypher_expression_tck.py

Recording never edits a divergence list: a listed scenario that passes, or
an unlisted one that fails, still fails its test until the list is mended.
`.venv/bin/python tests/tck_record.py` prints the recorded pass counts per TCK
folder.
"""

import collections
import os
import pathlib
import re
import sys

import pytest

RECORD_ENV = "VELKOR_TCK_RECORD"
RECORDED_DIR = pathlib.Path(__file__).resolve().parent / "tck_recorded"
PASS = "pass"
RECORD_HINT = (f"if the change is intended (a fix), record the outcomes again ({RECORD_ENV}=1, "
               "see tests/tck_record.py) and check the diff of tests/tck_recorded/")
_LINE = re.compile(r"(\S+) (\S+) (\S+): (.*)")


def recording():
    return os.environ.get(RECORD_ENV, "") not in ("", "0")


def outcome_text(problem):
    """The recorded form of an outcome: PASS, or the Failure's short form."""
    return PASS if problem is None else problem.what


def _natural(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def _order(item):
    (feature, number), group = item
    return (_natural(group), _natural(feature), _natural(number))


def record_path(runner):
    return RECORDED_DIR / f"{runner}.txt"


def write_record(runner, test_file, outcomes, groups):
    lines = [
        f"# The outcome of every TCK scenario that {test_file} runs: \"{PASS}\", or how it",
        "# disagrees with the TCK (why it may is in the runner's divergence list).",
        f"# Written by `{RECORD_ENV}=1 .venv/bin/python -m pytest -q tests/{test_file}`; not edited by hand.",
        "# <TCK folder> <feature> <scenario>: <outcome>",
    ]
    for key, group in sorted(((key, groups[key]) for key in outcomes), key=_order):
        lines.append(f"{group} {key[0]} {key[1]}: {outcome_text(outcomes[key])}")
    RECORDED_DIR.mkdir(exist_ok=True)
    record_path(runner).write_text("\n".join(lines) + "\n", encoding="utf-8")


def read_record(runner):
    """Scenario key -> (TCK folder, recorded outcome); empty when the runner
    has no record yet."""
    path = record_path(runner)
    if not path.exists():
        return {}
    recorded = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        match = _LINE.fullmatch(line)
        assert match, f"{path}: unreadable line {line!r}"
        group, feature, number, outcome = match.groups()
        recorded[(feature, number)] = (group, outcome)
    return recorded


def settle(runner, test_file, outcomes, groups):
    """The outcomes of a run, after writing them as the runner's record when
    recording is asked for."""
    if recording():
        write_record(runner, test_file, outcomes, groups)
    return outcomes


def _name(key):
    return f"{key[0]} {key[1]}"


def unlisted_failures(outcomes, listed):
    """Messages for the failures of scenarios the divergence list does not
    name."""
    return [f"{_name(key)}: {problem} (not listed: fix it, or list it with the rule that makes it intended)"
            for key, problem in sorted(outcomes.items(), key=lambda item: _order((item[0], "")))
            if problem is not None and key not in listed]


def agreeing_divergences(outcomes, listed):
    """Messages for listed scenarios that pass, or no longer run (a listed
    scenario that is left out would hide whatever it does)."""
    messages = []
    for key in sorted(listed, key=lambda key: _order((key, ""))):
        if key not in outcomes:
            messages.append(f"{_name(key)}: no longer runs: remove it from the list")
        elif outcomes[key] is None:
            messages.append(f"{_name(key)}: passes now: remove it from the list")
    return messages


def unrecorded_changes(runner, outcomes, listed):
    """Messages for scenarios whose outcome is not the one recorded for the
    runner: what was expected and what happened, with the listed reason."""
    recorded = {key: outcome for key, (_, outcome) in read_record(runner).items()}
    return changes_from(recorded, outcomes, listed)


def changes_from(recorded, outcomes, listed):
    """Messages for the outcomes (key -> None or Failure) that differ from
    `recorded` (key -> recorded outcome text); `listed` gives the reasons of
    the divergence list."""
    messages = []
    for key in sorted(set(recorded) | set(outcomes), key=lambda key: _order((key, ""))):
        expected = recorded.get(key, "not recorded (a scenario that did not run)")
        name = f"{_name(key)} (listed: {listed[key]})" if key in listed else _name(key)
        if key not in outcomes:
            messages.append(f"{name}: expected {expected}; happened: it no longer runs")
            continue
        happened = outcome_text(outcomes[key])
        if happened != expected:
            detail = f" ({outcomes[key].detail})" if outcomes[key] is not None and outcomes[key].detail else ""
            messages.append(f"{name}: expected {expected}; happened: {happened}{detail}")
    return messages


def fail_on(messages, hint=None):
    """Fails the test with one line per message (and the hint), if any."""
    if messages:
        pytest.fail("\n".join(messages + ([hint] if hint else [])), pytrace=False)


def pass_counts(runner):
    """TCK folder -> (passing, run) from the runner's record."""
    counts = collections.defaultdict(lambda: [0, 0])
    for group, outcome in read_record(runner).values():
        counts[group][1] += 1
        counts[group][0] += outcome == PASS
    return {group: tuple(count) for group, count in sorted(counts.items())}


def main():
    for path in sorted(RECORDED_DIR.glob("*.txt")):
        counts = pass_counts(path.stem)
        passed = sum(p for p, _ in counts.values())
        run = sum(r for _, r in counts.values())
        print(f"{path.stem}: {passed} of {run} pass")
        for group, (p, r) in counts.items():
            print(f"  {group:40} {p:4} of {r:4}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
