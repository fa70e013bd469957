// Adapter between the node table reader and Parquet C++ / Arrow: Parquet
// exceptions and Arrow statuses are converted to storage errors here.
#include "storage/sst/node_sst_reader.h"

#include <cstring>

#include <arrow/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include "core/tagged_json.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_row_reader.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/row_group_selection.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using K = core::DataType::Kind;
// Used as the path in corrupted errors from open_node_sst, which reads from a byte buffer and so
// has no file name to report.
constexpr const char* kInMemory = "<in-memory>";

// Returns the bare Err, not a result, so functions with different StorageResult value types can
// all return it directly.
core::Err<StorageError> invariant(std::string text) {
  return core::Err(StorageError::invariant(std::move(text)));
}

// Parquet C++ reports some damage by throwing from calls that look plain (a
// row group or column index out of range, statistics that do not decode):
// no exception leaves this reader.
template <class F>
auto guarded(const char* what, F&& body) -> decltype(body()) {
  // body runs at once, inside the try, so lambdas passed here may capture by reference. Its return
  // type must be one that an Err converts to, which is why callers pass lambdas returning a
  // StorageResult.
  try {
    return body();
  } catch (const std::exception& e) {
    return invariant(std::string(what) + ": " + library_text(e.what()));
  }
}

// Opens the Parquet file (footer only, page index not loaded).
StorageResult<std::unique_ptr<parquet::ParquetFileReader>> open_parquet(
    const std::shared_ptr<arrow::io::RandomAccessFile>& file,
    const std::shared_ptr<parquet::FileMetaData>& metadata) {
  try {
    // With null metadata Parquet reads and parses the footer from the file; with metadata given it
    // uses that and skips the footer read, which matters when each read is a request.
    return parquet::ParquetFileReader::Open(file, node_table_reader_properties(), metadata);
  } catch (const std::exception& e) {
    return invariant(std::string("parquet open: ") + library_text(e.what()));
  }
}

// Takes ownership of the Parquet reader. A caller that still needs the file metadata must copy its
// shared pointer before the move, as find_node_body and decode_node_table_body do. The what prefix
// tells a failure while opening a table from one while building a read.
StorageResult<std::unique_ptr<parquet::arrow::FileReader>> arrow_reader(
    std::unique_ptr<parquet::ParquetFileReader> file, const char* what) {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  arrow::Status st;
  try {
    // Make can fail in two ways, by a returned status or by a throw, and both end as the same kind
    // of error with the same prefix.
    st = parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file), &reader);
  } catch (const std::exception& e) {
    return invariant(std::string(what) + ": " + library_text(e.what()));
  }
  if (!st.ok()) return invariant(std::string(what) + ": " + library_text(st.message()));
  return reader;
}

// Reads the given row groups and leaf columns (all columns when `columns` is
// absent) into batches; the first failure discards what was read.
StorageResult<RecordBatches> read_batches(parquet::arrow::FileReader& reader,
                                          const std::vector<int>& row_groups,
                                          const std::optional<std::vector<int>>& columns) {
  RecordBatches out;
  try {
    // The choice hangs on whether columns is present, not on whether it is empty: an empty list
    // does not mean all columns. The indexes are Parquet leaf indexes, not Arrow field indexes.
    auto batches = columns ? reader.GetRecordBatchReader(row_groups, *columns)
                           : reader.GetRecordBatchReader(row_groups);
    if (!batches.ok()) return invariant("parquet build: " + library_text(batches.status().message()));
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      // ReadNext signals the end with an OK status and a null batch, so the status must be tested
      // before the pointer. Batches come in the order of row_groups, and locate_row counts rows on
      // that basis.
      arrow::Status st = (*batches)->ReadNext(&batch);
      if (!st.ok()) return invariant("parquet read: " + library_text(st.message()));
      if (!batch) break;
      out.push_back(std::move(batch));
    }
  } catch (const std::exception& e) {
    return invariant(std::string("parquet read: ") + library_text(e.what()));
  }
  return out;
}

bool is_list_child_name(const std::string& name) { return name == "item" || name == "element"; }

// Declared ahead because float_vector_as_list and same_type call each other.
bool same_type(const arrow::DataType& a, const arrow::DataType& b);

