"""Reads a file:// namespace straight from its files, as an oracle for the
binding's writes: the manifest the latest pointer names, and the node rows
of its node tables through pyarrow."""

import json
import pathlib
import uuid

import pyarrow.parquet as pq


def latest_manifest(root: pathlib.Path, ns: str) -> dict:
    pointers = sorted((root / ns / "manifest" / "pointer").glob("p*.json"))
    pointer = json.loads(pointers[-1].read_text())
    return json.loads((root / pointer["manifest_path"]).read_text())


def flushed_nodes(root: pathlib.Path, ns: str) -> dict:
    """id text -> {"labels", "properties", "lsn", "schema_version"} of every
    live node in the node tables (newest row of each id wins)."""
    manifest = latest_manifest(root, ns)
    names = manifest["label_dict"]
    newest = {}
    for sst in manifest["ssts"]:
        if sst["kind"] != "Nodes":
            continue
        for row in pq.read_table(root / ns / sst["path"]).to_pylist():
            node_id = str(uuid.UUID(bytes=row["node_id"]))
            if node_id in newest and newest[node_id]["lsn"] > row["lsn"]:
                continue
            properties = json.loads(row["__overflow_json"] or "{}")
            for column, value in row.items():
                if column.startswith("prop_") and value is not None:
                    properties[column[len("prop_"):]] = value
            newest[node_id] = {
                "tombstone": row["tombstone"],
                "labels": sorted(names[i] for i in row["__labels"]),
                "properties": properties,
                "lsn": row["lsn"],
                "schema_version": row["__schema_version"],
            }
    return {k: v for k, v in newest.items() if not v["tombstone"]}


def edge_counts(root: pathlib.Path, ns: str) -> dict:
    """edge type -> row count of its forward tables."""
    counts = {}
    for sst in latest_manifest(root, ns)["ssts"]:
        if sst["kind"] == "EdgesFwd":
            counts[sst["scope"]] = counts.get(sst["scope"], 0) + sst["row_count"]
    return counts


def new_id() -> str:
    return str(uuid.uuid4())
