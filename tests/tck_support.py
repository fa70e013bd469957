"""What the TCK-driven tests share: finding the feature files, reading their
scenarios, and comparing a query's rows with a scenario's expected table."""

import dataclasses
import os
import pathlib
import re

from tck_values import canonical, parse_value, same, unordered_lists

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tck_dir():
    """The shared TCK: $VELKOR_SHARED_DIR/tck, else ../shared/tck beside the
    checkout (a worktree sits one level deeper, so its parent is tried too)."""
    candidates = [ROOT.parent / "shared", ROOT.parent.parent / "shared"]
    if "VELKOR_SHARED_DIR" in os.environ:
        candidates.insert(0, pathlib.Path(os.environ["VELKOR_SHARED_DIR"]))
    for shared in candidates:
        if (shared / "tck").is_dir():
            return shared / "tck"
    looked = ", ".join(str(c / "tck") for c in candidates)
    raise AssertionError(
        "the openCypher TCK feature files were not found (looked in " + looked + "): put the shared folder "
        "beside the checkout (../shared/tck) or point VELKOR_SHARED_DIR at a folder holding tck/")


def clause_features(clauses):
    """The feature files of the named clauses/ folders, in a stable order."""
    tck = tck_dir()
    return [p for clause in clauses for p in sorted((tck / "clauses" / clause).glob("*.feature"))]


# The read clauses' folders; with the expressions they make the read runner's
# features.
READ_CLAUSES = ["match", "match-where", "return", "return-orderby", "return-skip-limit", "union", "unwind",
                "with", "with-orderBy", "with-skip-limit", "with-where"]
# A query that writes (a procedure call is neither runner's).
WRITING_QUERY = re.compile(r"\b(CREATE|MERGE|SET|DELETE|REMOVE|FOREACH)\b", re.IGNORECASE)


def read_features():
    """The feature files of the read clauses and of the expressions."""
    return clause_features(READ_CLAUSES) + sorted((tck_dir() / "expressions").glob("*/*.feature"))


def feature_group(path):
    """The TCK folder a feature file sits in ("clauses/match",
    "expressions/list"): the group its pass counts are reported under."""
    try:
        return path.parent.relative_to(tck_dir()).as_posix()
    except ValueError:
        return path.parent.name


@dataclasses.dataclass
class Scenario:
    feature: str
    number: str
    name: str
    group: str = ""
    setup: list = dataclasses.field(default_factory=list)
    params: dict = dataclasses.field(default_factory=dict)
    query: str = ""
    expect: str = ""          # "rows", "ordered", "lists", "empty", "error"
    # For an expected error: the TCK's kind ("SyntaxError", "TypeError", ...),
    # phase ("compile time", "runtime" or "any time") and detail code.
    error: tuple = ()
    header: list = dataclasses.field(default_factory=list)
    rows: list = dataclasses.field(default_factory=list)
    skip: str = ""
    # The expected side effects ("+nodes" -> 1, ...), and whether a
    # side-effects table goes with a result rather than an expected error.
    effects: dict = dataclasses.field(default_factory=dict)
    effects_with_result: bool = False

    @property
    def key(self):
        return (self.feature, self.number)


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def parse_feature(path):
    lines = path.read_text(encoding="utf-8").splitlines()
    scenarios, current, background, i = [], None, None, 0
    group = feature_group(path)

    def docstring():
        nonlocal i
        while lines[i].strip() != '"""':
            i += 1
        i += 1
        body = []
        while lines[i].strip() != '"""':
            body.append(lines[i])
            i += 1
        i += 1
        return "\n".join(body)

    def table():
        nonlocal i
        rows = []
        while i < len(lines) and lines[i].strip().startswith("|"):
            rows.append(cells(lines[i]))
            i += 1
        return rows

    while i < len(lines):
        stripped = lines[i].strip()
        i += 1
        if stripped.startswith("Background"):
            current = background = Scenario(path.stem, "", "background", group)
            continue
        if stripped.startswith("Scenario"):
            match = re.match(r"Scenario( Outline)?:\s*(\[\d+\])?\s*(.*)", stripped)
            current = Scenario(path.stem, match.group(2) or "", match.group(3), group)
            if background is not None:  # the Background's steps come first
                current.setup = list(background.setup)
                current.skip = background.skip
            if match.group(1):
                current.skip = "scenario outline"
            scenarios.append(current)
            continue
        if current is None or not stripped:
            continue
        if stripped.startswith("Given"):
            if stripped not in ("Given an empty graph", "Given any graph"):
                current.skip = "named graph"
        elif stripped.startswith("And having executed"):
            current.setup.append(docstring())
        elif stripped.startswith("And parameters are"):
            for name, value in table():
                current.params[name] = value
        elif stripped.startswith("When executing query"):
            current.query = docstring()
        elif stripped.startswith("When executing control query"):
            current.skip = "control query"
        elif stripped.startswith("Then the result should be empty"):
            current.expect = "empty"
        elif stripped.startswith("Then the result should be"):
            current.expect = ("ordered" if "in order" in stripped else
                              "lists" if "ignoring element order" in stripped else "rows")
            rows = table()
            current.header, current.rows = rows[0], rows[1:]
        elif re.match(r"Then an? \w+ should be raised", stripped):
            current.expect = "error"
            raised = re.match(r"Then an? (\w+) should be raised at ([\w ]+?): (\S+)", stripped)
            current.error = raised.groups() if raised else ()
        elif stripped.startswith("And the side effects should be"):
            current.effects_with_result = current.expect != "error"
            current.effects = {name: int(count) for name, count in table()}
        elif stripped.startswith("And no side effects"):
            current.effects = {}
        elif stripped.startswith("And there exists a procedure"):
            current.skip = "procedure"
    return scenarios


