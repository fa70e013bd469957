"""Storage speed of velkor side by side with kuzu, through both Python APIs,
on one set of generated Parquet files (file:// namespace for velkor, an
on-disk database for kuzu), in one run. Prints one row per measure with the
ratio velkor / kuzu where kuzu has a peer (higher is better for velkor).

    .venv/bin/python bench/storage_vs_kuzu.py [nodes] [edges]
    .venv/bin/python bench/storage_vs_kuzu.py --memory [nodes] [edges]

Defaults: 200,000 nodes with 3 properties and 1,000,000 edges with one.
--memory instead loads both files (one commit each) and flushes them, each
system in a process of its own, and reports each one's peak resident set
(defaults there: 1,000,000 nodes and 5,000,000 edges).
kuzu comes from bench/requirements.txt (`make bench` installs it); without
it the kuzu column is left empty.
"""

import json
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

try:
    import kuzu
except ImportError:  # the velkor column still runs
    kuzu = None

LOOKUPS = 2000
EDGE_READS = 2000
MEM_EDGES = 100_000
THREADS = 8


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, velkor_value, unit, kuzu_value=None, higher_is_better=True):
        self.rows.append((name, velkor_value, unit, kuzu_value, higher_is_better))
        print(f"  {name}: velkor {velkor_value:,.1f} {unit}"
              + (f", kuzu {kuzu_value:,.1f} {unit}" if kuzu_value is not None else ""), flush=True)

    def show(self):
        print()
        print(f"| {'Measure':<58} | {'velkor':>14} | {'kuzu':>14} | {'ratio':>7} |")
        print(f"|{'-' * 60}|{'-' * 16}|{'-' * 16}|{'-' * 9}|")
        for name, mine, unit, peer, higher in self.rows:
            peer_text = f"{peer:,.1f}" if peer is not None else ""
            ratio = ""
            if peer:
                ratio = f"{(mine / peer if higher else peer / mine):.2f}x"
            print(f"| {name + ' (' + unit + ')':<58} | {mine:>14,.1f} | {peer_text:>14} | {ratio:>7} |")


def p50_us(call, args):
    times = []
    for a in args:
        start = time.perf_counter()
        call(a)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def generate(base: pathlib.Path, nodes: int, edges: int):
    rng = random.Random(7)
    ids = [uuid.UUID(int=rng.getrandbits(128), version=4) for _ in range(nodes)]
    names = [f"name-{k}" for k in range(nodes)]
    ages = [k % 90 for k in range(nodes)]
    scores = [k * 0.5 for k in range(nodes)]
    src = [rng.randrange(nodes) for _ in range(edges)]
    dst = [rng.randrange(nodes) for _ in range(edges)]
    weight = [k * 0.25 for k in range(edges)]
    raw = pa.array([i.bytes for i in ids], pa.binary(16))
    text = pa.array([str(i) for i in ids], pa.string())
    pq.write_table(pa.table({"node_id": raw, "name": names, "age": ages, "score": scores}), base / "nodes.parquet")
    pq.write_table(pa.table({"src": raw.take(pa.array(src)), "dst": raw.take(pa.array(dst)), "weight": weight}),
                   base / "edges.parquet")
    pq.write_table(pa.table({"src": raw.take(pa.array(src[:MEM_EDGES])), "dst": raw.take(pa.array(dst[:MEM_EDGES])),
                             "weight": weight[:MEM_EDGES]}), base / "edges_mem.parquet")
    # kuzu keys its nodes by a primary key of its own types: the same ids as text.
    pq.write_table(pa.table({"id": text, "name": names, "age": ages, "score": scores}), base / "k_nodes.parquet")
    pq.write_table(pa.table({"from": text.take(pa.array(src)), "to": text.take(pa.array(dst)), "weight": weight}),
                   base / "k_edges.parquet")
    return [str(i) for i in ids], src


