"""Built-in functions and value texts of Cypher expressions, checked against
Python where Python computes the same thing: Unicode case mapping
(str.upper/lower), the proleptic Gregorian day number (date.toordinal),
ISO date-time reading (datetime.fromisoformat), math.fmod, the shortest
round-trip float digits (repr) and fixed ten-decimal float text ('%.10f').

The expressions run through the `cypher_expr_eval` driver in one batch per
test; the samples come from a seeded generator, so every run sees the same
cases.
"""

import datetime
import math
import random
import re
import subprocess
import unicodedata

import pytest


def run_exprs(build_dir, lines):
    """Evaluates (mode, expression) pairs; returns (status, type, text) or
    ("error", message) tuples in order."""
    binary = build_dir / "src" / "query" / "cypher_expr_eval"
    payload = "".join(f"{mode}\t{expr}\n" for mode, expr in lines).encode()
    done = subprocess.run([str(binary)], input=payload, capture_output=True, check=True,
                          timeout=120)
    out = done.stdout.decode().split("\n")
    assert out[-1] == ""
    results = []
    for line in out[:-1]:
        parts = line.split("\t", 2)
        if parts[0] == "ok":
            text = re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}[m.group(1)],
                          parts[2])
            results.append(("ok", parts[1], text))
        else:
            results.append(("error", parts[1]))
    assert len(results) == len(lines)
    return results


def cypher_string(text):
    escapes = {"\\": "\\\\", "'": "\\'", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    return "'" + "".join(escapes.get(c, c) for c in text) + "'"


def sample_text(rng, length):
    """Assigned, non-surrogate code points from the Latin, Greek, Cyrillic,
    Armenian, Georgian, Cherokee, Deseret and other cased blocks, mixed with
    ASCII and spaces."""
    blocks = [(0x20, 0x7E), (0xA0, 0x24F), (0x370, 0x52F), (0x531, 0x58F), (0x10A0, 0x10FF),
              (0x13A0, 0x13FF), (0x1E00, 0x1FFF), (0x2C00, 0x2C7F), (0xA640, 0xA69F),
              (0xFB00, 0xFB17), (0xFF21, 0xFF5A), (0x10400, 0x1044F), (0x1E900, 0x1E94F)]
    out = []
    while len(out) < length:
        lo, hi = rng.choice(blocks)
        c = chr(rng.randint(lo, hi))
        if unicodedata.category(c) in ("Cn", "Cs", "Co"):
            continue
        out.append(c)
    return "".join(out)


def test_case_mapping_matches_python(build_dir):
    rng = random.Random(20261214)
    texts = [sample_text(rng, rng.randint(1, 12)) for _ in range(400)]
    texts += ["straße", "ΟΔΥΣΣΕΥΣ", "ﬁ", "İstanbul", "ǅ", "ΑΣ ΑΣ.", "ŉ"]
    lines = []
    for t in texts:
        lines.append(("D", f"toUpper({cypher_string(t)})"))
        lines.append(("D", f"toLower({cypher_string(t)})"))
    results = run_exprs(build_dir, lines)
    mismatches = []
    for i, t in enumerate(texts):
        for result, want in ((results[2 * i], t.upper()), (results[2 * i + 1], t.lower())):
            if result != ("ok", "STRING", want):
                mismatches.append((t, result, want))
    assert mismatches == []


def test_dates_match_python_ordinals(build_dir):
    rng = random.Random(7)
    cases = []
    for _ in range(500):
        y, m, d = rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 31)
        cases.append((f"{y:04d}-{m:02d}-{d:02d}", y, m, d))
    results = run_exprs(build_dir, [("K", f"date('{text}')") for text, *_ in cases])
    for (text, y, m, d), result in zip(cases, results):
        try:
            want = datetime.date(y, m, d).toordinal() - datetime.date(1970, 1, 1).toordinal()
        except ValueError:
            assert result == ("error", f"date(): could not parse `{text}` as YYYY-MM-DD")
            continue
        assert result == ("ok", "DATE", f"d:{want}"), text


