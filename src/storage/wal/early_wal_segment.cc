#include "storage/wal/early_wal_segment.h"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "storage/mapped_buffer.h"
#include "storage/namespace_paths.h"
#include "storage/wal/mem_codec.h"
#include "storage/wal/wal_segment.h"

namespace velkor::storage {

// What the pool's tasks and the session's thread share. Pieces are
// encoded in any order and sent strictly in order: a task that finds the
// next piece ready and nobody sending sends it, then every later one that
// is ready, so no task ever waits for another.
struct EarlyWalSegment::State {
  struct Encoded {
    MappedBytes bytes;  // the piece, with room for the trailer when last
    size_t capacity = 0;            // of `bytes`
    size_t size = 0;                // without the trailer
    size_t head = 0;                // header bytes it begins with (the first piece's)
    uint32_t crc = 0;               // of the piece's bytes after its header
    size_t count = 0;               // the batch's mutations as announced when it was handed out
    bool last = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<MultipartUpload> upload;
  ObjectPath path;
  uint64_t seq = 0;
  std::map<size_t, Encoded> ready;  // encoded, by piece index, not sent yet
  // Buffers of pieces sent, kept for the next pieces (at most
  // kEarlyWalInFlight, each of `piece_capacity` bytes): a fresh mapping per
  // piece would fault in every page of the segment once more.
  std::vector<MappedBytes> spare;
  size_t piece_capacity = 0;
  size_t next_to_send = 0;
  bool sending = false;
  size_t out = 0;        // pieces handed out, not yet sent or dropped
  size_t unencoded = 0;  // pieces handed out, not yet encoded
  uint32_t body_crc = 0;  // of every byte sent so far after the header
  uint64_t body_size = 0;
  size_t head_count = 0;    // the count the first piece's header holds
  uint64_t first_lsn = 0;   // and its first LSN
  std::optional<StorageError> failure;  // the first; later pieces are dropped
  bool closed = false;   // completed, or aborted after a failure
  std::promise<StorageResult<ObjectPath>> outcome;
};

namespace {

using State = EarlyWalSegment::State;
// A piece's mutations within one chunk, and the batch index of the first.
struct Span {
  std::span<const StagedMutation> mutations;
  size_t base = 0;
};

// Sends the ready pieces in order. Called with the lock held by the thread
// that made the next piece ready while nobody was sending.
void send_ready(State& s, std::unique_lock<std::mutex>& lock) {
  s.sending = true;
  for (auto it = s.ready.find(s.next_to_send); it != s.ready.end(); it = s.ready.find(s.next_to_send)) {
    State::Encoded piece = std::move(it->second);
    s.ready.erase(it);
    const bool failed = s.failure.has_value();
    uint32_t crc = s.body_crc;
    uint64_t body_size = s.body_size;
    const size_t head_count = s.head_count;
    const uint64_t first_lsn = s.first_lsn;
    lock.unlock();
    std::optional<StorageError> error;
    if (!failed) {
      const size_t body = piece.size - piece.head;
      crc = static_cast<uint32_t>(::crc32_combine(crc, piece.crc, static_cast<z_off_t>(body)));
      body_size += body;
      size_t length = piece.size;
      if (piece.last) {
        // The header as the batch ends, over the one sent first when a
        // later load raised the count.
        char head[kWalHeaderSize];
        write_wal_segment_header(head, piece.count, first_lsn);
        const std::string_view header(head, kWalHeaderSize);
        if (piece.count != head_count) {
          auto rewritten = s.upload->rewrite_head(header);
          if (!rewritten.ok()) error = wal_put_error(std::move(rewritten).error(), s.seq);
        }
        const uint32_t whole = static_cast<uint32_t>(
            ::crc32_combine(crc32_ieee(header), crc, static_cast<z_off_t>(body_size)));
        std::memcpy(piece.bytes.get() + length, kWalTrailerMagic, 4);
        write_le32(piece.bytes.get() + length + 4, whole);
        length += kWalTrailerSize;
      }
      if (!error) {
        auto sent = s.upload->put_part(std::string_view(piece.bytes.get(), length));
        if (!sent.ok()) {
          error = wal_put_error(std::move(sent).error(), s.seq);
        } else if (piece.last) {
          auto completed = s.upload->complete();
          if (!completed.ok()) error = wal_put_error(std::move(completed).error(), s.seq);
        }
      }
    }
    if (piece.last && (failed || error)) (void)s.upload->abort();
    lock.lock();
    if (!piece.last && piece.capacity == s.piece_capacity && s.spare.size() < kEarlyWalInFlight) {
      s.spare.push_back(std::move(piece.bytes));
    }
    piece.bytes.reset();
    if (error && !s.failure) s.failure = std::move(error);
    s.body_crc = crc;
    s.body_size = body_size;
    ++s.next_to_send;
    --s.out;
    if (piece.last) {
      s.closed = true;
      if (s.failure) {
        s.outcome.set_value(core::Err(*s.failure));
      } else {
        s.outcome.set_value(s.path);
      }
    }
    s.changed.notify_all();
  }
  s.sending = false;
}

// Frames the records of `spans` (`bytes` long, with the header when
// `first`) as piece `index` and hands it to the sender.
void encode_piece(State& s, size_t index, const std::vector<Span>& spans, size_t bytes, bool first, bool last,
                  size_t count) {
  State::Encoded piece;
  piece.size = bytes;
  piece.head = first ? kWalHeaderSize : 0;
  piece.count = count;
  piece.last = last;
  const uint64_t first_lsn =
      spans.empty() || spans.front().mutations.empty() ? 0 : spans.front().mutations.front().lsn;
  std::optional<StorageError> failure;
  bool skip;
  const size_t needed = bytes + (last ? kWalTrailerSize : 0);
  {
    std::lock_guard lock(s.mutex);
    skip = s.failure.has_value();
    if (!skip && needed <= s.piece_capacity && !s.spare.empty()) {
      piece.bytes = std::move(s.spare.back());
      piece.capacity = s.piece_capacity;
      s.spare.pop_back();
    }
  }
  if (!skip) {
    try {
      if (!piece.bytes) {
        // Room for a piece's usual overshoot (it ends past the piece size,
        // at the end of a record), so that most pieces fit a kept buffer.
        piece.capacity = needed <= s.piece_capacity ? s.piece_capacity : needed;
        piece.bytes = make_transient_buffer(piece.capacity);
      }
      char* at = piece.bytes.get();
      uint32_t crc = 0;
      if (first) {
        write_wal_segment_header(at, count, first_lsn);
        at += kWalHeaderSize;
      }
      for (const Span& span : spans) {
        size_t written = 0;
        const uint32_t part = write_wal_records(span.mutations, span.base, at, written);
        crc = static_cast<uint32_t>(::crc32_combine(crc, part, static_cast<z_off_t>(written)));
        at += written;
      }
      piece.crc = crc;
    } catch (const std::bad_alloc&) {
      piece.bytes.reset();
      failure = StorageError::invariant("out of memory while framing the records of WAL segment " +
                                        std::to_string(s.seq));
    }
  }
  std::unique_lock lock(s.mutex);
  if (failure && !s.failure) s.failure = std::move(failure);
  if (first) {
    s.head_count = count;
    s.first_lsn = first_lsn;
  }
  --s.unencoded;
  s.ready.emplace(index, std::move(piece));
  s.changed.notify_all();
  if (!s.sending) send_ready(s, lock);
}

}  // namespace

StorageResult<std::unique_ptr<EarlyWalSegment>> EarlyWalSegment::start(const NamespaceStore& ns, uint64_t seq,
                                                                        size_t expected_count, IoPool* pool,
                                                                        size_t piece_bytes) {
  if (expected_count > std::numeric_limits<uint32_t>::max()) return core::Err(too_many_wal_records(expected_count));
  auto state = std::make_shared<State>();
  state->path = wal_segment_path(ns.location, seq);
  state->seq = seq;
  state->piece_capacity = std::max<size_t>(piece_bytes, 1) + kEarlyWalPieceSlack;
  // Only recovery reads a segment back.
  auto opened = ns.store->put_multipart_opts(state->path, PutOptions{PutMode::create(), /*seldom_read=*/true});
  if (!opened.ok()) return core::Err(wal_put_error(std::move(opened).error(), seq));
  state->upload = std::move(opened).value();
  const bool extensible = state->upload->rewrites_head();
  return std::unique_ptr<EarlyWalSegment>(new EarlyWalSegment(seq, expected_count, pool,
                                                              std::max<size_t>(piece_bytes, 1), extensible,
                                                              std::move(state)));
}

EarlyWalSegment::EarlyWalSegment(uint64_t seq, size_t expected, IoPool* pool, size_t piece_bytes, bool extensible,
                                 std::shared_ptr<State> state)
    : seq_(seq),
      expected_(expected),
      pool_(pool),
      piece_bytes_(piece_bytes),
      extensible_(extensible),
      state_(std::move(state)) {}

EarlyWalSegment::~EarlyWalSegment() {
  std::unique_lock lock(state_->mutex);
  // Pieces not encoded yet are dropped; the ones out are waited for, since
  // they read the batch's entries.
  if (!finished_ && !state_->failure) state_->failure = StorageError::invariant("early WAL segment abandoned");
  state_->changed.wait(lock, [&] { return state_->out == 0; });
  if (!state_->closed) {
    state_->closed = true;
    (void)state_->upload->abort();
  }
}

bool EarlyWalSegment::fits(const StagedList& staged, uint64_t seq) const {
  if (finished_ || seq != seq_ || staged.size() != expected_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->failure.has_value();
}

bool EarlyWalSegment::extend(const StagedList& staged, uint64_t seq, size_t expected_count) {
  if (!extensible_ || finished_ || seq != seq_ || expected_count <= expected_ || staged.size() > expected_count ||
      staged.size() < submitted_ || expected_count > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failure) return false;
  }
  expected_ = expected_count;
  return true;
}

void EarlyWalSegment::advance(const StagedList& staged) {
  // Full chunks only: their entries stay where they are as the list grows.
  const size_t full = StagedList::chunk_of(staged.size()) << StagedList::kChunkShift;
  submit_pieces(staged, std::min(full, expected_), /*last=*/false);
}

std::future<StorageResult<ObjectPath>> EarlyWalSegment::finish(const StagedList& staged) {
  auto outcome = state_->outcome.get_future();
  submit_pieces(staged, staged.size(), /*last=*/true);
  finished_ = true;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->unencoded == 0; });
  return outcome;
}