def velkor_measures(base: pathlib.Path, ids, src, nodes, edges, out: dict):
    uri = f"file://{base / 'velkor'}?ns=bench"
    c = velkor.Client(uri)
    start = time.perf_counter()
    c.load_parquet_nodes("Person", str(base / "nodes.parquet"))
    c.commit()
    t_nodes = time.perf_counter() - start
    out["load_nodes"] = nodes / t_nodes
    start = time.perf_counter()
    c.load_parquet_edges("KNOWS", str(base / "edges.parquet"))
    c.commit()
    t_edges = time.perf_counter() - start
    out["load_edges"] = edges / t_edges
    rng = random.Random(11)
    mem_ids = rng.sample(ids, LOOKUPS)
    out["lookup_mem"] = p50_us(lambda i: c.lookup_node("Person", i), mem_ids)
    start = time.perf_counter()
    c.flush()
    t_flush = time.perf_counter() - start
    out["load_flush"] = (nodes + edges) / (t_nodes + t_edges + t_flush)
    del c

    c = velkor.Client(uri)
    c.lookup_node("Person", ids[0])  # fetches the table bytes into the cache
    probe = rng.sample(ids[1:], LOOKUPS)
    out["lookup_cold"] = p50_us(lambda i: c.lookup_node("Person", i), probe)
    out["lookup_again"] = p50_us(lambda i: c.lookup_node("Person", i), probe)

    c.scan_label("Person")
    start = time.perf_counter()
    n = len(c.scan_label("Person"))
    out["scan_label"] = n / (time.perf_counter() - start)
    c.scan_label_arrow("Person")
    start = time.perf_counter()
    n = c.scan_label_arrow("Person").num_rows
    out["scan_arrow"] = n / (time.perf_counter() - start)

    srcs = [ids[rng.choice(src)] for _ in range(EDGE_READS)]
    c.out_edges("KNOWS", srcs[0])
    start = time.perf_counter()
    for s in srcs:
        c.out_edges("KNOWS", s)
    out["out_edges"] = EDGE_READS / (time.perf_counter() - start)

    # Parallel lookups on one client: one thread, then 8 threads at once,
    # each on ids not looked up before on this client (first touch of the
    # id; the row groups are decoded once beforehand by a scan, so neither
    # run pays that alone).
    del c
    c = velkor.Client(uri)
    start = time.perf_counter()
    n = c.scan_label_arrow("Person").num_rows
    out["scan_arrow_first"] = n / (time.perf_counter() - start)
    fresh = rng.sample(ids, LOOKUPS * (1 + THREADS))

    def spin(chunk):
        for i in chunk:
            c.lookup_node("Person", i)

    start = time.perf_counter()
    spin(fresh[:LOOKUPS])
    out["lookup_1t"] = LOOKUPS / (time.perf_counter() - start)
    chunks = [fresh[LOOKUPS * (k + 1):LOOKUPS * (k + 2)] for k in range(THREADS)]
    threads = [threading.Thread(target=spin, args=(chunk,)) for chunk in chunks]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out["lookup_nt"] = LOOKUPS * THREADS / (time.perf_counter() - start)
    del c

    # 100,000 edges still in the memtable over flushed nodes.
    m = velkor.Client(f"file://{base / 'velkor_mem'}?ns=bench")
    m.load_parquet_nodes("Person", str(base / "nodes.parquet"))
    m.commit()
    m.flush()
    m.load_parquet_edges("KNOWS", str(base / "edges_mem.parquet"))
    m.commit()
    mem_src = [ids[s] for s in src[:MEM_EDGES]]
    out["out_edges_mem"] = p50_us(lambda s: m.out_edges("KNOWS", s), rng.sample(mem_src, 500))
    out["in_edges_mem"] = p50_us(lambda s: m.in_edges("KNOWS", s), rng.sample(mem_src, 500))


