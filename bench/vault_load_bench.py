"""Throughput and peak memory of Client.load_vault on a generated vault:
notes with front matter, wikilinks, Markdown links, embeds, nested tags and
a code block each. The load runs in a fresh child process so its peak
resident set is its own; the figure includes the walk, the parse, the
staging and every commit, on a file:// namespace.

    .venv/bin/python bench/vault_load_bench.py [notes]
"""

import json
import pathlib
import random
import resource
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, resource, sys, time
import velkor
vault, uri, prune = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
client = velkor.Client(uri)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
stats = client.load_vault(vault, prune=prune)
elapsed = time.perf_counter() - start
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "rss_before_kib": before, "rss_peak_kib": after, "stats": stats}))
"""


def note_text(k: int, notes: int, rng: random.Random) -> str:
    links = " ".join(f"[[Note {rng.randrange(notes)}]]" for _ in range(5))
    md_links = " ".join(f"[see](Note%20{rng.randrange(notes)}.md)" for _ in range(2))
    tags = " ".join(f"#topic/{rng.randrange(50)}/{rng.randrange(10)}" for _ in range(3))
    return (
        f"---\ntitle: Note {k}\ncreated: 2024-01-{k % 28 + 1:02d}\nrating: {k % 5}.5\n"
        f"tags: [area/{k % 20}, status]\naliases: [n{k}]\nup: \"[[Note {k // 10}]]\"\n---\n"
        f"# Note {k}\n\nSome text about note {k} with {links}.\n\n"
        f"Also {md_links} and ![[Note {rng.randrange(notes)}]] {tags}\n\n"
        "```python\nprint('[[not a link]] #not-a-tag')\n```\n\n"
        + "Filler paragraph with `inline code` and words. " * 8 + "\n"
    )


def write_vault(root: pathlib.Path, notes: int) -> int:
    rng = random.Random(42)
    size = 0
    for k in range(notes):
        folder = root / f"folder{k % 100}"
        folder.mkdir(parents=True, exist_ok=True)
        text = note_text(k, notes, rng)
        (folder / f"Note {k}.md").write_text(text)
        size += len(text.encode())
    return size


def run(vault: pathlib.Path, uri: str, prune: bool) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(vault), uri, "1" if prune else "0"],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def main() -> None:
    notes = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    with tempfile.TemporaryDirectory() as tmp:
        base = pathlib.Path(tmp)
        size = write_vault(base / "vault", notes)
        uri = f"file://{base / 'store'}?ns=bench"
        print(f"vault: {notes:,} notes, {size / 2**20:.1f} MiB of Markdown")
        for label, prune in (("first load", False), ("reload with prune", True)):
            r = run(base / "vault", uri, prune)
            s = r["stats"]
            print(f"{label:<18} {r['seconds']:7.3f} s  {notes / r['seconds']:>9,.0f} notes/s  "
                  f"peak RSS {r['rss_peak_kib'] / 1024:7.1f} MiB (+{(r['rss_peak_kib'] - r['rss_before_kib']) / 1024:.1f} "
                  f"over the opened client)  links {s['links_resolved']:,}  tags {s['tags_loaded']:,}  "
                  f"commits {s['commit_batches']}")


if __name__ == "__main__":
    main()