// A FloatVector column may be stored as a variable list of non-null floats
// (see node_sst_file_schema); rows are checked against the dim on decode.
bool float_vector_as_list(const arrow::DataType& got, const arrow::DataType& want) {
  // The arguments are not interchangeable: a variable list is accepted where a fixed-size list is
  // wanted, never the reverse. same_type passes its own arguments on in order, so its callers must
  // give the file's type first and the expected type second.
  if (want.id() != arrow::Type::FIXED_SIZE_LIST || got.id() != arrow::Type::LIST) return false;
  const auto& child = *got.field(0);
  // The child must be non-null because decode_column_value copies the raw floats of a list without
  // looking at a validity bitmap.
  return is_list_child_name(child.name()) && !child.nullable() && !child.metadata() &&
         same_type(*child.type(), *want.field(0)->type());
}

// Type equality with the child fields entire, except that a list's child may
// be named "item" or "element".
bool same_type(const arrow::DataType& a, const arrow::DataType& b) {
  // Exact equality settles every non-list type. The steps below matter only for two lists of the
  // same kind whose child fields differ in some way, such as "item" against "element".
  if (a.Equals(b, /*check_metadata=*/true) || float_vector_as_list(a, b)) return true;
  bool lists = (a.id() == arrow::Type::LIST && b.id() == arrow::Type::LIST) ||
               (a.id() == arrow::Type::FIXED_SIZE_LIST && b.id() == arrow::Type::FIXED_SIZE_LIST);
  if (!lists) return false;
  // The length is part of the type: fixed lists of 384 and 768 floats differ even though their
  // children are equal.
  if (a.id() == arrow::Type::FIXED_SIZE_LIST &&
      static_cast<const arrow::FixedSizeListType&>(a).list_size() !=
          static_cast<const arrow::FixedSizeListType&>(b).list_size()) {
    return false;
  }
  const auto& fa = *a.field(0);
  const auto& fb = *b.field(0);
  // Metadata must be absent on both sides or equal on both. Absent on one side and present but
  // empty on the other counts as different.
  bool same_metadata = (!fa.metadata() && !fb.metadata()) ||
                       (fa.metadata() && fb.metadata() && fa.metadata()->Equals(*fb.metadata()));
  // The recursion lets the two child names differ at every level of nested lists, while
  // nullability and metadata must still agree at each level.
  return is_list_child_name(fa.name()) && is_list_child_name(fb.name()) &&
         fa.nullable() == fb.nullable() && same_metadata && same_type(*fa.type(), *fb.type());
}

// Prints more than open_node_sst compares: the column's own nullability and metadata appear in the
// text, but only its name and type decide a mismatch.
std::string field_debug(const arrow::Field& f) {
  return "Field { name: \"" + f.name() + "\", data_type: " + f.type()->ToString() +
         ", nullable: " + (f.nullable() ? "true" : "false") + ", metadata: " +
         (f.metadata() ? f.metadata()->ToString() : "{}") + " }";
}

// min <= id <= max by the node_id chunk statistics; keep without them.
bool row_group_may_hold(const parquet::FileMetaData& metadata, int group, int column,
                        const IdBytes& id) {
  auto s = metadata.RowGroup(group)->ColumnChunk(column)->statistics();
  // A group is dropped only on evidence. Without both bounds it stays a candidate and its rows
  // decide.
  if (!s || !s->HasMinMax()) return true;
  // Gives the sign of id relative to bound, in unsigned byte order. If the bound is 2 bytes long
  // and equals the first 2 bytes of the id, memcmp gives 0 and the length test returns 1: the id
  // is the larger.
  auto compare = [&](const std::string& bound) {
    size_t n = std::min<size_t>(bound.size(), 16);
    int c = std::memcmp(id.data(), bound.data(), n);
    if (c != 0) return c;
    return bound.size() < 16 ? 1 : bound.size() > 16 ? -1 : 0;  // a shorter prefix is smaller
  };
  // Both ends are inclusive, so an id equal to the minimum or maximum keeps the group.
  return compare(s->EncodeMin()) >= 0 && compare(s->EncodeMax()) <= 0;
}

