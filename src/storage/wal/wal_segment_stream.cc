/*
 * Writes a WAL segment as a multipart upload, one window at a time, so memory holds at most two
 * windows rather than the whole segment. A sizing pass first cuts the batch at unit boundaries and
 * fixes every piece's offset, which lets several threads frame pieces straight into their places.
 * While one window is encoded, the pool can send the one before it; without a pool the sends run
 * on the calling thread. Piece checksums are joined in segment order to give the trailer's CRC.
 */
#include "storage/wal/wal_segment_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "storage/mapped_buffer.h"
#include "storage/namespace_paths.h"
#include "storage/wal/mem_codec.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {
namespace {

// A run of records encoded by one thread: its first record and that
// record's offset in the segment.
struct Piece {
  size_t first_record = 0;
  // The first piece starts at 20, not 0, because the header belongs to no piece.
  size_t offset = 0;
};

// The segment cut into pieces of at least `piece_bytes` (the last one may
// be smaller), then a closing entry {record count, trailer offset}.
struct PieceLayout {
  std::vector<Piece> pieces;
  size_t total = 0;
  // The closing entry is not a piece, but it makes pieces[k + 1] valid for the last one. An empty
  // batch still counts one piece, of zero bytes.
  size_t piece_count() const { return pieces.size() - 1; }
};

StorageResult<PieceLayout> lay_out_pieces(const StagedList& staged, size_t piece_bytes) {
  if (staged.size() > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_wal_records(staged.size()));
  PieceLayout layout;
  size_t at = kWalHeaderSize;
  layout.pieces.push_back(Piece{0, at});
  const bool runs = wal_run_records_on();
  for (size_t i = 0; i < staged.size();) {
    // The cut is tested before a unit is added, so a piece may overshoot by part of one unit and a
    // new piece is never empty. With piece_bytes 100 and units of 60 framed bytes, offsets run 20,
    // 80, 140; the second piece starts at 140 with the third unit.
    if (at - layout.pieces.back().offset >= piece_bytes) layout.pieces.push_back(Piece{i, at});
    const WalUnit unit = next_wal_unit(staged, i, staged.size(), runs);
    // write_wal_records later fills exactly these offsets, so the size must match the bytes it
    // writes.
    VELKOR_ASSIGN_OR_RETURN(size_t framed, framed_wal_unit_size(staged, i, unit));
    at += framed;
    i = unit.end;
  }
  layout.pieces.push_back(Piece{staged.size(), at});
  layout.total = at + kWalTrailerSize;
  return layout;
}

// Wraps a finished result so that early errors reach the caller through the same future as a
// pooled send.
std::future<StorageResult<ObjectPath>> ready(StorageResult<ObjectPath> result) {
  std::promise<StorageResult<ObjectPath>> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

// What the sends share with the calling thread: the upload and the two
// window buffers (one being filled while the other is sent).
struct StreamState {
  std::unique_ptr<MultipartUpload> upload;
  MappedBytes buffers[2];
};

// Sends the last window and completes the upload; any failure aborts it,
// so nothing is left at the segment's path.
StorageResult<ObjectPath> finish(StreamState& state, std::string_view last, const ObjectPath& path, uint64_t seq) {
  auto sent = state.upload->put_part(last);
  // The result of the abort is dropped, so the caller gets the error that caused it.
  if (!sent.ok()) {
    (void)state.upload->abort();
    return core::Err(wal_put_error(std::move(sent).error(), seq));
  }
  auto completed = state.upload->complete();
  if (!completed.ok()) {
    (void)state.upload->abort();
    return core::Err(wal_put_error(std::move(completed).error(), seq));
  }
  return path;
}

}  // namespace

StorageResult<size_t> staged_wal_segment_size(const StagedList& staged) {
  if (staged.size() > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_wal_records(staged.size()));
  size_t total = kWalHeaderSize + kWalTrailerSize;
  const bool runs = wal_run_records_on();
  for (size_t i = 0; i < staged.size();) {
    const WalUnit unit = next_wal_unit(staged, i, staged.size(), runs);
    VELKOR_ASSIGN_OR_RETURN(size_t framed, framed_wal_unit_size(staged, i, unit));
    total += framed;
    i = unit.end;
  }
  return total;
}

bool wal_segment_streams(const NamespaceStore& ns, const StagedList& staged, size_t window_bytes) {
  if (!ns.store->streams_conditional_uploads()) return false;
  // Every mutation takes at least 17 bytes of a run record.
  size_t total = kWalHeaderSize + kWalTrailerSize;
  // Settles large batches without walking them: for a window of 1000, (1000 - 28) / 17 is 57, and
  // 58 mutations need at least 1014 bytes. The min keeps the unsigned subtraction from wrapping
  // when the window is under 28 bytes.
  if (staged.size() > (window_bytes - std::min(window_bytes, total)) / (core::NodeId::kSize + 1)) return true;
  const bool runs = wal_run_records_on();
  for (size_t i = 0; i < staged.size() && total <= window_bytes;) {
    const WalUnit unit = next_wal_unit(staged, i, staged.size(), runs);
    auto framed = framed_wal_unit_size(staged, i, unit);
    if (!framed.ok()) return false;  // the append reports it
    total += framed.value();
    i = unit.end;
  }
  return total > window_bytes;
}

// The batch is read only until this returns, since the last window is encoded before its send is
// handed over. The future then covers just that send and the completion.
std::future<StorageResult<ObjectPath>> stream_staged_wal_segment(const NamespaceStore& ns, const StagedList& staged,
                                                                 uint64_t seq, IoPool* pool, size_t window_bytes) {
  // The calling thread encodes one piece of each window itself, hence one more than the pool's
  // size.
  const size_t parts = pool == nullptr ? 1 : pool->size() + 1;
  auto laid_out = lay_out_pieces(staged, std::max<size_t>(window_bytes / parts, 1));
  if (!laid_out.ok()) return ready(core::Err(std::move(laid_out).error()));
  const PieceLayout& layout = laid_out.value();
  const std::vector<Piece>& pieces = layout.pieces;
  const size_t piece_count = layout.piece_count();

  ObjectPath path = wal_segment_path(ns.location, seq);
  // Only recovery reads a segment back.
  auto opened = ns.store->put_multipart_opts(path, PutOptions{PutMode::create(), /*seldom_read=*/true});
  if (!opened.ok()) return ready(core::Err(wal_put_error(std::move(opened).error(), seq)));
  // Shared with the send tasks, because the last one can outlive this call and still needs the
  // upload and its buffer.
  auto state = std::make_shared<StreamState>();
  state->upload = std::move(opened).value();

  // Window w holds pieces [w * parts, (w + 1) * parts); the first one
  // starts with the header, the last one ends with the trailer.
  auto window_begin = [&](size_t first) { return first == 0 ? size_t{0} : pieces[first].offset; };
  auto window_end = [&](size_t end) { return pieces[end].offset + (end == piece_count ? kWalTrailerSize : 0); };
  size_t largest = 0;
  // Overshooting pieces can make a window larger than window_bytes, so the buffers take the
  // largest measured size.
  for (size_t first = 0; first < piece_count; first += parts) {
    const size_t end = std::min(first + parts, piece_count);
    largest = std::max(largest, window_end(end) - window_begin(first));
  }
  state->buffers[0] = make_transient_buffer(largest);
  if (piece_count > parts) state->buffers[1] = make_transient_buffer(largest);

  uint32_t crc = 0;
  std::future<StoreResult<void>> sending;  // the send of the window before
  for (size_t first = 0, w = 0; first < piece_count; first += parts, ++w) {
    const size_t end = std::min(first + parts, piece_count);
    const size_t begin_offset = window_begin(first);
    char* window = state->buffers[w % 2].get();
    if (first == 0) {
      write_wal_segment_header(window, staged.size(), staged.empty() ? 0 : staged.front().lsn);
      crc = crc32_ieee(std::string_view(window, kWalHeaderSize));
    }
    auto encode = [&staged, &pieces, window, begin_offset](size_t k) {
      return write_wal_records(staged, pieces[k].first_record, pieces[k + 1].first_record,
                               window + (pieces[k].offset - begin_offset));
    };
    std::vector<ScopedFuture<uint32_t>> others;
    others.reserve(end - first);
    for (size_t k = first + 1; k < end; ++k) others.push_back(pool->submit([&encode, k] { return encode(k); }));
    std::vector<uint32_t> crcs{encode(first)};
    for (auto& other : others) crcs.push_back(other.get());
    for (size_t k = first; k < end; ++k) {
      const size_t length = pieces[k + 1].offset - pieces[k].offset;
      // Combining needs the pieces in order and their exact lengths: the CRC of the first 20 bytes
      // joined with that of a 120-byte piece gives the CRC of the first 140.
      crc = static_cast<uint32_t>(::crc32_combine(crc, crcs[k - first], static_cast<z_off_t>(length)));
    }
    const size_t length = window_end(end) - begin_offset;
    if (end == piece_count) {
      char* trailer = window + (pieces[end].offset - begin_offset);
      std::memcpy(trailer, kWalTrailerMagic, 4);
      write_le32(trailer + 4, crc);
    }
    // Waiting here keeps the parts in order, one in flight at a time, and frees the other buffer
    // before the next pass overwrites it.
    if (sending.valid()) {
      auto sent = sending.get();
      if (!sent.ok()) {
        (void)state->upload->abort();
        return ready(core::Err(wal_put_error(std::move(sent).error(), seq)));
      }
    }
    const std::string_view bytes(window, length);
    if (end == piece_count) {
      if (pool == nullptr) return ready(finish(*state, bytes, path, seq));
      return pool->submit([state, bytes, path, seq] { return finish(*state, bytes, path, seq); });
    }
    if (pool == nullptr) {
      sending = std::async(std::launch::deferred, [state, bytes] { return state->upload->put_part(bytes); });
    } else {
      sending = pool->submit([state, bytes] { return state->upload->put_part(bytes); });
    }
  }
  // Not reached: there is at least one piece, and the pass holding the last one returns.
  return ready(core::Err(StorageError::invariant("WAL segment stream ended without its last window")));
}

}  // namespace velkor::storage
