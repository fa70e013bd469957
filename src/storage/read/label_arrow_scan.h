// File: storage/read/label_arrow_scan.h
//
// The label table of the client's scan_label_arrow built straight from
// stored columns: each node table's engine columns (ids, LSNs, tombstones,
// label ids, as the scan cache keeps them) and its typed-columns side-car
// (each property as Arrow buffers), with the memtable's records merged in
// by last-writer-wins, as scan_label_nodes merges them. No node record is
// built for a table row and no overflow object is parsed. Where the output
// takes a table's rows in runs (a table, or a few tables and memtable
// records between them, deleted nodes cutting a few runs out), a
// property's column is the side-car's own arrays, sliced: nothing copied.
// Runs shorter than about a thousand rows on average gather the values row
// by row instead (VELKOR_LABEL_ARROW_SLICES=0 does so always).
//
// The table has the columns id, label, labels, lsn, schema_version, then
// one per property name some scanned node holds, ascending, each typed as
// pyarrow infers it from the values' Python forms (see
// node_arrow_export.h). Where this reading cannot give exactly that, it
// gives no answer and the caller scans records as before: no node
// scanned; a table without a usable side-car, with a property the
// side-car leaves untyped (a name held only as stored nulls among them: a
// null's name is a column of its own), with rows of several schema
// versions, whose side-car is of a layout that does not list such names
// while its overflow objects may hold a stored null, or that declares a
// Float32 column (which rounds what the side-car keeps); a property of several kinds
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

// On true, `stream` yields the table's record batches (cut where any
// column's arrays are) and the caller must release it; on false it is
// untouched.
bool export_label_table(const Snapshot& snapshot, std::string_view label, ArrowArrayStream* stream);

}  // namespace velkor::storage
