#include "storage/sst/decoded_chunk_pages.h"

#include <optional>
#include <vector>

#include <arrow/buffer.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/metadata.h>

#include "storage/sst/single_page_decode.h"

namespace velkor::storage {
namespace {

// What splitting a chunk at its pages needs of a page header: its length,
// the page's type and size, and a v2 data page's row count.
struct PageSplit {
  size_t header_length = 0;
  int32_t type = -1;
  int32_t compressed_size = -1;
  int32_t rows = -1;
};

// Walks a page header in the compact encoding, skipping what it does not
// need; every read fails (false) at the end of the bytes.
class HeaderWalker {
 public:
  HeaderWalker(const uint8_t* bytes, size_t size) : at_(bytes), begin_(bytes), end_(bytes + size) {}
  size_t position() const { return static_cast<size_t>(at_ - begin_); }

  bool header(PageSplit& out) {
    return fields([&](int id, uint8_t type) {
      if (type == 5 && (id == 1 || id == 3)) return i32(id == 1 ? out.type : out.compressed_size);
      if (type == 12 && id == 8) {  // the v2 data page header: its row count
        return fields([&](int inner, uint8_t inner_type) {
          if (inner == 3 && inner_type == 5) return i32(out.rows);
          return skip(inner_type, 1);
        });
      }
      return skip(type, 0);
    });
  }

 private:
  static constexpr int kMaxDepth = 16;

  bool byte(uint8_t& out) {
    if (at_ >= end_) return false;
    out = *at_++;
    return true;
  }
  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool i32(int32_t& out) {
    uint64_t raw;
    if (!varint(raw) || raw > UINT32_MAX) return false;
    const uint32_t zigzag = static_cast<uint32_t>(raw);
    out = static_cast<int32_t>((zigzag >> 1) ^ (~(zigzag & 1) + 1));
    return true;
  }
  bool advance(uint64_t bytes) {
    if (bytes > static_cast<uint64_t>(end_ - at_)) return false;
    at_ += bytes;
    return true;
  }

  // The fields of a struct up to its stop byte, each handed to `field`.
  template <class Field>
  bool fields(const Field& field) {
    int last = 0;
    for (;;) {
      uint8_t head;
      if (!byte(head)) return false;
      if (head == 0) return true;
      const uint8_t type = head & 0x0f;
      int id = last + (head >> 4);
      if ((head >> 4) == 0) {
        uint64_t raw;
        if (!varint(raw) || raw > UINT16_MAX) return false;
        id = static_cast<int16_t>((raw >> 1) ^ (~(raw & 1) + 1));
      }
      last = id;
      if (!field(id, type)) return false;
    }
  }

  // Skips a value of `type`; bools in a field carry no bytes of their own.
  bool skip(uint8_t type, int depth, bool element = false) {
    if (depth > kMaxDepth) return false;
    uint64_t n;
    switch (type) {
      case 1:
      case 2:
        return !element || advance(1);
      case 3:
        return advance(1);
      case 4:
      case 5:
      case 6:
        return varint(n);
      case 7:
        return advance(8);
      case 8:
        return varint(n) && advance(n);
      case 9:
      case 10: {
        uint8_t head;
        if (!byte(head)) return false;
        n = head >> 4;
        if (n == 15 && !varint(n)) return false;
        if (n > static_cast<uint64_t>(end_ - at_)) return false;  // each element takes a byte at least
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip(head & 0x0f, depth + 1, true)) return false;
        }
        return true;
      }
      case 11: {
        if (!varint(n)) return false;
        if (n == 0) return true;
        uint8_t kinds;
        if (!byte(kinds) || n > static_cast<uint64_t>(end_ - at_)) return false;
        for (uint64_t i = 0; i < n; ++i) {
          if (!skip(kinds >> 4, depth + 1, true) || !skip(kinds & 0x0f, depth + 1, true)) return false;
        }
        return true;
      }
      case 12:
        return fields([&](int, uint8_t inner) { return skip(inner, depth + 1); });
      default:
        return false;
    }
  }

  const uint8_t* at_;
  const uint8_t* begin_;
  const uint8_t* end_;
};

// Serves pages decoded beforehand, each handed over once.
class DecodedPages : public parquet::PageReader {
 public:
  explicit DecodedPages(std::vector<std::shared_ptr<parquet::Page>> pages) : pages_(std::move(pages)) {}
  std::shared_ptr<parquet::Page> NextPage() override {
    return next_ < pages_.size() ? std::move(pages_[next_++]) : nullptr;
  }
  void set_max_page_header_size(uint32_t) override {}

 private:
  std::vector<std::shared_ptr<parquet::Page>> pages_;
  size_t next_ = 0;
};

}  // namespace

std::optional<std::vector<std::shared_ptr<parquet::Page>>> decoded_chunk_page_list(
    const std::shared_ptr<arrow::Buffer>& bytes, const parquet::ColumnChunkMetaData& chunk, bool verify_checksum) {
  if (!bytes) return std::nullopt;
  const int64_t total_values = chunk.num_values();
  const size_t size = static_cast<size_t>(bytes->size());
  std::vector<std::shared_ptr<parquet::Page>> pages;
  int64_t values = 0;
  size_t at = 0;
  while (values < total_values) {
    if (at >= size) return std::nullopt;
    HeaderWalker walker(bytes->data() + at, size - at);
    PageSplit split;
    if (!walker.header(split) || split.compressed_size < 0) return std::nullopt;
    const size_t length = walker.position() + static_cast<size_t>(split.compressed_size);
    if (length > size - at) return std::nullopt;
    const bool dictionary = split.type == static_cast<int32_t>(parquet::PageType::DICTIONARY_PAGE);
    if (!dictionary && split.type != static_cast<int32_t>(parquet::PageType::DATA_PAGE_V2)) return std::nullopt;
    // The row count checked against the header's own (a negative one, which
    // Parquet refuses, never matches).
    if (!dictionary && split.rows < 0) return std::nullopt;
    std::shared_ptr<parquet::Page> page =
        decode_single_page(arrow::SliceBuffer(bytes, static_cast<int64_t>(at), static_cast<int64_t>(length)),
                           chunk.compression(), verify_checksum, dictionary, split.rows);
    if (!page) return std::nullopt;
    if (!dictionary) values += static_cast<const parquet::DataPageV2&>(*page).num_values();
    pages.push_back(std::move(page));
    at += length;
  }
  return pages;
}

std::unique_ptr<parquet::PageReader> decoded_page_reader(std::vector<std::shared_ptr<parquet::Page>> pages) {
  return std::make_unique<DecodedPages>(std::move(pages));
}

}  // namespace velkor::storage