// Row-group statistics are not covered by page checksums, and only the
// first minimum and last maximum are tied to the descriptor's key range: a
// damaged bound between them could narrow a group so that an id it holds
// seems to fall between groups. So an id that no group admits, but that
// lies inside the table's range, is looked for in the two groups around the
// gap it falls in. Sorted ids leave such gaps as narrow as the gaps between
// rows, so this costs little.
std::vector<int> gap_groups(const parquet::FileMetaData& metadata, int column, const IdBytes& id) {
  // Example with groups covering 10 to 20, 30 to 40 and 50 to 60: id 25 is at or above only the
  // first minimum, so below is 0 and groups 0 and 1 are returned. Taking the last such group
  // relies on minima that ascend with the group number.
  int below = -1;  // the last group whose minimum is at most the id
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    auto s = metadata.RowGroup(g)->ColumnChunk(column)->statistics();
    // find_node_body calls this only after row_group_may_hold has refused every group, and that
    // function keeps groups without bounds, so this exit is not taken on that path.
    if (!s || !s->HasMinMax()) return {};
    std::string min = s->EncodeMin();
    if (std::memcmp(id.data(), min.data(), std::min<size_t>(min.size(), 16)) >= 0) below = g;
  }
  // Below the first minimum, or at or above the last one, there is no gap with a group on both
  // sides. In the example above, ids 5 and 65 both give an empty list, which the caller turns into
  // an absent row.
  if (below < 0 || below + 1 >= metadata.num_row_groups()) return {};
  return {below, below + 1};
}

// Where the row of an id sits, found from the node_id column alone.
struct RowPosition {
  // The row group's index in the file, not its place in the candidate list.
  int group = 0;
  // Counted from the start of the row group, not from the start of a batch or of the file.
  int64_t row = 0;
  // Passed on to read_single_row along with the node_id field index, since the search has already
  // decoded this cell.
  std::shared_ptr<arrow::Array> id_cell;  // the row's node_id cell
};
// kAbsent is a final answer and ends the lookup. kUnreadable says nothing about the id and sends
// the caller to the whole-group read.
enum class LocateOutcome { kFound, kAbsent, kUnreadable };

// Reads only the node_id column of the candidate row groups, in order, and
// finds the first row holding `id`. kUnreadable covers every failure: the
// caller then reads the row groups whole and reports the error as before.
LocateOutcome locate_row(parquet::arrow::FileReader& reader, const std::vector<int>& groups,
                         int column, const IdBytes& id, RowPosition& found) {
  std::shared_ptr<arrow::Schema> schema;
  int field = -1;
  // field is a top-level Arrow field index, while column is a Parquet leaf index; the two must not
  // be swapped. If the schema cannot be had, or GetFieldIndex gives -1, field stays negative and
  // the page search is skipped in favour of reading the column.
  if (reader.GetSchema(&schema).ok()) field = schema->GetFieldIndex(kNodeIdColumn);
  for (int g : groups) {
    if (field >= 0) {
      // Rows are sorted by id, so the page bounds leave about one page.
      IdHit hit;
      // A result other than found or absent falls through to decoding the whole node_id column of
      // this same group, so a failed page search alone does not make the lookup unreadable.
      IdSearch search =
          find_id_in_pages(*reader.parquet_reader(), g, column, id, schema->field(field)->type(), hit);
      if (search == IdSearch::kFound) {
        found = {g, hit.row, hit.cell};
        return LocateOutcome::kFound;
      }
      // Absent from this group only. The next candidate must still be searched, for example the
      // second of the two groups from gap_groups.
      if (search == IdSearch::kAbsent) continue;
    }
    auto batches = read_batches(reader, {g}, std::vector<int>{column});
    if (!batches.ok()) return LocateOutcome::kUnreadable;
    // Starts again at zero for each group, because read_batches is given one group at a time. If
    // the batches hold 1000 and 400 rows and the id is at index 5 of the second, the row is 1005.
    int64_t row_base = 0;
    for (const auto& batch : *batches) {
      auto ids = batch->num_columns() == 1 ? batch->column(0) : nullptr;
      if (!ids || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) return LocateOutcome::kUnreadable;
      const auto& fsb = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
      // The width must be known to be 16 before the loop, since memcmp reads 16 bytes from each
      // cell.
      if (fsb.byte_width() != 16) return LocateOutcome::kUnreadable;
      for (int64_t i = 0; i < fsb.length(); ++i) {
        if (std::memcmp(fsb.GetValue(i), id.data(), 16) == 0) {
          // Slice copies no data but shares ownership of the buffers, so the cell stays valid
          // after the batches are gone.
          found = {g, row_base + i, fsb.Slice(i, 1)};
          return LocateOutcome::kFound;
        }
      }
      row_base += fsb.length();
    }
  }
  return LocateOutcome::kAbsent;
}

