"""Whole-label scans whose query reads a few properties decode only those
keys; each answer must equal the value that the whole node (fully decoded)
holds for the key. The graph spreads its nodes over flushed tables with
overlapping ids, newer versions, label changes, tombstones and writes left
in memory, and its values take every JSON form."""

import uuid

import velkor

ODD = [
    2**63 - 1, -2**63, 0.1, -1e300, 1.5, True, False, None, "",
    'quote " slash \\ nl \n tab \t', "\u00e9\u20ac \U0001F600 \u0001",
    -7,
]


def _graph(tmp_path):
    client = velkor.Client(f"file://{tmp_path / 'store'}?ns=g")

    def put(i, labels, props):
        client.upsert_node_with_labels(labels, str(uuid.UUID(int=i)), props)

    for i in range(1, 121):
        props = {"age": i % 40, "odd": ODD[i % len(ODD)]}
        if i % 4:
            props["city"] = f"city{i % 7}"
        put(i, ["Person"] if i % 5 else ["Person", "Emp"], props)
    client.commit()
    # Lists come through Cypher.
    client.cypher("MATCH (p:Person) WHERE p.age IN [3, 17] SET p.odd = [1, 'a', [2.5, 'x\u00e9 \"']]")
    client.commit()
    client.flush()
    for i in range(90, 160):  # overlaps the first table's ids
        put(i, ["Person"] if i % 3 else ["Emp"], {"odd": ODD[(i * 5) % len(ODD)]})
    for i in (2, 4, 100):
        client.tombstone_node("Person", str(uuid.UUID(int=i)))
    client.commit()
    client.flush()
    for i in (1, 95, 300):  # left in memory
        put(i, ["Person"], {"odd": ODD[i % len(ODD)], "city": "mem"})
    client.tombstone_node("Person", str(uuid.UUID(int=3)))
    client.commit()
    return client


def test_projected_scans_read_what_the_whole_node_holds(tmp_path):
    client = _graph(tmp_path)
    for label in (":Person", ":Emp", ""):
        whole = client.cypher(f"MATCH (p{label}) RETURN p").rows()
        assert len(whole) > 10
        for key in ("age", "city", "odd", "absent"):
            # Both scans give the nodes in id order.
            got = client.cypher(f"MATCH (p{label}) RETURN p.{key} AS v").rows()
            assert [r["v"] for r in got] == [r["p"]["properties"].get(key) for r in whole], (label, key)
        # Two keys at once, ordered by them, and none at all.
        got = client.cypher(f"MATCH (p{label}) RETURN p.city AS c, p.age AS a ORDER BY c, a").rows()
        want = sorted(((r["p"]["properties"].get("city"), r["p"]["properties"].get("age")) for r in whole),
                      key=lambda t: (t[0] is None, t[0] or "", t[1] is None, t[1] or 0))
        assert [(r["c"], r["a"]) for r in got] == want, label
        assert client.cypher(f"MATCH (p{label}) WITH p RETURN count(*) AS n").rows() == [{"n": len(whole)}]


def test_projected_scans_test_pushed_down_predicates_like_the_whole_scan(tmp_path):
    # The predicates of a projected scan are tested on its columns; the
    # nodes and their order must be those of the scan that decodes whole
    # nodes (RETURN p), including newer versions that stop or start passing.
    client = _graph(tmp_path)
    for label in (":Person", ":Emp", ""):
        for where in ("p.age > 20", "p.age = 7", "p.city = 'mem'", "p.city IS NULL", "p.age IN [1, 2, 39]",
                      "p.age >= 10 AND p.city <> 'city3'", "p.odd = 1.5", "p.absent IS NOT NULL"):
            whole = client.cypher(f"MATCH (p{label}) WHERE {where} RETURN p").rows()
            got = client.cypher(f"MATCH (p{label}) WHERE {where} RETURN p._id AS id, p.city AS c").rows()
            assert [(r["id"], r["c"]) for r in got] == [
                (r["p"]["id"], r["p"]["properties"].get("city")) for r in whole], (label, where)
