#include "storage/flush/node_table_write.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/profile.h"
#include "core/write_record.h"

namespace velkor::storage {
namespace {

using Run = NodeSstStreamWriter::Run;

// Rows decoded at a time: one data page's worth, so that a row group
// written from its pieces has the bytes of one written whole.
constexpr size_t kPieceRows = static_cast<size_t>(kNodeWriteBatchRows);
constexpr size_t kGroupPieces = static_cast<size_t>(kNodeRowGroupRows) / kPieceRows;
static_assert(kGroupPieces * kPieceRows == static_cast<size_t>(kNodeRowGroupRows));
// Pieces whose columns may wait for the writing thread: two row groups.
constexpr size_t kWindowPieces = 2 * kGroupPieces;

// Decodes the rows' records into `records` / `decoded`.
StorageResult<void> decode_rows(std::span<const NodeSstRecord> rows, std::vector<core::NodeWriteRecord>& records,
                                std::vector<const core::NodeWriteRecord*>& decoded) {
  records.clear();
  records.resize(rows.size());
  decoded.assign(rows.size(), nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].record) continue;
    auto record = core::decode_node_json(*rows[i].record);
    if (!record.ok()) {
      return core::Err(
          StorageError::undecodable_node(core::NodeId::from_bytes(rows[i].id.data()), std::move(record).error()));
    }
    records[i] = std::move(record).value();
    decoded[i] = &records[i];
  }
  return {};
}

// The shared state of one table's pieces. Pieces are claimed in row
// order; each is decoded and turned into columns by the thread that
// claimed it, gathered in row order (the gather takes its turn), and its
// columns wait in the window until the writing thread writes its row group.
class PieceFlow {
  // A thread's decoded records, reused from piece to piece.
  struct Scratch {
    std::vector<core::NodeWriteRecord> records;
    std::vector<const core::NodeWriteRecord*> decoded;
  };

 public:
  PieceFlow(const NodeSstStreamWriter& writer, std::span<const NodeSstRecord> rows, NodeTableGather& gather)
      : writer_(writer), rows_(rows), gather_(gather), pieces_((rows.size() + kPieceRows - 1) / kPieceRows),
        slots_(std::min(pieces_, kWindowPieces)) {}

  size_t pieces() const { return pieces_; }
  size_t groups() const { return (pieces_ + kGroupPieces - 1) / kGroupPieces; }
  size_t group_end(size_t g) const { return std::min(pieces_, (g + 1) * kGroupPieces); }

  // A helper's loop: claims and makes pieces until none is left.
  void help() {
    Scratch scratch;
    while (std::optional<size_t> piece = claim(/*wait=*/true, pieces_)) make(*piece, scratch);
  }

  // Makes the pieces of row group `g` that no helper has claimed (all of
  // them without helpers), then waits for every one of them; their runs,
  // or the first failing piece's error.
  StorageResult<std::vector<Run>> take_group(size_t g);

