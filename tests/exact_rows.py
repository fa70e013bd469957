"""Rows compared with exact kinds: 1, 1.0 and true differ; Floats to 9
digits; the rows sorted (a multiset)."""


import math


def kind_key(value):
    """An ordering key with exact kinds: 1, 1.0 and true differ; every NaN alike."""
    if isinstance(value, float) and math.isnan(value):
        return ("nan",)
    if isinstance(value, dict):
        return ("map", sorted((k, kind_key(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return ("list", [kind_key(v) for v in value])
    return (type(value).__name__, repr(value))


def exact(rows):
    """Rows with exact kinds (1 and 1.0 differ), Floats to 9 digits, sorted."""
    def one(v):
        if isinstance(v, float):
            return ("float", round(v, 9))
        return (type(v).__name__, v)
    return sorted((tuple(one(v) for v in row) for row in rows), key=repr)


def answers(client, query):
    """The rows `query` gives on `client`, as exact() holds them."""
    return exact(tuple(row.values()) for row in client.cypher(query).rows())
