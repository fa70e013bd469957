"""Client.load_vault over a small vault written here: the walk (skipped
folders, a symlink cycle, a FIFO named like a note), front matter, links,
embeds, tags, resolution, placeholders, pruning and the counters. Ids are
checked against BLAKE3 computed by the PyPI `blake3` package."""

import os
import subprocess
import sys
import textwrap
import uuid

import pytest
from blake3 import blake3

import velkor

COUNTER_ORDER = [
    "notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
    "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
    "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
    "subtag_edges", "subtag_edges_pruned", "commit_batches", "outside_links_skipped",
]

HOME = """---
title: Home Page
rating: 4.5
count: 3
draft: false
created: 2024-01-15
people: [Ann, Bob]
tags: [project/alpha, home]
aliases: [Start, Alpha]
up: "[[Index]]"
lsn: 7
---
Welcome #inbox/today and [[Projects/Alpha|the alpha]] and [[Beta#Plans]].
See [b](Beta.md), [m](mailto:x@y.md) and ![[diagram.png]] and ![[Alpha]].
`[[Hidden]] #hidden`

```
[[AlsoHidden]] #alsohidden
```
"""

VAULT = {
    ".hidden.md": "---\ntitle: [unclosed\n---\nhidden note\n",
    "Beta.md": "Body of beta #inbox\n",
    "Home.md": HOME,
    "Index.md": "---\naliases: idx\n---\nIndex of [[home]] and [[IDX]] and [[Nowhere]].\n",
    "Projects/Alpha.md": "[[Home]] [[Start]] [[Missing]] #project/alpha\n",
    "archive/Beta.md": "Old beta [[Home]]\n",
    "notes.md/Inner.md": "#deep/er/est\n",
    # Never read as notes.
    "_templates/T.md": "[[Home]] #template\n",
    ".obsidian/x.md": "[[Home]]\n",
    "Note.MD": "[[Home]]\n",
    "plain.txt": "[[Home]]\n",
}

# Hand-counted on VAULT with the default options.
EXPECTED = {
    "notes_loaded": 7, "links_resolved": 7, "links_dangling": 2, "embeds_resolved": 1, "embeds_dangling": 1,
    "name_collisions": 1, "aliases_registered": 2, "notes_pruned": 0, "links_pruned": 0, "embeds_pruned": 0,
    "placeholders_created": 0, "tags_loaded": 8, "tag_links": 6, "tags_pruned": 0, "tag_links_pruned": 0,
    "subtag_edges": 4, "subtag_edges_pruned": 0, "commit_batches": 0, "outside_links_skipped": 0,
}
MUTATIONS = 7 + 7 + 1 + 8 + 6 + 4


def note_id(key):
    return str(uuid.UUID(bytes=blake3(key.encode()).digest()[:16]))


def tag_id(path):
    return str(uuid.UUID(bytes=blake3(b"\0tag\0" + path.encode()).digest()[:16]))


def write_vault(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text if isinstance(text, bytes) else text.encode())


@pytest.fixture
def vault(tmp_path):
    root = tmp_path / "vault"
    write_vault(root, VAULT)
    os.symlink(root, root / "loop")  # a cycle back to the root
    os.mkfifo(root / "fifo.md")      # would block a plain read forever
    return root


@pytest.fixture
def client(file_ns):
    return velkor.Client(file_ns[0])


def edges(client, edge_type):
    return {(e["src"], e["dst"]) for e in client.scan_edge_type(edge_type)}


def graph(client):
    """Nodes and edges as the loader's names hold them, without LSNs."""
    nodes = {n["id"]: (n["labels"], n["properties"]) for label in ("Note", "Tag") for n in client.scan_label(label)}
    return nodes, {t: edges(client, t) for t in ("LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF")}


def test_counters_on_the_fixture(vault, client):
    stats = client.load_vault(str(vault))
    assert list(stats) == COUNTER_ORDER
    assert stats == EXPECTED
    assert client.commit() is None  # the load committed its own writes


def test_notes_carry_front_matter_and_their_own_properties(vault, client):
    client.load_vault(str(vault))
    home = client.lookup_node("Note", note_id("home"))
    assert home["schema_version"] == 1 and home["labels"] == ["Note"]
    props = home["properties"]
    text = HOME
    assert props == {
        "title": "Home Page", "rating": 4.5, "count": 3, "draft": False, "created": "2024-01-15",
        "people": ["Ann", "Bob"], "tags": ["project/alpha", "home", "inbox/today"],
        "aliases": ["Start", "Alpha"], "up": "[[Index]]", "path": "Home.md", "key": "home",
        "body": text[text.index("Welcome"):], "content_hash": blake3(text.encode()).hexdigest(),
    }
    hidden = client.lookup_node("Note", note_id(".hidden"))["properties"]  # invalid YAML: no front matter
    assert (hidden["title"], hidden["body"]) == (".hidden", "hidden note\n")
    # Duplicate stems share an id; the later path is staged last and wins.
    assert client.lookup_node("Note", note_id("beta"))["properties"]["path"] == "archive/Beta.md"
    assert client.lookup_node("Note", note_id("inner"))["properties"]["path"] == "notes.md/Inner.md"
    paths = sorted(n["properties"]["path"] for n in client.scan_label("Note"))
    assert paths == [".hidden.md", "Home.md", "Index.md", "Projects/Alpha.md", "archive/Beta.md",
                     "notes.md/Inner.md"]


