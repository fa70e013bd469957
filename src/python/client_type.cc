// The Client type object: slots, method table, docs and text signatures.
#include "python/client_object.h"

namespace velkor::python {
namespace {

// Turns a keyword method, a function taking (self, args, kwargs), into the two-argument
// PyCFunction that PyMethodDef stores. The step through void (*)() keeps compilers from warning
// about a cast between unlike function types. The cast also removes the signature check: a
// function of the wrong shape still compiles and fails only when called. The macro therefore
// belongs with METH_VARARGS | METH_KEYWORDS, the flags that make the interpreter pass all three
// arguments. The METH_NOARGS rows name their functions directly, so the compiler still checks
// those.
#define VELKOR_KEYWORDS(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// A docstring that opens with the method's own name and a bracketed list closed by ")\n--\n\n" is
// split by CPython: the first part becomes __text_signature__, which inspect and help() read, and
// the rest becomes __doc__. If the name or the marker is off, the whole string shows up as plain
// documentation. The signature binds nothing; the functions parse their own arguments. A renamed
// parameter must thus change in both places: "lookup_node($self, label, id)" matches the names
// {"label", "id"} in kLookupNode. The type's method descriptors point into this array, so it needs
// static storage, and the null row ends it.
PyMethodDef client_methods[] = {
    {"upsert_node", VELKOR_KEYWORDS(client_upsert_node), METH_VARARGS | METH_KEYWORDS,
     "upsert_node($self, label, id, properties)\n--\n\n"
     "Stage a node upsert into the current batch."},
    {"upsert_node_with_labels", VELKOR_KEYWORDS(client_upsert_node_with_labels), METH_VARARGS | METH_KEYWORDS,
     "upsert_node_with_labels($self, labels, id, properties)\n--\n\n"
     "Stage a multi-label node upsert into the current batch. `labels` is the\n"
     "full label set the node carries; the node is keyed by `id` alone, so a\n"
     "later upsert with a different set replaces it (last-write-wins)."},
    {"tombstone_node", VELKOR_KEYWORDS(client_tombstone_node), METH_VARARGS | METH_KEYWORDS,
     "tombstone_node($self, label, id)\n--\n\n"
     "Stage a node tombstone into the current batch."},
    {"upsert_edge", VELKOR_KEYWORDS(client_upsert_edge), METH_VARARGS | METH_KEYWORDS,
     "upsert_edge($self, edge_type, src, dst, properties)\n--\n\n"
     "Stage an edge upsert into the current batch. `edge_type` becomes part\n"
     "of table names, so it must hold no \"/\", backslash, NUL or control\n"
     "character, not be \".\" or \"..\", and stay short enough for a 255-byte\n"
     "file name (about 200 ASCII bytes); ValueError otherwise."},
    {"load_parquet_nodes", VELKOR_KEYWORDS(client_load_parquet_nodes), METH_VARARGS | METH_KEYWORDS,
     "load_parquet_nodes($self, label, path, commit_every=0)\n--\n\n"
     "Bulk-load nodes from a Parquet file. Required column `node_id`\n"
     "(`FixedSizeBinary(16)` raw UUID); every other column becomes a\n"
     "property. `commit_every` rows per durability boundary (`0` leaves\n"
     "everything pending for a final `commit()` / `flush()`). Returns the\n"
     "number of rows loaded. This is the file-to-graph fast path, no\n"
     "per-row dict construction. `path` must name a regular file (links\n"
     "are followed); a FIFO, device or directory is refused unread.\n\n"
     "A failed load leaves nothing of itself pending: with `commit_every=0`\n"
     "none of its rows stay staged, while writes staged before the call stay\n"
     "pending; with `commit_every>0` the batches it already committed stay\n"
     "committed and the rest of the failing batch is dropped."},
    {"load_parquet_edges", VELKOR_KEYWORDS(client_load_parquet_edges), METH_VARARGS | METH_KEYWORDS,
     "load_parquet_edges($self, edge_type, path, commit_every=0)\n--\n\n"
     "Bulk-load edges from a Parquet file. Required columns `src` / `dst`\n"
     "(`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a\n"
     "property. Endpoint nodes must already exist, so load the node files\n"
     "first. Returns the number of edges loaded. `edge_type` becomes part of\n"
     "table names, so it must hold no \"/\", backslash, NUL or control character,\n"
     "not be \".\" or \"..\", and stay short (ValueError otherwise). `path` and\n"
     "`commit_every` as for `load_parquet_nodes`, and a failed load alike\n"
     "leaves nothing of itself pending: with `commit_every=0` none of its\n"
     "rows stay staged; with `commit_every>0` the batches it already\n"
     "committed stay and the rest of the failing batch is dropped."},
    {"tombstone_edge", VELKOR_KEYWORDS(client_tombstone_edge), METH_VARARGS | METH_KEYWORDS,
     "tombstone_edge($self, edge_type, src, dst)\n--\n\n"
     "Stage an edge tombstone into the current batch."},
    {"cypher", VELKOR_KEYWORDS(client_cypher), METH_VARARGS | METH_KEYWORDS,
     "cypher($self, query, params=None)\n--\n\n"
     "Run one Cypher statement and return its QueryResult. `params` maps\n"
     "parameter names (without `$`) to values. Parse and planning errors\n"
     "raise ValueError, execution errors RuntimeError. Other Python threads\n"
     "run while the statement does. Ctrl-C on the main thread stops the\n"
     "statement and raises KeyboardInterrupt once it has stopped."},
    {"acypher", VELKOR_KEYWORDS(client_acypher), METH_VARARGS | METH_KEYWORDS,
     "acypher($self, query, params=None)\n--\n\n"
     "Like cypher, but returns an asyncio future at once; the statement runs\n"
     "on a background pool and the future completes on the running event\n"
     "loop. Cancelling the future stops the statement and leaves nothing of\n"
     "it staged."},
    {"commit", client_commit, METH_NOARGS,
     "commit($self)\n--\n\n"
     "Durably commit the current batch (WAL append + manifest CAS).\n"
     "Returns the last LSN persisted, or `None` when the batch was empty."},
    {"flush", client_flush, METH_NOARGS,
     "flush($self)\n--\n\n"
     "Flush the memtable into L0 SSTs."},
    {"lookup_node", VELKOR_KEYWORDS(client_lookup_node), METH_VARARGS | METH_KEYWORDS,
     "lookup_node($self, label, id)\n--\n\n"
     "Look up a single node by `(label, id)`."},
    {"out_edges", VELKOR_KEYWORDS(client_out_edges), METH_VARARGS | METH_KEYWORDS,
     "out_edges($self, edge_type, src)\n--\n\n"
     "All outgoing edges of `(edge_type, src)`."},
    {"in_edges", VELKOR_KEYWORDS(client_in_edges), METH_VARARGS | METH_KEYWORDS,
     "in_edges($self, edge_type, dst)\n--\n\n"
     "All incoming edges of `(edge_type, dst)`."},
    {"scan_label", VELKOR_KEYWORDS(client_scan_label), METH_VARARGS | METH_KEYWORDS,
     "scan_label($self, label)\n--\n\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins)."},
    {"scan_edge_type", VELKOR_KEYWORDS(client_scan_edge_type), METH_VARARGS | METH_KEYWORDS,
     "scan_edge_type($self, edge_type)\n--\n\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {"merge_nodes", VELKOR_KEYWORDS(client_merge_nodes), METH_VARARGS | METH_KEYWORDS,
     "merge_nodes($self, label, rows)\n--\n\n"
     "Stage a batch of node upserts with a single pass through the runtime\n"
     "and the session lock. Each row is a dict of str keys that must hold a\n"
     "string \"id\" (a UUID); its other keys become node properties. Returns\n"
     "the number of rows staged. As with `upsert_node`, the mutations are\n"
     "durable only after a later `commit()`."},
    {"merge_edges", VELKOR_KEYWORDS(client_merge_edges), METH_VARARGS | METH_KEYWORDS,
     "merge_edges($self, edge_type, rows)\n--\n\n"
     "Stage a batch of edge upserts. Each row needs \"src\" and \"dst\" UUID\n"
     "strings; its remaining keys become edge properties. Returns the number\n"
     "of rows staged. As with `upsert_edge`, the mutations are durable only\n"
     "after a later `commit()`."},
    {"scan_label_arrow", VELKOR_KEYWORDS(client_scan_label_arrow), METH_VARARGS | METH_KEYWORDS,
     "scan_label_arrow($self, label)\n--\n\n"
     "Scan every node under `label` into a `pyarrow.Table`. Columns: `id`,\n"
     "`label`, `labels`, `lsn`, `schema_version`, then one column per\n"
     "property key found on any scanned node (the union, in byte order of\n"
     "the names); a node without a key holds `None` (null) there. Column\n"
     "types are inferred by `pyarrow.array` from the Python values."},
    {"load_vault", VELKOR_KEYWORDS(client_load_vault), METH_VARARGS | METH_KEYWORDS,
     "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, prune=False, "
     "placeholders=False)\n--\n\n"
     "Load an Obsidian-style markdown vault into this namespace as a graph.\n"
     "\n"
     "Each `.md` note under `path` becomes a node (default label `Note`),\n"
     "each `[[wikilink]]` an edge (default type `LINKS_TO`), and YAML\n"
     "frontmatter becomes node properties; the raw note body is kept as a\n"
     "`body` property. Unlike `upsert_node` / `upsert_edge`, this commits\n"
     "the load before returning, so the graph is durable on exit.\n"
     "\n"
     "With `prune=True` the load mirrors the vault: notes and links removed\n"
     "from `path` since a previous load are tombstoned, so the graph stays a\n"
     "faithful index. The default (`prune=False`) is additive.\n"
     "\n"
     "Each note's string tags also become shared `:Tag` nodes linked by\n"
     "`:TAGGED` edges, so tag traversals run on the graph. With\n"
     "`placeholders=True`, links/embeds whose target has no real note get a\n"
     "stub `:Note` (`placeholder: true`) so unresolved references show up.\n"
     "\n"
     "Returns a dict with `notes_loaded`, `links_resolved`, `links_dangling`,\n"
     "`embeds_resolved`, `embeds_dangling`, `name_collisions`,\n"
     "`aliases_registered`, `notes_pruned`, `links_pruned`, `embeds_pruned`,\n"
     "`tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,\n"
     "`subtag_edges`, `subtag_edges_pruned`, `placeholders_created`,\n"
     "`commit_batches` and `outside_links_skipped`.\n"
     "\n"
     "Symbolic links are followed only while their targets stay inside\n"
     "`path`: a link to a file or folder outside the vault is skipped\n"
     "unread and counted in `outside_links_skipped`."},
    {"cache_stats", client_cache_stats, METH_NOARGS,
     "cache_stats($self)\n--\n\n"
     "Return `(hits, misses, inserts, usage_bytes)` for the cache."},
    {"namespace_prefix", client_namespace_prefix, METH_NOARGS, "namespace_prefix($self)\n--\n\n"},
    {"_store_reads", client_store_reads, METH_NOARGS,
     "_store_reads($self)\n--\n\n"
     "`(reads, bytes)` fetched from the store so far (a local directory counts\n"
     "them; other stores give zeros). Only grows; for tests and benchmarks."},
    {"store_repr", client_store_repr, METH_NOARGS,
     "store_repr($self)\n--\n\n"
     "Inspect the absolute URI form of the underlying store, for\n"
     "debugging."},
    {nullptr, nullptr, 0, nullptr},
};

#undef VELKOR_KEYWORDS

// What PyType_FromSpec installs on the type, ended by the zero slot. Slot values are void*, hence
// the casts; the doc text is only read and copied. There is no Py_tp_init: constructor arguments
// go to client_new, and the inherited object.__init__ accepts them because tp_new is overridden.
// Memory from the C API runs no C++ constructors or destructors by itself, so C++ members of
// ClientObject depend on client_new and client_dealloc for both. Instances of a heap type also own
// a reference to their type, which deallocation has to give back.
PyType_Slot client_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Client(uri, cache_bytes=None)\n--\n\n"
                    "A handle on one namespace: the object store it lives in, the writer\n"
                    "session that stages and commits its mutations, and the thread pool\n"
                    "that runs every storage call on behalf of synchronous Python code.")},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, client_methods},
    {0, nullptr},
};