def test_datetimes_match_python_fromisoformat(build_dir):
    rng = random.Random(11)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    texts = []
    for _ in range(400):
        y, mo, d = rng.randint(1, 9999), rng.randint(1, 12), rng.randint(1, 28)
        h, mi, s = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
        text = f"{y:04d}-{mo:02d}-{d:02d}{rng.choice('T ')}{h:02d}:{mi:02d}:{s:02d}"
        zone = rng.choice(["", "Z", "+05:30", "-11:00", "+00:00"])
        if zone and rng.random() < 0.5:
            text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 9)))
        texts.append(text + zone)
    texts += ["2024-01-02", "2024-01-02T03:04:05", "2024-01-02 03:04:05"]
    results = run_exprs(build_dir, [("K", f"datetime('{t}')") for t in texts])
    for text, result in zip(texts, results):
        parsed = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        if parsed.tzinfo is None:
            parsed = parsed.replace(tzinfo=datetime.timezone.utc)
        want = (parsed - epoch) // datetime.timedelta(microseconds=1)
        assert result == ("ok", "DATETIME", f"dt:{want}"), text


def sample_floats(rng, n):
    out = [0.0, -0.0, 1.0, 0.1, 1e21, 1e-7, 123456789.125, 2.5, 5e-324, 1.7976931348623157e308]
    while len(out) < n:
        kind = rng.random()
        if kind < 0.4:
            x = rng.uniform(-1e6, 1e6)
        elif kind < 0.7:
            x = math.ldexp(rng.random(), rng.randint(-80, 80))
        else:
            x = round(rng.uniform(-1000, 1000), rng.randint(0, 4))
        out.append(x if rng.random() < 0.5 else -x)
    return out


def float_literal(x):
    """A Cypher literal that reads as exactly x (repr digits; unary minus)."""
    text = repr(abs(x))
    return f"-{text}" if math.copysign(1.0, x) < 0 else text


def shortest_digits(text):
    mantissa = text.lstrip("-").split("e")[0].replace(".", "")
    return mantissa.strip("0")


def test_float_display_is_the_shortest_round_trip_in_positional_form(build_dir):
    floats = sample_floats(random.Random(3), 400)
    results = run_exprs(build_dir, [("D", f"tostring({float_literal(x)})") for x in floats])
    for x, (status, kind, text) in zip(floats, results):
        assert status == "ok" and kind == "STRING"
        assert "e" not in text
        assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x), (x, text)
        assert shortest_digits(text) == shortest_digits(repr(x)), (x, text)
        if x == int(x) and abs(x) < 1e300:
            assert "." not in text


def test_float_keys_use_ten_decimals(build_dir):
    floats = sample_floats(random.Random(5), 400)
    results = run_exprs(build_dir, [("K", float_literal(x)) for x in floats])
    for x, (status, kind, text) in zip(floats, results):
        fixed = "%.10f" % x
        assert status == "ok" and kind == "FLOAT"
        if float(fixed) == x:
            assert text == "f:" + fixed
        else:
            assert text.startswith("f:" + fixed + "~"), (x, text)


def test_float_remainder_matches_fmod(build_dir):
    rng = random.Random(9)
    pairs = [(-7.0, 3.0), (7.5, -2.0), (-0.0, 1.0), (5.0, 1e300), (1e300, 3.0)]
    pairs += [(rng.uniform(-1e4, 1e4), rng.uniform(-100, 100)) for _ in range(300)]
    lines = [("D", f"{float_literal(a)} % {float_literal(b)}") for a, b in pairs]
    for (a, b), (status, kind, text) in zip(pairs, run_exprs(build_dir, lines)):
        want = math.fmod(a, b)
        assert status == "ok" and kind == "FLOAT"
        assert float(text) == want and math.copysign(1, float(text)) == math.copysign(1, want)


def test_expression_errors_reach_the_driver(build_dir):
    results = run_exprs(build_dir, [("D", "1 / 0"), ("D", "toUpper('straße')"), ("D", "1 +")])
    assert results[0] == ("error", "integer division by zero")
    assert results[1] == ("ok", "STRING", "STRASSE")
    assert results[2][0] == "error"