def kuzu_measures(base: pathlib.Path, ids, src, nodes, edges, out: dict):
    db = kuzu.Database(str(base / "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, PRIMARY KEY(id))")
    conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")
    start = time.perf_counter()
    conn.execute(f"COPY Person FROM '{base / 'k_nodes.parquet'}'")
    t_nodes = time.perf_counter() - start
    out["load_nodes"] = nodes / t_nodes
    start = time.perf_counter()
    conn.execute(f"COPY KNOWS FROM '{base / 'k_edges.parquet'}'")
    t_edges = time.perf_counter() - start
    out["load_edges"] = edges / t_edges
    out["load_flush"] = (nodes + edges) / (t_nodes + t_edges)
    del conn, db

    db = kuzu.Database(str(base / "kuzu"))
    conn = kuzu.Connection(db)
    rng = random.Random(11)
    rng.sample(ids, LOOKUPS)
    lookup = "MATCH (n:Person) WHERE n.id = $id RETURN n.*"
    conn.execute(lookup, {"id": ids[0]}).get_all()
    probe = rng.sample(ids[1:], LOOKUPS)
    out["lookup_cold"] = p50_us(lambda i: conn.execute(lookup, {"id": i}).get_all(), probe)
    scan = "MATCH (n:Person) RETURN n.id, n.name, n.age, n.score"
    conn.execute(scan).get_as_arrow()
    start = time.perf_counter()
    n = conn.execute(scan).get_as_arrow().num_rows
    out["scan_arrow"] = n / (time.perf_counter() - start)
    srcs = [ids[rng.choice(src)] for _ in range(EDGE_READS)]
    expand = "MATCH (a:Person)-[e:KNOWS]->(b:Person) WHERE a.id = $id RETURN b.id, e.weight"
    conn.execute(expand, {"id": srcs[0]}).get_all()
    start = time.perf_counter()
    for s in srcs:
        conn.execute(expand, {"id": s}).get_all()
    out["out_edges"] = EDGE_READS / (time.perf_counter() - start)


def peak_rss_kib():
    """This process's peak resident set: VmHWM (getrusage's maxrss would
    carry over the forking parent's peak across exec)."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# One load-and-flush in this process; prints its time and peak RSS as JSON.
def memory_child(system: str, base: pathlib.Path):
    before = peak_rss_kib()
    start = time.perf_counter()
    phases = {}
    if system == "velkor":
        # Each step's time, so a run shows which one to work on.
        last = start

        def step(name):
            nonlocal last
            now = time.perf_counter()
            phases[name] = now - last
            last = now

        c = velkor.Client(f"file://{base / 'velkor'}?ns=bench")
        c.load_parquet_nodes("Person", str(base / "nodes.parquet"))
        step("load nodes")
        c.commit()
        step("commit nodes")
        c.load_parquet_edges("KNOWS", str(base / "edges.parquet"))
        step("load edges")
        c.commit()
        step("commit edges")
        c.flush()
        step("flush")
        del c
        step("close")
    else:
        db = kuzu.Database(str(base / "kuzu"))
        conn = kuzu.Connection(db)
        conn.execute("CREATE NODE TABLE Person(id STRING, name STRING, age INT64, score DOUBLE, PRIMARY KEY(id))")
        conn.execute("CREATE REL TABLE KNOWS(FROM Person TO Person, weight DOUBLE)")
        conn.execute(f"COPY Person FROM '{base / 'k_nodes.parquet'}'")
        conn.execute(f"COPY KNOWS FROM '{base / 'k_edges.parquet'}'")
        del conn, db
    elapsed = time.perf_counter() - start
    peak = peak_rss_kib()
    print(json.dumps({"seconds": elapsed, "rss_before_kib": before, "rss_peak_kib": peak, "phases": phases}))


def memory_main(nodes: int, edges: int):
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        print(f"generating {nodes:,} nodes and {edges:,} edges", flush=True)
        generate(base, nodes, edges)
        systems = ["velkor"] + (["kuzu"] if kuzu is not None else [])
        seconds = {}
        for system in systems:
            out = subprocess.run([sys.executable, __file__, "--memory-child", system, str(base)],
                                 check=True, capture_output=True, text=True).stdout
            r = json.loads(out.strip().splitlines()[-1])
            seconds[system] = r["seconds"]
            print(f"  {system}: load of both + flush {r['seconds']:.1f} s, "
                  f"{(nodes + edges) / r['seconds']:,.0f} rows/s, peak RSS {r['rss_peak_kib'] / 1024:,.0f} MiB "
                  f"(at start {r['rss_before_kib'] / 1024:,.0f} MiB)", flush=True)
            if r["phases"]:
                print("    " + ", ".join(f"{name} {secs:.2f} s" for name, secs in r["phases"].items()), flush=True)
        if "kuzu" in seconds:
            print(f"  speed ratio velkor / kuzu: {seconds['kuzu'] / seconds['velkor']:.2f}x", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], pathlib.Path(sys.argv[3]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        nodes = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
        edges = int(sys.argv[3]) if len(sys.argv) > 3 else 5_000_000
        memory_main(nodes, edges)
        return
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    edges = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        print(f"generating {nodes:,} nodes and {edges:,} edges", flush=True)
        ids, src = generate(base, nodes, edges)
        v, k = {}, {}
        print("velkor", flush=True)
        velkor_measures(base, ids, src, nodes, edges, v)
        if kuzu is not None:
            print(f"kuzu {kuzu.__version__}", flush=True)
            kuzu_measures(base, ids, src, nodes, edges, k)
        else:
            print("kuzu is not installed: its column stays empty (pip install -r bench/requirements.txt)")
    t = Table()
    t.add("lookup_node after flush and reopen, first touch, p50", v["lookup_cold"], "us",
          k.get("lookup_cold"), higher_is_better=False)
    t.add("lookup_node of the same id again, p50", v["lookup_again"], "us")
    t.add("lookup_node with the rows in the memtable, p50", v["lookup_mem"], "us")
    t.add("scan_label", v["scan_label"], "rows/s", k.get("scan_arrow"))
    t.add("scan_label_arrow", v["scan_arrow"], "rows/s", k.get("scan_arrow"))
    t.add("scan_label_arrow, first after reopen", v["scan_arrow_first"], "rows/s")
    t.add("load_parquet_nodes + commit", v["load_nodes"], "rows/s", k.get("load_nodes"))
    t.add("load_parquet_edges + commit", v["load_edges"], "rows/s", k.get("load_edges"))
    t.add("load of both + flush", v["load_flush"], "rows/s", k.get("load_flush"))
    t.add("out_edges of a random node", v["out_edges"], "calls/s", k.get("out_edges"))
    t.add(f"out_edges, {MEM_EDGES:,} edges in the memtable, p50", v["out_edges_mem"], "us")
    t.add(f"in_edges, {MEM_EDGES:,} edges in the memtable, p50", v["in_edges_mem"], "us")
    t.add("lookup_node, 1 thread", v["lookup_1t"], "calls/s")
    t.add(f"lookup_node, {THREADS} threads on one client", v["lookup_nt"], "calls/s")
    t.show()


if __name__ == "__main__":
    main()