// The name splits at its last dot: "velkor" becomes __module__ and "Client" becomes __name__,
// which the "Client(" at the start of the doc slot has to match for its signature to be found. The
// size follows ClientObject, so new fields need no change here, and item size 0 means that
// instances have no variable-length tail. Without Py_TPFLAGS_BASETYPE, subclassing from Python
// raises TypeError. Without Py_TPFLAGS_HAVE_GC the cycle collector does not track instances, so a
// field that owns arbitrary Python objects would call for that flag plus traverse and clear slots.
PyType_Spec client_spec = {
    "velkor.Client",
    static_cast<int>(sizeof(ClientObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    client_slots,
};

}  // namespace

// Returns a borrowed reference: the static keeps the one that PyType_FromSpec created, so a caller
// that hands the type to something that steals references must take its own first. Returns null
// with an exception set on failure. The static initializer runs once even when creation fails, so
// a null result is kept and later calls do not try again.
PyObject* client_type() {
  // Created once under the interpreter lock and kept for the process.
  static PyObject* type = PyType_FromSpec(&client_spec);
  // On the call that fails, PyType_FromSpec has already set an exception, and the PyErr_Occurred
  // test keeps that more exact error. On a later call the pointer is still null but the first
  // exception may have been handled and cleared. Returning null with nothing set would then
  // surface as a SystemError, so this branch supplies an error.
  if (type == nullptr && !PyErr_Occurred()) {
    // PyErr_SetString takes its own reference to the exception type and copies the message into a
    // new string, so nothing has to be released here.
    PyErr_SetString(panic_exception_type(), "failed to create type object for Client");
  }
  // Either the one shared type object, the same pointer on each call, or null with an exception
  // pending.
  return type;
}

}  // namespace velkor::python
