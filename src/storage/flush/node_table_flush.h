// File: storage/flush/node_table_flush.h
//
// flush_node_sst: packages the node table of a flush. Given the rows the
// node-table writer encoded and its result, it gives the table its id and
// names (<uuid>-nodes.parquet under sst/level0/), its Bloom side-car, its
// side-car indexes (unique-property and equality-property indexes of the
// Str values of the listed properties, and the label index) and its
// descriptor with the per-label property statistics (a precision-10
// HyperLogLog sketch, minimum, maximum and null count per label and
// property; declared properties of a label get an entry even when no node
// holds them), and its typed-columns side-car (storage/sst/typed_columns.h:
// derived data, named after the table and not listed in its descriptor).
//
// Errors: Json when a row's record does not decode; Invariant when a size
// overflows a descriptor field. No I/O; nothing is kept on failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "core/name_interner.h"
#include "core/schema.h"
#include "storage/flush/flush_table.h"
#include "storage/sst/node_sst_record.h"
#include "storage/sst/node_sst_writer.h"

namespace velkor::storage {

StorageResult<FlushTable> flush_node_sst(const NamespaceStore& ns, const std::vector<core::PropertyDefRepr>& properties,
                                         std::span<const NodeSstRecord> rows, EncodedNodeSst written,
                                         const std::map<std::string, core::LabelDef>& labels,
                                         const core::NameInterner& label_dict);

// Takes each object of a node table as soon as it is made: the table and
// its Bloom side-car first, then each side-car index as its build ends, so
// that the objects made first go out while the others are built. Called
// from several threads at once.
using SendNodeObject = std::function<void(const SstObject&)>;

// What flush_node_sst gathers from the live rows (side-car index entries,
// label postings, per-label statistics), taken a run of rows at a time so
// that a flush that writes the table a row group at a time gathers from
// the same decoded records:
//
//   NodeTableGather gather(properties);
//   gather.add(run, decoded);  // every run, in ascending id order
//   flush_node_sst(ns, std::move(gather), written, labels, label_dict);
//
// `decoded` is as for build_node_batch. Errors: Json when a row's record
// does not decode.
class NodeTableGather {
 public:
  // `unique_label`: for a property named there, its unique-property
  // side-car lists only the nodes that carry that label id (others: every
  // node). Unique properties get a seek directory as indexed ones do.
  explicit NodeTableGather(std::vector<core::PropertyDefRepr> properties,
                           std::map<std::string, uint32_t> unique_label = {});
  // What add takes from a run of rows that needs no other run (the
  // run's statistics and side-car keys), taken beforehand: on any thread,
  // at the same time as other runs' and as add, and handed to the add of
  // the same run. REQUIRES: `decoded` as for build_node_batch, one per row.
  struct RunFacts;
  struct RunFactsDelete {
    void operator()(RunFacts* facts) const;
  };
  using RunFactsPtr = std::unique_ptr<RunFacts, RunFactsDelete>;
  RunFactsPtr observe_run(std::span<const NodeSstRecord> rows,
                          std::span<const core::NodeWriteRecord* const> decoded) const;
  // `facts`, when given, are observe_run's of the same rows and records.
  StorageResult<void> add(std::span<const NodeSstRecord> rows,
                          std::span<const core::NodeWriteRecord* const> decoded = {},
                          RunFactsPtr facts = nullptr);
  // How many rows the adds will bring in all: the lists that grow with
  // every row are then sized once, on this thread, rather than regrown by
  // the threads that add (whose C library heaps would keep the old copies).
  void expect_rows(size_t rows);
  // Orders the seek keys gathered so far, which flush_node_sst would do
  // first: a writer calls it once the last run is added, while the table's
  // last row groups are still being encoded. Keys added later void it.
  void order_keys();

  NodeTableGather(NodeTableGather&&) noexcept;
  NodeTableGather& operator=(NodeTableGather&&) noexcept;
  ~NodeTableGather();

 private:
  friend StorageResult<FlushTable> flush_node_sst(const NamespaceStore&, NodeTableGather, EncodedNodeSst,
                                                  const std::map<std::string, core::LabelDef>&,
                                                  const core::NameInterner&, const SendNodeObject*);
  struct Indexes;
  std::unique_ptr<Indexes> indexes_;
};

// flush_node_sst from what `gather` took from the rows. With `send`, every
// object goes to it as it is made and the package lists none (its table
// bytes are null, no Bloom object, no side-car objects); the descriptor is
// the same.
StorageResult<FlushTable> flush_node_sst(const NamespaceStore& ns, NodeTableGather gather, EncodedNodeSst written,
                                         const std::map<std::string, core::LabelDef>& labels,
                                         const core::NameInterner& label_dict, const SendNodeObject* send = nullptr);

// PredicateScalar as the manifest's statistics value.
StatScalar stat_scalar(const PredicateScalar& scalar);

}  // namespace velkor::storage