def test_links_embeds_and_tags_become_edges(vault, client):
    client.load_vault(str(vault))
    home, alpha, beta, index = (note_id(k) for k in ("home", "alpha", "beta", "index"))
    assert edges(client, "LINKS_TO") == {
        (home, alpha), (home, beta), (home, index), (index, home), (index, index), (alpha, home), (beta, home)}
    assert edges(client, "EMBEDS") == {(home, alpha)}
    tags = {"inbox", "project/alpha", "project", "home", "inbox/today", "deep/er/est", "deep/er", "deep"}
    assert {n["id"]: n["properties"] for n in client.scan_label("Tag")} == {tag_id(t): {"name": t} for t in tags}
    assert edges(client, "TAGGED") == {
        (beta, tag_id("inbox")), (home, tag_id("project/alpha")), (home, tag_id("home")),
        (home, tag_id("inbox/today")), (alpha, tag_id("project/alpha")), (note_id("inner"), tag_id("deep/er/est"))}
    assert edges(client, "SUBTAG_OF") == {
        (tag_id("project/alpha"), tag_id("project")), (tag_id("inbox/today"), tag_id("inbox")),
        (tag_id("deep/er/est"), tag_id("deep/er")), (tag_id("deep/er"), tag_id("deep"))}


def test_placeholders_stand_in_for_missing_targets(vault, client):
    stats = client.load_vault(str(vault), placeholders=True)
    assert stats == EXPECTED | {"placeholders_created": 3}
    for key in ("diagram.png", "nowhere", "missing"):
        node = client.lookup_node("Note", note_id(key))
        assert node["properties"] == {"key": key, "title": key, "placeholder": True}
    assert (note_id("index"), note_id("nowhere")) in edges(client, "LINKS_TO")
    assert (note_id("home"), note_id("diagram.png")) in edges(client, "EMBEDS")


def test_reload_after_an_edit_changes_only_that_note(vault, client):
    client.load_vault(str(vault))
    nodes_before, edges_before = graph(client)
    (vault / "Projects/Alpha.md").write_text("[[Beta]] #project/alpha\n")
    stats = client.load_vault(str(vault), prune=True)
    assert stats == EXPECTED | {"links_dangling": 1, "links_pruned": 1}
    nodes_after, edges_after = graph(client)
    alpha, home, beta = note_id("alpha"), note_id("home"), note_id("beta")
    changed = {i for i in nodes_before if nodes_before[i] != nodes_after.get(i)}
    assert changed == {alpha} and nodes_after.keys() == nodes_before.keys()
    assert nodes_after[alpha][1]["body"] == "[[Beta]] #project/alpha\n"
    assert edges_after["LINKS_TO"] == edges_before["LINKS_TO"] - {(alpha, home)} | {(alpha, beta)}
    assert {t: e for t, e in edges_after.items() if t != "LINKS_TO"} == \
        {t: e for t, e in edges_before.items() if t != "LINKS_TO"}
    # Loading again without changes stages the same graph and counts the same.
    assert client.load_vault(str(vault)) == EXPECTED | {"links_dangling": 1}
    assert graph(client) == (nodes_after, edges_after)


def test_prune_with_an_empty_vault_removes_everything(vault, client, tmp_path):
    outsider = str(uuid.uuid4())
    client.upsert_node("Note", outsider, {"x": 1})  # not from the vault, committed below
    client.load_vault(str(vault))
    empty = tmp_path / "empty"
    empty.mkdir()
    stats = client.load_vault(str(empty), prune=True)
    assert stats == dict.fromkeys(COUNTER_ORDER, 0) | {
        "notes_pruned": 7, "links_pruned": 7, "embeds_pruned": 1, "tags_pruned": 8, "tag_links_pruned": 6,
        "subtag_edges_pruned": 4}
    assert graph(client) == ({}, dict.fromkeys(("LINKS_TO", "EMBEDS", "TAGGED", "SUBTAG_OF"), set()))


def test_commit_every_commits_during_the_load(vault, client):
    assert client.load_vault(str(vault), commit_every=1)["commit_batches"] == MUTATIONS
    assert client.load_vault(str(vault), commit_every=0)["commit_batches"] == 0
    assert client.load_vault(str(vault), commit_every=10)["commit_batches"] == MUTATIONS // 10


def test_custom_label_and_edge_type(vault, client):
    client.load_vault(str(vault), label="Doc", edge_type="REFERS")
    assert len(client.scan_label("Doc")) == 6 and client.scan_label("Note") == []
    assert len(edges(client, "REFERS")) == 7