  // Frees the window's slots of the pieces before `end` for later pieces.
  void written(size_t end) {
    {
      std::lock_guard lock(mutex_);
      written_ = end;
    }
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::span<const NodeSstRecord> piece_rows(size_t p) const {
    return rows_.subspan(p * kPieceRows, std::min(kPieceRows, rows_.size() - p * kPieceRows));
  }

  // The next unclaimed piece before `end` whose slot is free; with `wait`,
  // waits for its slot. Nothing once stopping or past `end`.
  std::optional<size_t> claim(bool wait, size_t end) {
    std::unique_lock lock(mutex_);
    auto free_slot = [&] { return claimed_ < written_ + slots_.size(); };
    if (wait) changed_.wait(lock, [&] { return stopping_ || claimed_ >= end || free_slot(); });
    if (stopping_ || claimed_ >= end || !free_slot()) return std::nullopt;
    return claimed_++;
  }

  void make(size_t p, Scratch& scratch) {
    std::span<const NodeSstRecord> rows = piece_rows(p);
    StorageResult<void> decoded = decode_rows(rows, scratch.records, scratch.decoded);
    std::optional<StorageResult<Run>> run;
    if (!decoded.ok()) run.emplace(core::Err(std::move(decoded).error()));
    if (!run) run.emplace(writer_.prepare(rows, scratch.decoded));
    // What the gather takes from this piece alone is taken here, before
    // the piece's turn, so that the turns stay short.
    NodeTableGather::RunFactsPtr facts;
    if (run->ok()) facts = gather_.observe_run(rows, scratch.decoded);
    {
      // The gather reads the pieces in row order: every piece before this
      // one was claimed before it, so its turn comes.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return gathered_ == p; });
    }
    if (run->ok()) {
      StorageResult<void> added = gather_.add(rows, scratch.decoded, std::move(facts));
      if (!added.ok()) run.emplace(core::Err(std::move(added).error()));
    }
    const bool gathered_all = run->ok() && p + 1 == pieces_;
    {
      std::lock_guard lock(mutex_);
      ++gathered_;
      slots_[p % slots_.size()] = std::move(run);
    }
    changed_.notify_all();
    // Every row is gathered: the side-cars' keys are ordered here while
    // the writing thread encodes the last row groups.
    if (gathered_all) gather_.order_keys();
  }

  const NodeSstStreamWriter& writer_;
  std::span<const NodeSstRecord> rows_;
  NodeTableGather& gather_;
  const size_t pieces_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<StorageResult<Run>>> slots_;  // guarded by mutex_; piece p in p % size
  size_t claimed_ = 0;   // guarded by mutex_
  size_t gathered_ = 0;  // guarded by mutex_
  size_t written_ = 0;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
};

StorageResult<std::vector<Run>> PieceFlow::take_group(size_t g) {
  const size_t begin = g * kGroupPieces;
  const size_t end = group_end(g);
  // Pieces of this group nobody has taken (no helper, or none started).
  Scratch scratch;
  while (std::optional<size_t> piece = claim(/*wait=*/false, end)) make(*piece, scratch);
  std::vector<std::optional<StorageResult<Run>>> taken;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return gathered_ >= end; });
    for (size_t p = begin; p < end; ++p) taken.push_back(std::move(slots_[p % slots_.size()]));
  }
  std::vector<Run> runs;
  runs.reserve(taken.size());
  for (auto& run : taken) {
    if (!(*run).ok()) return core::Err(std::move(*run).error());
    runs.push_back(std::move(*run).value());
  }
  return runs;
}

}  // namespace

StorageResult<EncodedNodeSst> write_node_table(std::span<const NodeSstRecord> rows, NodeTableGather& gather,
                                               size_t helpers) {
  VELKOR_ASSIGN_OR_RETURN(NodeSstStreamWriter writer, NodeSstStreamWriter::open(core::LabelDef{}, rows.size()));
  PieceFlow flow(writer, rows, gather);
  helpers = std::min(helpers, flow.pieces() > 1 ? flow.pieces() - 1 : 0);
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      started.emplace_back([&flow] { flow.help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread makes the pieces none has taken
    }
  }
  StorageResult<void> result;
  for (size_t g = 0; g < flow.groups() && result.ok(); ++g) {
    std::optional<core::profile::ProfileSpan> waiting;
    waiting.emplace("flush.node_table.write.take_group");
    StorageResult<std::vector<Run>> runs = flow.take_group(g);
    waiting.reset();
    if (!runs.ok()) {
      result = core::Err(std::move(runs).error());
      break;
    }
    flow.written(flow.group_end(g));
    core::profile::ProfileSpan encoding("flush.node_table.write.encode_group");
    result = writer.write(std::move(runs).value());
  }
  flow.stop();
  for (std::thread& helper : started) helper.join();
  VELKOR_TRY(result);
  core::profile::ProfileSpan finishing("flush.node_table.write.finish");
  return writer.finish();
}

}  // namespace velkor::storage