// The point lookup decodes only what the row needs: the node_id pages whose
// column-index bounds admit the id (the whole node_id column of a row group
// without page index) to find it, then in every other column just the page
// that holds it (node_row_reader.h). Large row groups make decoding them
// whole the dominant cost of a lookup. Whenever that narrow path cannot
// answer (or `narrow` is false), the row groups are read whole, so errors
// read as they always did.
StorageResult<NodeRowState> find_node_body(std::unique_ptr<parquet::ParquetFileReader> file,
                                           std::span<const core::PropertyDefRepr> properties,
                                           const IdBytes& id, LabelNames dictionary,
                                           std::string_view label_name, bool narrow) {
  // Copied before file is moved into arrow_reader below; the metadata is needed again by
  // check_decoded_ids.
  std::shared_ptr<parquet::FileMetaData> metadata = file->metadata();
  int column = find_leaf_column(*metadata, kNodeIdColumn);
  if (column < 0) return invariant("node_id column not in parquet schema");
  // Filled in ascending group order, which is also the order in which the groups are searched and
  // read.
  std::vector<int> groups;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    if (row_group_may_hold(*metadata, g, column, id)) groups.push_back(g);
  }
  if (groups.empty()) groups = gap_groups(*metadata, column, id);
  // The id lies outside the table's range or the table has no row groups. The answer comes from
  // the footer alone, without building an Arrow reader.
  if (groups.empty()) return NodeRowState(NodeRowAbsent{});
  VELKOR_ASSIGN_OR_RETURN(auto reader, arrow_reader(std::move(file), "parquet build"));
  RowPosition position;
  // With narrow false the outcome is set to kUnreadable without any search, which selects the
  // whole read at the end of the function.
  LocateOutcome outcome =
      narrow ? locate_row(*reader, groups, column, id, position) : LocateOutcome::kUnreadable;
  // locate_row returns this only after every candidate group was searched without a failure, so no
  // whole read is needed to confirm it.
  if (outcome == LocateOutcome::kAbsent) return NodeRowState(NodeRowAbsent{});
  if (outcome == LocateOutcome::kFound) {
    std::shared_ptr<arrow::Schema> schema;
    if (reader->GetSchema(&schema).ok()) {
      auto row = read_single_row(*reader->parquet_reader(), reader->manifest(), schema, position.group,
                                 position.row, schema->GetFieldIndex(kNodeIdColumn), position.id_cell);
      // The single row is wrapped as a list of one batch and goes through the same decoder as a
      // whole read. Only a missing row falls through to the read below; an error from
      // decode_node_row here is returned as it is.
      if (row) return decode_node_row({*row}, id, properties, dictionary, label_name);
    }
  }
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, read_batches(*reader, groups, std::nullopt));
  // Runs before the batches are searched, so a failed check ends the lookup even if the wanted row
  // could have been decoded.
  VELKOR_TRY(check_decoded_ids(*metadata, groups, batches));
  return decode_node_row(batches, id, properties, dictionary, label_name);
}

// The leaf columns of a projected scan: engine columns, then the projected
// declared properties, each through the first leaf under that name.
std::vector<int> projected_leaves(const parquet::FileMetaData& metadata,
                                  std::span<const core::PropertyDefRepr> properties,
                                  const std::vector<std::string>& projection) {
  const parquet::SchemaDescriptor* schema = metadata.schema();
  // Compares only the first part of the path. A list column has a nested leaf, such as v, list,
  // element, and is still found under its top-level name v. Gives -1 when nothing matches.
  auto first_leaf = [&](std::string_view top) {
    for (int i = 0; i < schema->num_columns(); ++i) {
      auto path = schema->Column(i)->path()->ToDotVector();
      if (!path.empty() && path[0] == top) return i;
    }
    return -1;
  };
  std::vector<int> leaves;
  // Always added, whatever the projection says, so an empty projection still reads these. A column
  // missing from the file is left out here without an error.
  for (std::string_view engine : {kNodeIdColumn, kTombstoneColumn, kLsnColumn, kSchemaVersionColumn,
                                  kOverflowColumn, kLabelsColumn}) {
    if (int leaf = first_leaf(engine); leaf >= 0) leaves.push_back(leaf);
  }
  for (const std::string& name : projection) {
    bool declared = false;
    for (const auto& p : properties) declared = declared || p.name == name;
    // A projected name that the label does not declare is skipped, not reported. Such a property
    // can still be present in the overflow column, which is read in any case.
    if (!declared) continue;
    if (int leaf = first_leaf(property_column_name(name)); leaf >= 0) leaves.push_back(leaf);
  }
  return leaves;
}

StorageResult<NodeRowState> find_node(std::unique_ptr<parquet::ParquetFileReader> file,
                                      std::span<const core::PropertyDefRepr> properties,
                                      const IdBytes& id, LabelNames dictionary,
                                      std::string_view label_name, bool narrow) {
  // The footer helpers in the body, such as the row-group and statistics calls, can throw outside
  // the try blocks of arrow_reader and read_batches. This outer guard turns those throws into
  // errors as well.
  return guarded("parquet read", [&] {
    return find_node_body(std::move(file), properties, id, dictionary, label_name, narrow);
  });
}

