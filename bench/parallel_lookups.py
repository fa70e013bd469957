"""Point lookups from one Python thread and from 8 threads on one client.

    .venv/bin/python bench/parallel_lookups.py [--nodes N] [--lookups L]

One graph of N `Person` nodes with 3 properties is bulk-loaded and flushed,
then first-touch `lookup_node` calls (ids this client has not read before)
are timed from 1 thread and from 8 threads, each on a freshly opened client:

- local: a `file://` namespace; a lookup reads the row's pages from disk
  (or from the page cache of the operating system);
- gcs: the same graph in a GCS emulator (fake-gcs-server from scripts/setup,
  on loopback), where a lookup waits on a few small ranged requests.
- warm: the local graph again, every id already looked up once, so memory
  answers each call and the interpreter lock is held throughout.

A read takes its snapshot under the session lock and does its fetching and
decoding without it and without the interpreter lock, so lookups that wait
on the store overlap; a call that memory answers is mostly Python work and
cannot run faster from more Python threads.
"""

import argparse
import importlib.util
import json
import os
import pathlib
import random
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

import pyarrow as pa
import pyarrow.parquet as pq

import velkor

THREADS = 8
ROOT = pathlib.Path(__file__).resolve().parent.parent


def generate(path: pathlib.Path, nodes: int):
    rng = random.Random(7)
    ids = [uuid.UUID(int=rng.getrandbits(128), version=4) for _ in range(nodes)]
    pq.write_table(pa.table({"node_id": pa.array([i.bytes for i in ids], pa.binary(16)),
                             "name": [f"name-{k}" for k in range(nodes)],
                             "age": [k % 90 for k in range(nodes)],
                             "score": [k * 0.5 for k in range(nodes)]}), path)
    return [str(i) for i in ids]


def load(uri: str, parquet: pathlib.Path):
    c = velkor.Client(uri)
    c.load_parquet_nodes("Person", str(parquet))
    c.commit()
    c.flush()


def rate(client, chunks):
    def spin(chunk):
        for i in chunk:
            client.lookup_node("Person", i)

    threads = [threading.Thread(target=spin, args=(chunk,)) for chunk in chunks]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(len(c) for c in chunks) / (time.perf_counter() - start)


def one_and_many(uri: str, ids, lookups: int, rng, warm=False):
    """Calls/s from 1 thread and from THREADS threads, each on a new client
    and each making the same number of lookups in all, so that both pay the
    same one-time costs (the page index, dictionary pages)."""
    figures = []
    for n in (1, THREADS):
        picked = rng.sample(ids, lookups)
        chunks = [picked[k::n] for k in range(n)]
        client = velkor.Client(uri)
        client.lookup_node("Person", ids[0])  # opens the table's index and footer
        if warm:
            rate(client, chunks)
        figures.append(rate(client, chunks))
        del client
    return figures


def start_gcs(workdir: str):
    spec = importlib.util.spec_from_file_location("cloud_emulators", ROOT / "scripts" / "cloud_emulators.py")
    emulators = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(emulators)
    name, argv_of = next((n, a) for v, n, a in emulators.emulators() if v == "VELKOR_TEST_GCS_ENDPOINT")
    proc, port = emulators.start_emulator(name, argv_of, workdir)
    endpoint = f"http://127.0.0.1:{port}"
    request = urllib.request.Request(f"{endpoint}/storage/v1/b", data=json.dumps({"name": "bench"}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    urllib.request.urlopen(request).read()
    return emulators, proc, endpoint


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--lookups", type=int, default=4000, help="lookups in each timed run")
    args = parser.parse_args()
    rng = random.Random(11)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        ids = generate(base / "nodes.parquet", args.nodes)
        local = f"file://{base / 'velkor'}?ns=bench"
        load(local, base / "nodes.parquet")
        rows.append(("local, first touch", *one_and_many(local, ids, args.lookups, rng)))
        rows.append(("local, warm", *one_and_many(local, ids, args.lookups, rng, warm=True)))
        emulators = proc = None
        try:
            emulators, proc, endpoint = start_gcs(tmp)
            os.environ["STORAGE_EMULATOR_HOST"] = endpoint
            gcs = "gs://bench/graph?ns=bench"
            load(gcs, base / "nodes.parquet")
            rows.append(("gcs emulator, first touch", *one_and_many(gcs, ids, args.lookups // 4, rng)))
        except (RuntimeError, OSError) as error:
            print(f"gcs emulator left out: {error}", file=sys.stderr)
        finally:
            if proc is not None:
                emulators.stop_emulator(proc)
    print(f"lookup_node, {args.nodes:,} flushed nodes, calls/s on one client")
    print(f"{'case':<28}{'1 thread':>12}{f'{THREADS} threads':>12}{'scaling':>10}")
    for name, one, many in rows:
        print(f"{name:<28}{one:>12,.0f}{many:>12,.0f}{many / one:>9.2f}x")


if __name__ == "__main__":
    main()
