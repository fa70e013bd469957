"""How the differential test against kuzu compares two answers: rows as
multisets (or lists when ORDER BY fixes the order), collect() as a sorted
multiset, floats with a tolerance, kinds exactly."""

import decimal
import math


def normalize(value, collected):
    """The value as both engines should give it. kuzu's integer sums come as
    Decimal (INT128) and its collect() over no rows as null: see
    DIFFERENCES."""
    if isinstance(value, decimal.Decimal) and value == value.to_integral_value():
        return int(value)
    if collected:
        return sorted((normalize(v, False) for v in (value or [])), key=_sort_key)
    if isinstance(value, list):
        return [normalize(v, False) for v in value]
    return value


def _sort_key(value):
    if value is None:
        return (0, "")
    if isinstance(value, bool):
        return (1, value)
    if isinstance(value, (int, float)):
        return (2, round(float(value), 6))
    return (3, repr(value))


def row_key(row):
    return tuple(_sort_key(v) if not isinstance(v, list) else (4, repr([_sort_key(x) for x in v])) for v in row)


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def canonical(columns, rows, query):
    """Rows as tuples in column order, values normalized; sorted unless the
    query's ORDER BY fixes the order."""
    out = [tuple(normalize(row[i], columns[i] in query.collected) for i in range(len(columns))) for row in rows]
    return out if query.ordered else sorted(out, key=row_key)


def same_rows(a, b):
    return len(a) == len(b) and all(len(x) == len(y) and all(same_value(u, v) for u, v in zip(x, y))
                                    for x, y in zip(a, b))


def describe(got, want, query):
    """Both answers, or what only one of them has when they are long."""
    if isinstance(got, str) or len(repr(got)) + len(repr(want)) < 1600:
        return f"  velkor answered {got}\n  kuzu answered   {want}"
    if query.ordered:
        at = next((i for i, (x, y) in enumerate(zip(got, want)) if not same_rows([x], [y])), min(len(got), len(want)))
        return (f"  {len(got)} rows and {len(want)} rows, first difference at row {at}: "
                f"velkor {got[at:at + 3]}, kuzu {want[at:at + 3]}")
    only_velkor, only_kuzu = list(got), []
    for row in want:
        match = next((i for i, x in enumerate(only_velkor) if same_rows([x], [row])), None)
        if match is None:
            only_kuzu.append(row)
        else:
            only_velkor.pop(match)
    return (f"  velkor {len(got)} rows, kuzu {len(want)} rows\n  only velkor's: {only_velkor[:20]}\n"
            f"  only kuzu's:   {only_kuzu[:20]}")