StorageResult<RecordBatches> decode_node_table_body(std::unique_ptr<parquet::ParquetFileReader> file,
                                                    std::span<const core::PropertyDefRepr> properties,
                                                    std::span<const PropertyPredicate> predicates,
                                                    const std::optional<std::vector<std::string>>& projection) {
  std::shared_ptr<parquet::FileMetaData> metadata = file->metadata();
  // The predicates are used only here, to choose whole row groups. The returned batches hold all
  // rows of those groups, so rows that fail a predicate can be among them and the caller must
  // still filter.
  std::vector<int> groups = select_row_groups(*metadata, properties, predicates);
  // No candidate group means an empty list of batches, not one empty batch, so the caller gets no
  // schema from it.
  if (groups.empty()) return RecordBatches{};
  std::optional<std::vector<int>> columns;
  // Left absent without a projection, which makes read_batches read all columns. With one, node_id
  // is requested even if the projection is empty, so the batches given to check_decoded_ids can
  // carry it.
  if (projection) columns = projected_leaves(*metadata, properties, *projection);
  VELKOR_ASSIGN_OR_RETURN(auto reader, arrow_reader(std::move(file), "parquet build"));
  VELKOR_ASSIGN_OR_RETURN(RecordBatches batches, read_batches(*reader, groups, columns));
  VELKOR_TRY(check_decoded_ids(*metadata, groups, batches));
  return batches;
}

StorageResult<RecordBatches> decode_node_table(std::unique_ptr<parquet::ParquetFileReader> file,
                                               std::span<const core::PropertyDefRepr> properties,
                                               std::span<const PropertyPredicate> predicates,
                                               const std::optional<std::vector<std::string>>& projection) {
  return guarded("parquet read", [&] {
    return decode_node_table_body(std::move(file), properties, predicates, projection);
  });
}

// Returns the first column of that name, or null when there is none. Callers must test for null
// before they look at the type.
std::shared_ptr<arrow::Array> column_named(const arrow::RecordBatch& batch, std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return batch.column(static_cast<int>(i));
  }
  return nullptr;
}

}  // namespace

// Works from the footer and schema and decodes no data pages, so a damaged page shows up only in a
// later find or scan.
StorageResult<NodeSstReader> open_node_sst(core::LabelDef label, SharedBytes bytes) {
  VELKOR_ASSIGN_OR_RETURN(auto file, open_parquet(bytes_reader(bytes), nullptr));
  VELKOR_ASSIGN_OR_RETURN(auto reader, arrow_reader(std::move(file), "parquet open"));
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status st = reader->GetSchema(&schema);
  if (!st.ok()) return invariant("parquet open: " + library_text(st.message()));
  std::shared_ptr<arrow::Schema> expected = node_sst_schema(label.properties);
  // Must come before the loop, which uses one index for both schemas.
  if (schema->num_fields() != expected->num_fields()) {
    return core::Err(StorageError::corrupted(
        kInMemory, "node SST has " + std::to_string(schema->num_fields()) + " columns, expected " +
                       std::to_string(expected->num_fields())));
  }
  // Columns are matched by position, so the right set of columns in a different order is a
  // mismatch. The first difference ends the check.
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& got = *schema->field(i);
    const auto& want = *expected->field(i);
    if (got.name() != want.name() || !same_type(*got.type(), *want.type())) {
      return core::Err(StorageError::corrupted(kInMemory, "node SST column mismatch: got " +
                                                              field_debug(got) + ", want " +
                                                              field_debug(want)));
    }
  }
  // Keeps the file's own schema, not the expected one, so list children keep the names the file
  // uses. The bytes are kept because later finds and scans open the file again from them.
  return NodeSstReader{std::move(label), std::move(bytes), std::move(schema)};
}

StorageResult<NodeRowState> find_node_in_sst(const NodeSstReader& reader,
                                             std::span<const core::PropertyDefRepr> properties,
                                             const IdBytes& id, LabelNames dictionary,
                                             std::string_view label_name) {
  // Opens and parses the footer anew on each call, so concurrent lookups share no Parquet reader
  // state. The properties to decode come from the caller here, whereas decode_node_sst takes them
  // from the reader's label.
  VELKOR_ASSIGN_OR_RETURN(auto file, open_parquet(bytes_reader(reader.bytes), nullptr));
  return find_node(std::move(file), properties, id, dictionary, label_name, /*narrow=*/true);
}

