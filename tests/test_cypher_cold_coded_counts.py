"""The first filtered count after reopening a graph, over properties the
bulk-loaded table keeps dictionary-coded (codes of one byte and of two,
integers, floats and texts, with rows missing the value), must answer as a
plain Python model of the live nodes, for a table of predicates under each
graph state: the loaded table alone, committed writes left in memory over
it (new values, deletions, a node leaving the label), and those writes
flushed as a second table."""

import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velkor

ROWS = 3000
# (property, operator, constant); a missing value fails every test, a
# constant of another kind every test but <>.
PREDICATES = [
    ("age", ">", 97), ("age", ">=", 0), ("age", "<", 3), ("age", "<=", -1), ("age", "=", 42),
    ("age", "<>", 42), ("age", ">", 97.5), ("age", "<", "x"), ("age", ">", 1000),
    ("score", ">", 900), ("score", "=", 7), ("score", "<", 0.5),
    ("ratio", ">", 1.5), ("ratio", "<=", 0), ("ratio", "=", 2),
    ("city", ">", "city7"), ("city", "=", "city3"), ("city", "<", 5),
]


def _literal(value):
    return f"'{value}'" if isinstance(value, str) else repr(value)


def _passes(value, op, constant):
    numbers = (int, float)
    if value is None:
        return False
    if isinstance(value, numbers) != isinstance(constant, numbers):
        return op == "<>"  # values of two kinds are unequal and have no order
    return {">": value > constant, ">=": value >= constant, "<": value < constant, "<=": value <= constant,
            "=": value == constant, "<>": value != constant}[op]


def _row(i):
    """Row i's properties; None where the row holds no value."""
    return {"age": None if i % 11 == 0 else i * 7 % 100,
            "score": None if i % 13 == 0 else i * 37 % 1000,
            "ratio": None if i % 5 == 0 else (i % 8) * 0.5,
            "city": None if i % 9 == 0 else f"city{i % 10}"}


def _node_id(i):
    return str(uuid.UUID(int=(i * 2654435761) % (1 << 64) << 64 | i))


def _graph(tmp_path, state):
    """The graph's uri and a model {id: properties} of its Person nodes."""
    people = {_node_id(i): _row(i) for i in range(ROWS)}
    table = {name: [people[_node_id(i)][name] for i in range(ROWS)] for name in ("age", "score", "ratio", "city")}
    pq.write_table(pa.table({"node_id": pa.array([uuid.UUID(_node_id(i)).bytes for i in range(ROWS)], pa.binary(16)),
                             "age": pa.array(table["age"], pa.int64()), "score": pa.array(table["score"], pa.int64()),
                             "ratio": pa.array(table["ratio"], pa.float64()), "city": pa.array(table["city"])}),
                   tmp_path / "nodes.parquet")
    uri = f"file://{tmp_path / 'store'}?ns=g"
    client = velkor.Client(uri)
    client.load_parquet_nodes("Person", str(tmp_path / "nodes.parquet"))
    client.commit()
    client.flush()
    if state != "flushed":
        for i in range(0, 400, 7):  # new values, some of a new kind or missing
            props = {"age": 98, "score": 999, "city": "city9"} if i % 2 else {"age": "old", "ratio": 3.0}
            client.upsert_node_with_labels(["Person"], _node_id(i), props)
            people[_node_id(i)] = {"age": None, "score": None, "ratio": None, "city": None} | props
        for i in range(1, 400, 10):
            client.tombstone_node("Person", _node_id(i))
            people.pop(_node_id(i), None)
        client.upsert_node_with_labels(["Emp"], _node_id(2), {"age": 99})  # leaves Person
        people.pop(_node_id(2), None)
        client.upsert_node_with_labels(["Person"], _node_id(ROWS + 1), {"age": 99, "score": 5})
        people[_node_id(ROWS + 1)] = {"age": 99, "score": 5, "ratio": None, "city": None}
        client.commit()
        if state == "twice":
            client.flush()
    del client
    return uri, people


@pytest.mark.parametrize("state", ["flushed", "layered", "twice"])
def test_first_filtered_counts_match_a_model(tmp_path, state):
    uri, people = _graph(tmp_path, state)
    for name, op, constant in PREDICATES:
        query = f"MATCH (p:Person) WHERE p.{name} {op} {_literal(constant)} RETURN count(*) AS c"
        want = sum(1 for p in people.values() if _passes(p[name], op, constant))
        cold = velkor.Client(uri)  # nothing cached: the count is the first read of the table
        assert cold.cypher(query).rows() == [{"c": want}], (state, query)
        assert cold.cypher(query).rows() == [{"c": want}], (state, query)  # warm
        # The same client then reads the values row by row.
        values = cold.cypher(f"MATCH (p:Person) WHERE p.{name} {op} {_literal(constant)} RETURN p.{name} AS v").rows()
        assert len(values) == want, (state, query)
        del cold
