// File: storage/flush/level0_flush.h
//
// write_l0_ssts: turns a memtable into level-0 tables and publishes them.
// One node table holds every node entry (tombstones included) under the
// empty label definition, so every property travels in the overflow column
// and the table reads back with that same definition whatever the schema
// later declares; each edge type present gets a forward and an inverse
// edge table. Tables, Bloom side-cars and side-car indexes are built in
// memory, the node table and each edge type's pair at once, each uploaded
// as soon as it is encoded (its bytes released once uploaded), and then
// listed by a new manifest version (after the existing tables, with an
// empty WAL segment list).
//
// Memory: the node table is written a row group at a time, each record
// decoded once for the table and its statistics (flush/node_table_write.h,
// which spreads the decoding over threads of its own); edge tables are written
// from 48-byte rows (their overflow texts in a list beside them, kept only
// for a type some edge of which has one) that borrow those texts from the memtable
// where the record is one this process encoded (MemValue::canonical) and
// its type declares no property.
//
// An empty memtable writes nothing and returns a copy of the base.
//
// Errors: Fenced when the base holds a newer epoch than the writer's; Json
// for an undecodable record; the table writers' Invariant errors; the
// upload's ObjectStore errors; the manifest commit's errors. Objects
// uploaded before a failure stay in the store, named by no manifest.
//
// Thread safety: reads its arguments only; uploads run on `pool`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/name_interner.h"
#include "core/schema.h"
#include "storage/io_pool.h"
#include "storage/manifest/loaded_manifest.h"
#include "storage/manifest/manifest_commit.h"
#include "storage/memtable/memtable.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

StorageResult<LoadedManifest> write_l0_ssts(const NamespaceStore& ns, IoPool* pool, const core::Schema& schema,
                                            const WriterIdentity& writer, const LoadedManifest& base,
                                            const MemMap& memtable);

// The same for a memtable the caller gives up: its nodes are freed as its
// entries become table rows (a node a copy of the map still reaches stays),
// so the tree and the rows are never both whole in memory. The record
// buffers the rows borrow are kept until the tables are written. The
// tables, objects and manifest are those write_l0_ssts writes.
StorageResult<LoadedManifest> write_l0_ssts_draining(const NamespaceStore& ns, IoPool* pool,
                                                     const core::Schema& schema, const WriterIdentity& writer,
                                                     const LoadedManifest& base, MemMap memtable);

// The properties some label declares indexed, one per name in ascending
// name order (the first definition met wins), each with unique unset.
std::vector<core::PropertyDefRepr> indexed_property_list(const core::Schema& schema);

// What the node table's side-cars cover: the indexed property list, with
// `unique` set on each property that exactly one label declares unique
// (added, not indexed, when no label declares it indexed), and that label's
// id: its unique-property side-car lists that label's nodes only. A
// property unique on several labels, unique on a label the dictionary
// lacks, or whose name cannot name an object, is not marked.
struct FlushProperties {
  std::vector<core::PropertyDefRepr> properties;
  std::map<std::string, uint32_t> unique_label;
};
FlushProperties flush_property_list(const core::Schema& schema, const core::NameInterner& label_dict);

}  // namespace velkor::storage