StorageResult<RecordBatches> decode_node_sst(const NodeSstReader& reader,
                                             std::span<const PropertyPredicate> predicates,
                                             const std::optional<std::vector<std::string>>& projection) {
  VELKOR_ASSIGN_OR_RETURN(auto file, open_parquet(bytes_reader(reader.bytes), nullptr));
  return decode_node_table(std::move(file), reader.label.properties, predicates, projection);
}

StorageResult<NodeRowState> find_node_in_sst_ranged(
    const std::shared_ptr<arrow::io::RandomAccessFile>& source,
    const std::shared_ptr<parquet::FileMetaData>& metadata,
    std::span<const core::PropertyDefRepr> properties, const IdBytes& id, LabelNames dictionary,
    std::string_view label_name) {
  // The schema comparison of open_node_sst is not part of this path. The type checks in
  // decode_node_row and decode_column_value are what come before each cast.
  VELKOR_ASSIGN_OR_RETURN(auto file, open_parquet(source, metadata));
  // Over ranged reads the cost is the requests, not the decoding: reading
  // node_id first and the offset index would add requests, so the row
  // groups are read whole as one coalesced fetch per column chunk.
  return find_node(std::move(file), properties, id, dictionary, label_name, /*narrow=*/false);
}

StorageResult<RecordBatches> decode_node_sst_ranged(
    const std::shared_ptr<arrow::io::RandomAccessFile>& source,
    const std::shared_ptr<parquet::FileMetaData>& metadata,
    std::span<const core::PropertyDefRepr> properties, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection) {
  // Shares decode_node_table with the in-memory scan: pruning, projection and the id check are the
  // same, and only the source of the bytes differs.
  VELKOR_ASSIGN_OR_RETURN(auto file, open_parquet(source, metadata));
  return decode_node_table(std::move(file), properties, predicates, projection);
}

StorageResult<NodeRowState> decode_node_row(const RecordBatches& batches, const IdBytes& id,
                                            std::span<const core::PropertyDefRepr> properties,
                                            LabelNames dictionary, std::string_view label_name) {
  const arrow::RecordBatch* batch = nullptr;
  // An index within the matching batch, not across all batches. It also serves as the found flag,
  // which stays negative until an id matches.
  int64_t row = -1;
  for (const auto& b : batches) {
    auto ids = column_named(*b, kNodeIdColumn);
    if (!ids || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) return invariant("node_id column missing");
    const auto& fsb = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
    for (int64_t i = 0; i < fsb.length(); ++i) {
      // Tested before the compare, which reads 16 bytes from the cell.
      if (fsb.byte_width() != 16) return invariant("node_id row length != 16");
      if (std::memcmp(fsb.GetValue(i), id.data(), 16) == 0) {
        row = i;
        break;
      }
    }
    if (row >= 0) {
      batch = b.get();
      break;
    }
  }
  // Reached for an empty list of batches too. The checks on the other columns come later, so they
  // apply only when the id was found.
  if (batch == nullptr) return NodeRowState(NodeRowAbsent{});

  auto tombstone = column_named(*batch, kTombstoneColumn);
  if (!tombstone || tombstone->type_id() != arrow::Type::BOOL) return invariant("tombstone column missing");
  auto lsn = column_named(*batch, kLsnColumn);
  if (!lsn || lsn->type_id() != arrow::Type::UINT64) return invariant("lsn column missing");
  // Read before the tombstone test because both outcomes carry the lsn.
  uint64_t lsn_value = static_cast<const arrow::UInt64Array&>(*lsn).Value(row);
  // A deleted row returns here, before properties, overflow or labels are looked at, so a problem
  // in those columns cannot fail the read of a tombstone.
  if (static_cast<const arrow::BooleanArray&>(*tombstone).Value(row)) {
    return NodeRowState(NodeRowTombstone{lsn_value});
  }

  NodeRowLive live;
  live.id = id;
  live.lsn = lsn_value;
  for (const auto& p : properties) {
    std::string name = property_column_name(p.name);
    auto column = column_named(*batch, name);
    // A declared property without a column is an error, while a null cell in an existing column
    // just leaves the property out of the map.
    if (!column) return invariant("missing column " + name);
    VELKOR_ASSIGN_OR_RETURN(auto value, decode_column_value(*column, row, p.data_type));
    if (value) live.properties.insert_or_assign(p.name, std::move(*value));
  }
  auto overflow = column_named(*batch, kOverflowColumn);
  if (!overflow || overflow->type_id() != arrow::Type::STRING) {
    return invariant("__overflow_json column missing");
  }
  const auto& texts = static_cast<const arrow::StringArray&>(*overflow);
  // A null cell means no overflow properties. Entries are applied after the declared columns, so
  // where both hold the same name the overflow value replaces the column's.
  if (texts.IsValid(row)) {
    auto map = core::decode_property_map_json_bytes(texts.GetView(row));
    if (!map.ok()) return core::Err(StorageError(std::move(map).error()));
    for (auto& [name, value] : *map) live.properties.insert_or_assign(name, std::move(value));
  }
  auto version = column_named(*batch, kSchemaVersionColumn);
  if (!version || version->type_id() != arrow::Type::UINT64) {
    return invariant("__schema_version column missing");
  }
  live.schema_version = static_cast<const arrow::UInt64Array&>(*version).Value(row);
  // Labels come last and cannot fail the row: decode_row_labels returns a plain set, not a result.
  live.labels = decode_row_labels(*batch, row, dictionary, label_name);
  return NodeRowState(std::move(live));
}

