"""Reads of one Client from many threads at once, while another thread
commits, answer exactly as the same reads one at a time; and label scans
answer the same whether their rows were decoded for the scan or kept
decoded by an earlier one. Correctness only: nothing here is timed."""

import threading
import uuid

import pyarrow as pa

import velkor


def ids(count, high=0):
    return [str(uuid.UUID(int=(high << 120) | (i + 1) << 64 | 7)) for i in range(count)]


def populate(client, people):
    """Flushed rows of every scalar kind, a newer memtable version of some,
    tombstones in both places, and edges."""
    for k, n in enumerate(people):
        client.upsert_node("P", n, {"k": k, "f": k / 4, "s": f"n{k}", "b": k % 2 == 0, "v": [float(k)],
                                    "raw": bytes([k % 256])})
    for k in range(0, len(people) - 1, 3):
        client.upsert_edge("E", people[k], people[k + 1], {"w": k})
    client.tombstone_node("P", people[1])
    client.commit()
    client.flush()
    client.upsert_node("P", people[2], {"k": -2, "extra": "memtable"})
    client.upsert_node_with_labels(["P", "Q"], people[4], {"k": 4})
    client.tombstone_node("P", people[5])
    client.commit()


def test_kept_rows_and_rows_decoded_per_scan_agree(file_ns):
    people = ids(40)
    populate(velkor.Client(file_ns[0]), people)
    kept = velkor.Client(file_ns[0])
    # A budget of no bytes keeps nothing: every scan decodes the tables anew.
    fresh = velkor.Client(file_ns[0], cache_bytes=0)
    for _ in range(2):  # the second round reads the rows the first one kept
        for label in ("P", "Q", "Nobody"):
            assert kept.scan_label(label) == fresh.scan_label(label)
            table = kept.scan_label_arrow(label)
            assert table.equals(fresh.scan_label_arrow(label))
    scan = kept.scan_label("P")
    assert [n["id"] for n in scan] == sorted(set(people) - {people[1], people[5]})
    by_id = {n["id"]: n for n in scan}
    assert by_id[people[2]]["properties"] == {"extra": "memtable", "k": -2}
    assert by_id[people[4]]["labels"] == ["P", "Q"]
    assert kept.scan_label_arrow("P").column("k").type == pa.int64()


def test_reads_from_many_threads_answer_as_one_thread_does(file_ns):
    people = ids(60)
    writer = velkor.Client(file_ns[0])
    populate(writer, people)
    expected = {
        "lookup": [writer.lookup_node("P", n) for n in people],
        "out": [writer.out_edges("E", n) for n in people],
        "scan": writer.scan_label("P"),
        "arrow": writer.scan_label_arrow("P"),
    }
    others = ids(30, high=1)  # written meanwhile, never read by the workers
    failures = []
    start = threading.Barrier(9)

    def work(seed):
        try:
            start.wait()
            for round in range(4):
                for k in range(seed, len(people), 3):
                    assert writer.lookup_node("P", people[k]) == expected["lookup"][k]
                    assert writer.out_edges("E", people[k]) == expected["out"][k]
                if round % 2 == seed % 2:
                    assert [n for n in writer.scan_label("P")] == expected["scan"]
                    assert writer.scan_label_arrow("P").equals(expected["arrow"])
        except BaseException as e:  # reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    start.wait()
    for n in others:
        writer.upsert_node("Other", n, {"x": 1})
        writer.commit()
    for t in threads:
        t.join()
    assert not failures, failures[0]
    assert len(writer.scan_label("Other")) == len(others)


def test_point_reads_answer_from_memory_as_from_the_tables(file_ns):
    people = ids(40)
    populate(velkor.Client(file_ns[0]), people)
    absent = ids(3, high=2)
    # A budget of no bytes keeps no table in memory, so every table row is
    # read from the store; with a budget, every read after the first is
    # answered from what the first brought into memory.
    fetching = velkor.Client(file_ns[0], cache_bytes=0)
    kept = velkor.Client(file_ns[0])
    for n in people + absent:
        for label in ("P", "Q", "Nobody"):
            assert kept.lookup_node(label, n) == fetching.lookup_node(label, n), (label, n)
        assert kept.out_edges("E", n) == fetching.out_edges("E", n), n
        assert kept.in_edges("E", n) == fetching.in_edges("E", n), n
    assert kept.lookup_node("P", people[1]) is None
    assert kept.lookup_node("P", people[2])["properties"] == {"extra": "memtable", "k": -2}
    assert kept.lookup_node("Q", people[4])["labels"] == ["P", "Q"]
    assert kept.out_edges("E", people[0])[0]["properties"] == {"w": 0}
