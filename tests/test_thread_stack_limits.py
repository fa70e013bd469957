"""Deep statements, parameters, stored values and results on threads with
small stacks: each answers or fails with a clear ValueError or RuntimeError,
never a crash, and the client stays usable. Every case runs in a child
process, so a crash fails its case instead of killing the test run; the
answers are checked against values built in plain Python."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# From the smallest stack CPython lets a thread have up to an ordinary one.
STACK_KIB = [32, 64, 256, 1024, 8192]

# Phrases of the errors a statement may get from a thread's stack or the
# fixed limits, and the classes they come as.
CLEAR_ERRORS = ("operators deep", "nesting exceeds the limit of", "nested too deeply", "nested more than",
                "the thread's stack is the limit")
CLEAR_CLASSES = ("ValueError", "RuntimeError")

_CHILD = textwrap.dedent(
    """
    import json, sys, threading, velkor

    case = json.loads(sys.argv[1])
    if case.get("convert") in ("arrow", "pandas") or case.get("scan"):
        # Imported here: an import on a tiny stack is Python's own risk.
        import pandas, pyarrow

    def deep(levels, leaf=1):
        value = leaf
        for _ in range(levels):
            value = [value]
        return value

    def as_lists(value):
        # pandas gives nested lists as arrays.
        if hasattr(value, "tolist"):
            value = value.tolist()
        return [as_lists(item) for item in value] if isinstance(value, list) else value

    client = velkor.Client("memory://stack")
    big_stack = 64 << 20

    def on_thread(kib, work):
        done = {}
        def body():
            try:
                done["value"] = work()
            except Exception as error:
                done["error"] = (type(error).__name__, str(error))
        threading.stack_size(kib * 1024)
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        return done

    if case.get("setup"):
        # Made where the stack is no limit; only the case runs on the small one.
        on_thread(big_stack >> 10, lambda: (client.cypher(case["setup"]), client.flush()))
    if case.get("warm"):
        # Planned on a large stack first, so the small ones find the plan made.
        on_thread(big_stack >> 10, lambda: client.cypher(case["statement"]))
    made = {}
    if case.get("convert"):
        made = on_thread(big_stack >> 10, lambda: client.cypher(case["statement"]))
        assert "value" in made, made

    def work():
        if case.get("convert"):
            result = made["value"]
            if case["convert"] == "arrow":
                return result.to_arrow().column(0).to_pylist()
            if case["convert"] == "pandas":
                return as_lists(result.to_pandas().iloc[:, 0].tolist())
            return [row["v"] for row in result.rows()]
        if case.get("scan"):
            return client.scan_label_arrow(case["scan"]).column("p").to_pylist()
        params = {"p": deep(case["param_levels"])} if "param_levels" in case else None
        return [row.get("v") for row in client.cypher(case["statement"], params).rows()]

    for kib in case["stacks"]:
        done = on_thread(kib, work)
        usable = client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
        print(json.dumps({"kib": kib, "done": done, "usable": usable}, default=repr), flush=True)
    """
)


def _deep(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def _with_collect(levels):
    return "WITH 1 AS x " + "WITH collect(x) AS x " * levels


# name: (case for the child, the answer on an 8 MiB thread: a list of the
# rows' `v`, or the phrase of the error every thread gets).
CASES = {
    "chained WITH": ({"statement": "WITH 1 AS x " * 1200 + "RETURN x AS v"}, [1]),
    "chained WITH already planned": ({"statement": "WITH 1 AS x " * 300 + "RETURN x AS v", "warm": True}, [1]),
    "chained WITH past the fixed limit": ({"statement": "WITH 1 AS x " * 1999 + "RETURN x AS v"},
                                          "more than 2000 operators deep"),
    "collect over collect": ({"statement": _with_collect(300) + "RETURN x AS v"}, [_deep(300)]),
    "UNION parts": ({"statement": " UNION ".join(["RETURN 1 AS v"] * 300)}, [1]),
    "OPTIONAL MATCH chain": ({"statement": "MATCH (a) " + "OPTIONAL MATCH (a)-->(b) " * 600 + "RETURN count(*) AS v"},
                             [0]),
    "cross products": ({"statement": "MATCH (n0)" + "".join(f", (n{i})" for i in range(1, 1000)) +
                        " RETURN 1 AS v"}, []),
    "parentheses at the nesting limit": ({"statement": "RETURN " + "(" * 127 + "1" + ")" * 127 + " AS v"}, [1]),
    "list literal at the nesting limit": ({"statement": "RETURN " + "[" * 127 + "1" + "]" * 127 + " AS v"},
                                          [_deep(127)]),
    "FOREACH in FOREACH": ({"statement": "FOREACH (x IN [1] | " * 100 + "CREATE (:F)" + ")" * 100 +
                            " WITH 1 AS v RETURN v"}, [1]),
    "deep list parameter": ({"statement": "RETURN $p AS v", "param_levels": 126}, [_deep(126)]),
    "deep stored value read back": ({"setup": _with_collect(61) + "CREATE (:D {p: x})",
                                     "statement": "MATCH (d:D) RETURN d.p AS v"}, [_deep(61)]),
    "deep stored value through scan_label_arrow": ({"setup": _with_collect(61) + "CREATE (:D {p: x})",
                                                    "scan": "D"}, [_deep(61)]),
    "deep result to dicts": ({"statement": _with_collect(900) + "RETURN x AS v", "convert": "rows"}, [_deep(900)]),
    "deep result to Arrow": ({"statement": _with_collect(200) + "RETURN x AS v", "convert": "arrow"}, [_deep(200)]),
    "deep result to pandas": ({"statement": _with_collect(200) + "RETURN x AS v", "convert": "pandas"}, [_deep(200)]),
}


def _run_child(case):
    case = dict(case, stacks=STACK_KIB)
    done = subprocess.run([sys.executable, "-c", _CHILD, json.dumps(case)], capture_output=True, text=True,
                          env=dict(os.environ))
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    return done, lines


@pytest.mark.parametrize("name", list(CASES))
def test_deep_input_on_small_stacks_answers_or_fails_clearly(name):
    case, expected = CASES[name]
    done, lines = _run_child(case)
    reached = [line["kib"] for line in lines]
    assert done.returncode == 0 and reached == STACK_KIB, (reached, done.returncode, done.stderr[-3000:])
    for line in lines:
        outcome = line["done"]
        assert line["usable"], line
        if "error" in outcome:
            kind, message = outcome["error"]
            assert kind in CLEAR_CLASSES and any(p in message for p in CLEAR_ERRORS), line
        else:
            if isinstance(expected, str):
                pytest.fail(f"expected the error {expected!r} on {line['kib']} KiB")
            assert outcome["value"] == expected, line["kib"]
    ordinary = lines[-1]["done"]
    if isinstance(expected, str):
        assert expected in ordinary["error"][1]
    else:
        # An ordinary thread's stack holds every case.
        assert "value" in ordinary, ordinary



def _vault_child(folders, note, stacks):
    """Loads a vault whose one note lies `folders` directories deep, on a
    thread of each stack size; prints one line per size."""
    script = textwrap.dedent(
        """
        import json, os, sys, tempfile, threading, velkor

        folders, note, stacks = json.loads(sys.stdin.read())
        root = tempfile.mkdtemp() + "/vault"
        os.makedirs(root)
        fd = os.open(root, os.O_RDONLY)
        for _ in range(folders):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        with os.fdopen(os.open("n.md", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as out:
            out.write(note)
        os.close(fd)

        for kib in stacks:
            client = velkor.Client("memory://vault")
            done = {}
            def body():
                try:
                    client.load_vault(root)
                    done["value"] = client.cypher("MATCH (n) RETURN count(*) AS c").rows()[0]["c"]
                except Exception as error:
                    done["error"] = (type(error).__name__, str(error))
            threading.stack_size(kib * 1024)
            thread = threading.Thread(target=body)
            thread.start()
            thread.join()
            usable = client.cypher("RETURN 1 AS one").rows() == [{"one": 1}]
            print(json.dumps({"kib": kib, "done": done, "usable": usable}), flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], input=json.dumps([folders, note, stacks]),
                          capture_output=True, text=True, env=dict(os.environ))
    return done, [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


# name: (folders above the note, the note's text, the answer on an 8 MiB
# thread: the node count, or the phrase of the error every thread gets).
VAULT_CASES = {
    "note deep in folders": (1500, "# deep\n", 1),
    "front matter holding itself": (0, "---\na: &x [*x]\n---\n", "front matter"),
    "front matter nested 1000 deep": (0, "---\na: " + "[" * 1000 + "]" * 1000 + "\n---\n", 1),
    "front matter indented 1000 deep": (0, "---\n" + "".join(" " * i + f"k{i}:\n" for i in range(1000)) + "---\n", 1),
}


@pytest.mark.parametrize("name", list(VAULT_CASES))
def test_deep_vault_on_small_stacks_loads_or_fails_clearly(name):
    folders, note, expected = VAULT_CASES[name]
    done, lines = _vault_child(folders, note, STACK_KIB)
    reached = [line["kib"] for line in lines]
    assert done.returncode == 0 and reached == STACK_KIB, (reached, done.returncode, done.stderr[-3000:])
    for line in lines:
        assert line["usable"], line
        outcome = line["done"]
        if "error" in outcome:
            kind, message = outcome["error"]
            assert kind == "RuntimeError" and ("this thread's stack holds" in message or
                                               (isinstance(expected, str) and expected in message)), line
        else:
            assert outcome["value"] == expected, line
    assert ("value" in lines[-1]["done"]) == (not isinstance(expected, str)), lines[-1]