StorageResult<std::optional<core::PropertyValue>> decode_column_value(const arrow::Array& column,
                                                                      int64_t row,
                                                                      const core::DataType& type) {
  using Out = std::optional<core::PropertyValue>;
  // Tested before the type, so a null cell gives no value whatever the column's type is.
  if (column.IsNull(row)) return Out();
  using T = arrow::Type;
  // Guards the static_cast that follows each use. Arrow arrays are cast by type id alone, and a
  // wrong id would make the cast read the buffers as something else.
  auto expect = [&](T::type id, const char* text) -> StorageResult<void> {
    if (column.type_id() != id) return invariant(text);
    return {};
  };
  switch (type.kind) {
    case K::kBool:
      VELKOR_TRY(expect(T::BOOL, "expected BooleanArray"));
      return Out(static_cast<const arrow::BooleanArray&>(column).Value(row));
    case K::kInt32:
      VELKOR_TRY(expect(T::INT32, "expected Int32Array"));
      // Widened to 64 bits, so Int32 and Int64 columns give the same kind of property value.
      return Out(int64_t{static_cast<const arrow::Int32Array&>(column).Value(row)});
    case K::kInt64:
      VELKOR_TRY(expect(T::INT64, "expected Int64Array"));
      return Out(static_cast<const arrow::Int64Array&>(column).Value(row));
    case K::kFloat32:
      VELKOR_TRY(expect(T::FLOAT, "expected Float32Array"));
      // The widening is exact but keeps the float's rounding: a stored 0.1 comes out as about
      // 0.10000000149.
      return Out(double{static_cast<const arrow::FloatArray&>(column).Value(row)});
    case K::kFloat64:
      VELKOR_TRY(expect(T::DOUBLE, "expected Float64Array"));
      return Out(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case K::kUtf8:
      VELKOR_TRY(expect(T::STRING, "expected StringArray"));
      // Copied, because the view points into the array's buffers and the value may outlive the
      // batch.
      return Out(std::string(static_cast<const arrow::StringArray&>(column).GetView(row)));
    case K::kLargeUtf8:
      VELKOR_TRY(expect(T::LARGE_STRING, "expected LargeStringArray"));
      return Out(std::string(static_cast<const arrow::LargeStringArray&>(column).GetView(row)));
    case K::kBinary: {
      VELKOR_TRY(expect(T::BINARY, "expected BinaryArray"));
      auto v = static_cast<const arrow::BinaryArray&>(column).GetView(row);
      return Out(core::Bytes{std::vector<uint8_t>(v.begin(), v.end())});
    }
    case K::kDate32:
      VELKOR_TRY(expect(T::DATE32, "expected Date32Array"));
      return Out(core::Date{static_cast<const arrow::Date32Array&>(column).Value(row)});
    case K::kTimestampMicrosUtc:
      // The type id is the same for every time unit, so the unit needs its own test; a column in
      // milliseconds would otherwise be read 1000 times too small.
      if (column.type_id() != T::TIMESTAMP ||
          static_cast<const arrow::TimestampType&>(*column.type()).unit() != arrow::TimeUnit::MICRO) {
        return invariant("expected TimestampMicrosecondArray");
      }
      return Out(core::DateTime{static_cast<const arrow::TimestampArray&>(column).Value(row)});
    case K::kFloatVector: {
      if (column.type_id() == T::LIST) {
        const auto& list = static_cast<const arrow::ListArray&>(column);
        if (list.values()->type_id() != T::FLOAT) return invariant("expected inner Float32Array");
        const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
        // values() is the child array for all rows, and the offset says where this row begins.
        // With three floats per row, row 2 starts at 6 and takes elements 6, 7 and 8.
        int64_t start = list.value_offset(row);
        int64_t size = list.value_length(row);
        // In a variable list each row has its own length, so the check must be made per row. The
        // schema check in open_node_sst cannot see it.
        if (static_cast<uint64_t>(size) != type.dim) {
          return invariant("FloatVector dim mismatch: expected " + std::to_string(type.dim) + ", got " +
                           std::to_string(size));
        }
        return Out(std::vector<float>(floats.raw_values() + start, floats.raw_values() + start + size));
      }
      VELKOR_TRY(expect(T::FIXED_SIZE_LIST, "expected FixedSizeListArray"));
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      if (list.values()->type_id() != T::FLOAT) return invariant("expected inner Float32Array");
      const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
      int64_t size = list.list_type()->list_size();
      // Here the length belongs to the column type, so it is the same for every row.
      if (static_cast<uint64_t>(size) != type.dim) {
        return invariant("FloatVector dim mismatch: expected " + std::to_string(type.dim) + ", got " +
                         std::to_string(size));
      }
      int64_t start = list.value_offset(row);
      std::vector<float> out(floats.raw_values() + start, floats.raw_values() + start + size);
      return Out(std::move(out));
    }
    case K::kInt8Vector: {
      VELKOR_TRY(expect(T::FIXED_SIZE_BINARY, "expected FixedSizeBinaryArray"));
      const auto& fsb = static_cast<const arrow::FixedSizeBinaryArray&>(column);
      // A cell is a 4-byte scale followed by one byte per dimension: dim 8 needs a width of 12.
      // The sum is done in 64 bits so a very large dim cannot wrap round to a small width.
      if (static_cast<uint64_t>(fsb.byte_width()) != uint64_t{type.dim} + 4) {
        return invariant("Int8Vector byte width mismatch: expected " + std::to_string(uint64_t{type.dim} + 4) +
                         ", got " + std::to_string(fsb.byte_width()));
      }
      const uint8_t* cell = fsb.GetValue(row);
      core::VecI8 v;
      // Copied by memcpy because a cell can start at an address not aligned for a float.
      std::memcpy(&v.scale, cell, 4);  // little-endian IEEE float
      v.codes.assign(reinterpret_cast<const int8_t*>(cell + 4),
                     reinterpret_cast<const int8_t*>(cell + 4 + type.dim));
      return Out(std::move(v));
    }
    case K::kJson: {
      VELKOR_TRY(expect(T::STRING, "expected StringArray for Json"));
      auto value = core::decode_value_json_bytes(static_cast<const arrow::StringArray&>(column).GetView(row));
      // Text that does not parse keeps the JSON decoder's error instead of becoming an invariant
      // error.
      if (!value.ok()) return core::Err(StorageError(std::move(value).error()));
      return Out(std::move(*value));
    }
  }
  // Reached only by a kind without a case above; the cell then reads as absent, just like a null.
  return Out();
}

std::set<std::string> decode_row_labels(const arrow::RecordBatch& batch, int64_t row,
                                        LabelNames dictionary, std::string_view label_name) {
  std::set<std::string> names;
  auto column = column_named(batch, kLabelsColumn);
  // Unlike the other engine columns, a missing, null or differently typed label list is not an
  // error; it leads to the fallback at the end.
  if (column && column->type_id() == arrow::Type::LIST && column->IsValid(row)) {
    const auto& list = static_cast<const arrow::ListArray&>(*column);
    if (list.values()->type_id() == arrow::Type::UINT32) {
      const auto& ids = static_cast<const arrow::UInt32Array&>(*list.values());
      // Adjacent offsets bound the row's slice of the shared child array: with offsets 0, 2, 5,
      // row 1 owns elements 2 to 4.
      for (int64_t i = list.value_offset(row); i < list.value_offset(row + 1); ++i) {
        if (ids.IsNull(i)) continue;
        uint32_t id = ids.Value(i);
        // The label id is the index into the dictionary. With three names, ids 0 to 2 resolve and
        // id 3 is skipped without an error.
        if (id < dictionary.size()) names.insert(dictionary[id]);
      }
    }
  }
  // Applies only when no name was resolved at all; one resolved id is enough to keep label_name
  // out. With an empty label_name the result can be an empty set.
  if (names.empty() && !label_name.empty()) names.insert(std::string(label_name));
  return names;
}

}  // namespace velkor::storage