void EarlyWalSegment::submit_pieces(const StagedList& staged, size_t end, bool last) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failure && !last) return;
  }
  const bool runs = wal_run_records_on();
  while (sized_ < end) {
    // Pieces end where records do; `end` is one such place (a chunk's end,
    // or the batch's).
    const WalUnit unit = next_wal_unit(staged, sized_, end, runs);
    auto framed = framed_wal_unit_size(staged, sized_, unit);
    if (!framed.ok()) {
      std::lock_guard lock(state_->mutex);
      if (!state_->failure) state_->failure = std::move(framed).error();
      if (!last) return;
      break;  // the last piece still closes the upload, which the failure aborts
    }
    sized_bytes_ += framed.value();
    sized_ = unit.end;
    if (sized_bytes_ >= piece_bytes_ && (sized_ < end || !last)) {
      std::unique_lock lock(state_->mutex);
      if (state_->out >= kEarlyWalInFlight) {
        // During the load the turn is skipped; at the end the rest must go.
        if (!last) return;
        state_->changed.wait(lock, [&] { return state_->out < kEarlyWalInFlight; });
      }
      lock.unlock();
      submit_piece(staged, submitted_, sized_, sized_bytes_, false);
    }
  }
  if (last) submit_piece(staged, submitted_, sized_, sized_bytes_, true);
}

void EarlyWalSegment::submit_piece(const StagedList& staged, size_t begin, size_t end, size_t bytes, bool last) {
  std::vector<Span> spans;
  for (size_t at = begin; at < end;) {
    const size_t chunk = StagedList::chunk_of(at);
    const size_t chunk_begin = chunk << StagedList::kChunkShift;
    const size_t stop = std::min(end, chunk_begin + StagedList::kChunkSize);
    spans.push_back(Span{staged.chunk(chunk).subspan(at - chunk_begin, stop - at), at});
    at = stop;
  }
  const bool first = pieces_ == 0;
  const size_t index = pieces_++;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->out;
    ++state_->unencoded;
  }
  submitted_ = end;
  sized_bytes_ = 0;
  const size_t piece_bytes = bytes + (first ? kWalHeaderSize : 0);
  const size_t count = expected_;
  // The task is the piece's only way to the sender: it runs whatever
  // happens, so every piece handed out is sent or dropped.
  (void)pool_->submit([state = state_, index, spans = std::move(spans), piece_bytes, first, last, count] {
    encode_piece(*state, index, spans, piece_bytes, first, last, count);
  });
}

}  // namespace velkor::storage