@dataclasses.dataclass(frozen=True)
class Failure:
    """How a scenario disagrees with the TCK. `what` is the short form the
    recorded outcomes keep (tck_record.py): the same on every run, without
    row contents or message texts; `detail` says what happened in full."""
    what: str
    detail: str = ""

    def __str__(self):
        return f"{self.what}: {self.detail}" if self.detail else self.what


ROWS_DIFFER = "rows differ"
COLUMNS_DIFFER = "columns differ"


def compare_rows(scenario, rows, columns=None):
    """None when `rows` (dicts by column) match the scenario's expected
    table, else a Failure. With `columns`, the result's column names must
    be the table's header too (an empty result may have none)."""
    expected = [tuple(parse_value(cell) for cell in row) for row in scenario.rows]
    actual = [tuple(canonical(row.get(column)) for column in scenario.header) for row in rows]
    if columns is not None and list(columns) != scenario.header and not (not rows and not columns):
        return Failure(COLUMNS_DIFFER, f"{columns} != {scenario.header}")
    if scenario.expect == "lists":
        expected = [unordered_lists(row) for row in expected]
        actual = [unordered_lists(row) for row in actual]
    if scenario.expect == "ordered":
        ok = len(expected) == len(actual) and all(same(a, e) for a, e in zip(actual, expected))
    else:
        remaining = list(actual)
        ok = len(expected) == len(actual)
        for row in expected:
            found = next((k for k, a in enumerate(remaining) if same(a, row)), None)
            if found is None:
                ok = False
                break
            remaining.pop(found)
    return None if ok else Failure(ROWS_DIFFER, f"{actual[:5]} != expected {expected[:5]}")


# How a failure reaches Python: a statement refused before it runs (parse or
# lowering) raises ValueError with one of these prefixes; one that fails while
# it runs raises RuntimeError "Cypher execution error: ...".
COMPILE_PREFIXES = ("Cypher parse error", "Cypher lower error")
RUNTIME_PREFIX = "Cypher execution error"
# The texts behind each prefix name the error's kind: a parse diagnostic
# code, a lowering error kind, or the executor's error case.
_KINDS = [
    (re.compile(r"Cypher parse error \[(\w+)\]"), "parse error {}"),
    (re.compile(r"Cypher lower error: (\w+):"), "lower error {}"),
    (re.compile(r"Cypher execution error: (EvalError|storage|runtime|constraint violation|query exceeded)"),
     "execution error {}"),
]
# The executor's error cases by the words their texts start with.
_EXECUTION_CASES = {"EvalError": "Eval", "storage": "Storage", "runtime": "Runtime",
                    "constraint violation": "Constraint", "query exceeded": "Limit"}


def error_phase(error):
    """"compile time" or "runtime" for an exception of Client.cypher, or None
    when it is neither (a storage failure, or another class)."""
    text = str(error)
    if isinstance(error, ValueError) and text.startswith(COMPILE_PREFIXES):
        return "compile time"
    if isinstance(error, RuntimeError) and text.startswith(RUNTIME_PREFIX):
        return "runtime"
    return None


def error_kind(error):
    """Our error in a few stable words: what refused the statement, the kind
    it names and the phase ("lower error DoubleBinding (compile time)")."""
    phase = error_phase(error)
    text = str(error)
    for pattern, form in _KINDS:
        match = pattern.match(text)
        if match and phase is not None:
            return f"{form.format(_EXECUTION_CASES.get(match.group(1), match.group(1)))} ({phase})"
    if phase is not None:
        return f"{text.split(':')[0].lower()} ({phase})"
    return f"{type(error).__name__} of no Cypher phase"


def expected_error(scenario):
    """The error the TCK expects, as it names it."""
    if not scenario.error:
        return "an error"
    kind, phase, detail = scenario.error
    return f"{kind} at {phase}: {detail}"


def raised_instead_of_rows(error):
    """The Failure of a query that raised where the TCK expects rows."""
    return Failure(f"raises {error_kind(error)}", str(error))


def no_error(scenario, rows):
    """The Failure of a query that ran where the TCK expects an error."""
    return Failure(f"no error; expected {expected_error(scenario)}", f"got {len(rows)} rows")


def compare_error(scenario, error):
    """None when `error` is the failure the scenario expects, else a
    Failure. The phase counts where the TCK names one ("any time" takes
    either). The TCK's kinds (SyntaxError, TypeError, ...) are not told
    apart: our errors name kinds of their own, which are recorded instead."""
    phase = error_phase(error)
    wrong = Failure(f"raises {error_kind(error)}; expected {expected_error(scenario)}", str(error))
    if phase is None:
        return wrong
    if not scenario.error:
        return None
    expected_phase = scenario.error[1]
    if expected_phase in ("compile time", "runtime") and phase != expected_phase:
        return wrong
    return None


def run_outcomes(scenarios, runnable, run_scenario, tmp_path_factory, folder, namespace):
    """Scenario key -> None (passed) or its Failure, for every runnable
    scenario; each runs in a namespace of its own, in a fresh temp folder."""
    outcomes = {}
    for index, scenario in enumerate(scenarios):
        if runnable(scenario):
            continue
        root = tmp_path_factory.mktemp(folder)
        outcomes[scenario.key] = run_scenario(scenario, f"file://{root}?ns={namespace}{index}")
    return outcomes


def scenario_groups(scenarios):
    """Scenario key -> the TCK folder of its feature file."""
    return {scenario.key: scenario.group for scenario in scenarios}
