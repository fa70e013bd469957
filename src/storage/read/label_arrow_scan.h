// File: storage/read/label_arrow_scan.h
//
// The label table of the client's scan_label_arrow built straight from
// stored columns: each node table's engine columns (ids, LSNs, tombstones,
// label ids, as the scan cache keeps them) and its typed-columns side-car
// (each property as Arrow buffers), with the memtable's records merged in
// by last-writer-wins, as scan_label_nodes merges them. No node record is
// built for a table row and no overflow object is parsed.
//
// The table has the columns id, label, labels, lsn, schema_version, then
// one per property name some scanned node holds, ascending, each typed as
// pyarrow infers it from the values' Python forms (see
// node_arrow_export.h). Where this reading cannot give exactly that, it
// gives no answer and the caller scans records as before: no node
// scanned; a table without a usable side-car, with a property the
// side-car leaves untyped, with rows of several schema versions, whose
// overflow objects may hold a stored null (a null's name is a column of
// its own, which the side-car does not list), or that declares a Float32
// column (which rounds what the side-car keeps); a property of several kinds
// or of a kind not built here; an LSN above the int64 range; a label id
// the dictionary does not name; a text column of 2 GiB or more. A read
// that fails gives no answer too: the records' scan reports the fault in
// its usual words.
//
// Thread safety: reads the snapshot; the caller owns what it exports.
#pragma once

#include <string_view>

#include <arrow/c/abi.h>

namespace velkor::storage {

class Snapshot;

// On true, `stream` yields the table's record batches and the caller must
// release it; on false it is untouched.
bool export_label_table(const Snapshot& snapshot, std::string_view label, ArrowArrayStream* stream);

}  // namespace velkor::storage