@pytest.mark.parametrize("setup", ["missing", "file", "invalid_utf8", "broken_link"])
def test_walk_failures_load_nothing(tmp_path, client, setup):
    root = tmp_path / "v"
    if setup == "file":
        root.write_text("not a directory")
    elif setup == "invalid_utf8":
        write_vault(root, {"good.md": "[[x]]", "sub/bad.md": b"caf\xe9"})
    elif setup == "broken_link":
        write_vault(root, {"good.md": "x"})
        os.symlink(root / "nowhere", root / "gone.md")
    with pytest.raises(RuntimeError) as caught:
        client.load_vault(str(root))
    # The whole chain of causes, down to the file system's own words.
    cause = {"missing": "No such file or directory", "file": "Not a directory",
             "invalid_utf8": f"reading {root}/sub/bad.md: stream did not contain valid UTF-8",
             "broken_link": f"reading {root}/gone.md: No such file or directory"}[setup]
    assert str(caught.value).startswith(f"vault load failed: walking vault at {root}: ")
    assert cause in str(caught.value)
    assert client.commit() is None
    assert client.scan_label("Note") == []


def test_arguments_are_checked_before_anything_runs(vault, client):
    with pytest.raises(TypeError, match=r"^argument 'prune': 'int' object cannot be converted to 'PyBool'$"):
        client.load_vault(str(vault), prune=1)
    with pytest.raises(TypeError, match=r"^argument 'placeholders': 'NoneType' object cannot be converted to 'PyBool'$"):
        client.load_vault(str(vault), placeholders=None)
    with pytest.raises(OverflowError):
        client.load_vault(str(vault), commit_every=-1)
    with pytest.raises(TypeError):
        client.load_vault()
    assert client.scan_label("Note") == []


def test_method_signature_and_doc():
    method = velkor.Client.load_vault
    assert method.__text_signature__ == (
        '($self, path, label="Note", edge_type="LINKS_TO", commit_every=1000, prune=False, placeholders=False)')
    assert method.__doc__.startswith("Load an Obsidian-style markdown vault into this namespace as a graph.\n\n")
    assert "`commit_batches` and `outside_links_skipped`." in method.__doc__


def test_links_out_of_the_vault_are_skipped_unread(tmp_path, client):
    root, outside = tmp_path / "v", tmp_path / "outside"
    write_vault(root, {"in.md": "[[secret]] [[env]]"})
    write_vault(outside, {"secret.md": "token: SECRET", "dir/deep.md": "SECRET"})
    os.symlink(outside / "secret.md", root / "secret.md")
    os.symlink(outside / "dir", root / "dir")
    os.symlink("/proc/self/environ", root / "env.md")
    os.symlink(root / "in.md", root / "again.md")
    stats = client.load_vault(str(root))
    assert (stats["notes_loaded"], stats["outside_links_skipped"]) == (2, 3)
    bodies = [n["properties"].get("body", "") for n in client.scan_label("Note")]
    assert sorted(bodies) == ["[[secret]] [[env]]", "[[secret]] [[env]]"]


# A note's load runs in a child process, so a crash fails its case instead
# of ending the run.
_LOAD_VAULT = textwrap.dedent("""
    import sys, velkor
    try:
        print(velkor.Client("memory://v").load_vault(sys.argv[1]))
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.parametrize("front_matter", [
    # An alias inside the node it names expands without end.
    pytest.param("a: &x [*x]", id="list-holds-itself"),
    pytest.param("a: &x {b: *x}", id="map-holds-itself"),
    pytest.param("tags: &x [t, *x]", id="tags-hold-themselves"),
    # A long text gives the walk a large budget.
    pytest.param("# " + "p" * 100_000 + "\na: &x [*x]", id="long-text-list-holds-itself"),
])
def test_front_matter_aliases_nested_without_end_are_refused(tmp_path, front_matter):
    root = tmp_path / "v"
    write_vault(root, {"loop.md": f"---\n{front_matter}\n---\nbody\n"})
    done = subprocess.run([sys.executable, "-c", _LOAD_VAULT, str(root)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, f"the process died ({done.returncode}): {done.stderr[-2000:]}"
    assert done.stdout.strip() == (f"vault load failed: walking vault at {root}: reading {root}/loop.md: "
                                   "front matter expands its YAML aliases past 64 values per byte of the note")


def test_a_front_matter_alias_bomb_is_refused_naming_its_note(tmp_path, client):
    levels = ["a: &a [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 10):
        below = chr(ord("a") + i - 1)
        levels.append(f"{chr(ord('a') + i)}: &{chr(ord('a') + i)} [" + ", ".join([f"*{below}"] * 10) + "]")
    root = tmp_path / "v"
    write_vault(root, {"fine.md": "---\nbase: &b {x: 1}\nagain: *b\n---\n", "bomb.md": "---\n" + "\n".join(levels)
                       + "\n---\nbody\n"})
    with pytest.raises(RuntimeError, match=f"reading {root}/bomb.md: front matter expands its YAML aliases"):
        client.load_vault(str(root))
    assert client.scan_label("Note") == []
    (root / "bomb.md").unlink()
    client.load_vault(str(root))
    [note] = client.scan_label("Note")
    assert note["properties"]["again"] == {"x": 1}
