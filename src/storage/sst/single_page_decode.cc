#include "storage/sst/single_page_decode.h"

#include <cstring>
#include <optional>
#include <span>

#include <zstd.h>

#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <parquet/column_page.h>

#include "storage/sst/page_crc32.h"
#include "storage/sst/page_header_check.h"

namespace velkor::storage {
namespace {

// The fields of a page header this reader uses; absent optional fields keep
// their defaults.
struct PageHeaderFields {
  int32_t type = -1;
  int32_t uncompressed_size = -1;
  int32_t compressed_size = -1;
  std::optional<uint32_t> crc;
  bool has_dictionary_header = false;
  bool has_v2_header = false;
  int32_t num_values = -1;
  int32_t num_nulls = -1;
  int32_t num_rows = -1;
  int32_t encoding = -1;
  int32_t def_length = -1;
  int32_t rep_length = -1;
  bool is_compressed = true;
  bool is_sorted = false;
};

// A reader of the compact encoding over the header bytes; every read fails
// (returns false) at the end of the bytes.
class CompactReader {
 public:
  explicit CompactReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t position() const { return at_; }

  bool byte(uint8_t& out) {
    if (at_ >= bytes_.size()) return false;
    out = bytes_[at_++];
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
    if (!varint(raw) || raw > 0xffffffffu) return false;
    uint32_t zig = static_cast<uint32_t>(raw);
    out = static_cast<int32_t>((zig >> 1) ^ (~(zig & 1) + 1));
    return true;
  }
  // The next field's header: false at the end of the bytes; `type` 0 at
  // the struct's stop byte.
  bool field(int16_t& id, uint8_t& type, int16_t& last) {
    uint8_t h;
    if (!byte(h)) return false;
    type = h & 0x0f;
    if (type == 0) return true;
    if (h >> 4) {
      id = static_cast<int16_t>(last + (h >> 4));
    } else {
      int32_t given;
      if (!i32(given) || given < INT16_MIN || given > INT16_MAX) return false;
      id = static_cast<int16_t>(given);
    }
    last = id;
    return true;
  }
  // Hands each field of a struct, up to its stop byte, to `read(id, type)`,
  // which reads or skips its value; false when a header or `read` fails.
  template <class Read>
  bool fields(const Read& read) {
    int16_t last = 0;
    for (;;) {
      int16_t id;
      uint8_t type;
      if (!field(id, type, last)) return false;
      if (type == 0) return true;
      if (!read(id, type)) return false;
    }
  }
  // A value of compact type `type`, skipped; nested containers to a small
  // depth only.
  bool skip(uint8_t type, int depth = 0) {
    if (depth > 8) return false;
    uint64_t n;
    uint8_t b;
    switch (type) {
      case 1:  // true, false: in the field header
      case 2:
        return true;
      case 3:  // i8
        return byte(b);
      case 4:  // i16, i32, i64
      case 5:
      case 6:
        return varint(n);
      case 7:  // double
        if (bytes_.size() - at_ < 8) return false;
        at_ += 8;
        return true;
      case 8:  // binary
        if (!varint(n) || n > bytes_.size() - at_) return false;
        at_ += n;
        return true;
      case 9:  // list, set
      case 10: {
        if (!byte(b)) return false;
        uint64_t size = b >> 4;
        if (size == 15 && !varint(size)) return false;
        uint8_t element = b & 0x0f;
        for (uint64_t i = 0; i < size; ++i) {
          if (element == 1 || element == 2) {
            if (!byte(b)) return false;
          } else if (!skip(element, depth + 1)) {
            return false;
          }
        }
        return true;
      }
      case 12:  // struct
        return fields([&](int16_t, uint8_t inner) { return skip(inner, depth + 1); });
      default:  // maps and unknown types are not expected in page headers
        return false;
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

bool read_bool(uint8_t type, bool& out) {
  if (type != 1 && type != 2) return false;
  out = type == 1;
  return true;
}

// The dictionary page header (id 7) or the v2 data page header (id 8).
bool read_inner(CompactReader& in, PageHeaderFields& out, bool v2) {
  return in.fields([&](int16_t id, uint8_t type) {
    int32_t* target = nullptr;
    bool* flag = nullptr;
    if (v2) {
      switch (id) {
        case 1: target = &out.num_values; break;
        case 2: target = &out.num_nulls; break;
        case 3: target = &out.num_rows; break;
        case 4: target = &out.encoding; break;
        case 5: target = &out.def_length; break;
        case 6: target = &out.rep_length; break;
        case 7: flag = &out.is_compressed; break;
        default: break;
      }
    } else {
      switch (id) {
        case 1: target = &out.num_values; break;
        case 2: target = &out.encoding; break;
        case 3: flag = &out.is_sorted; break;
        default: break;
      }
    }
    if (target) return type == 5 && in.i32(*target);
    if (flag) return read_bool(type, *flag);
    return in.skip(type);
  });
}

bool read_header(CompactReader& in, PageHeaderFields& out) {
  return in.fields([&](int16_t id, uint8_t type) {
    switch (id) {
      case 1:
      case 2:
      case 3: {
        int32_t* target = id == 1 ? &out.type : id == 2 ? &out.uncompressed_size : &out.compressed_size;
        return type == 5 && in.i32(*target);
      }
      case 4: {
        int32_t crc;
        if (type != 5 || !in.i32(crc)) return false;
        out.crc = static_cast<uint32_t>(crc);
        return true;
      }
      case 5:  // a v1 data page header, an index page header: not read here
      case 6:
        return false;
      case 7:
      case 8:
        if (type != 12 || out.has_dictionary_header || out.has_v2_header) return false;
        (id == 7 ? out.has_dictionary_header : out.has_v2_header) = true;
        return read_inner(in, out, id == 8);
      default:
        return in.skip(type);
    }
  });
}

// Encodings the lookup's pages use, whose numbers Parquet's enumeration
// shares with the file format.
std::optional<parquet::Encoding::type> known_encoding(int32_t value) {
  switch (value) {
    case 0: return parquet::Encoding::PLAIN;
    case 2: return parquet::Encoding::PLAIN_DICTIONARY;
    case 3: return parquet::Encoding::RLE;
    case 8: return parquet::Encoding::RLE_DICTIONARY;
    default: return std::nullopt;
  }
}

// The zstd context of this thread, made once: making one per page probes
// the processor's features each time, which costs more than decoding a
// small page.
ZSTD_DCtx* thread_zstd_context() {
  struct Holder {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(context); }
  };
  thread_local Holder holder;
  return holder.context;
}

}  // namespace

std::optional<PageHeaderSplit> read_page_header_split(std::span<const uint8_t> bytes) {
  CompactReader in(bytes);
  PageHeaderFields h;
  if (!read_header(in, h)) return std::nullopt;
  PageHeaderSplit out{in.position(), h.type, h.compressed_size, h.has_v2_header ? h.num_rows : -1};
  out.uncompressed_size = h.uncompressed_size;
  out.num_values = h.num_values;
  if (h.has_v2_header) {
    out.num_nulls = h.num_nulls;
    out.def_length = h.def_length;
    out.rep_length = h.rep_length;
  }
  out.has_crc = h.crc.has_value();
  return out;
}

std::shared_ptr<parquet::Page> decode_single_page(const std::shared_ptr<arrow::Buffer>& bytes,
                                                  parquet::Compression::type codec, bool verify_checksum,
                                                  bool dictionary, int64_t rows, const PageLevels* level_shape,
                                                  std::string* damage) {
  auto damaged = [&](std::string reason) -> std::shared_ptr<parquet::Page> {
    if (damage) *damage = std::move(reason);
    return nullptr;
  };
  if (!bytes || (codec != parquet::Compression::ZSTD && codec != parquet::Compression::UNCOMPRESSED)) return nullptr;
  std::span<const uint8_t> all(bytes->data(), static_cast<size_t>(bytes->size()));
  CompactReader in(all);
  PageHeaderFields h;
  if (!read_header(in, h)) return nullptr;
  size_t header_length = in.position();
  if (h.compressed_size < 0 || h.uncompressed_size < 0 ||
      header_length + static_cast<size_t>(h.compressed_size) != all.size()) {
    return nullptr;
  }
  std::span<const uint8_t> body = all.subspan(header_length);
  if (dictionary ? (h.type != static_cast<int32_t>(parquet::PageType::DICTIONARY_PAGE) || !h.has_dictionary_header)
                 : (h.type != static_cast<int32_t>(parquet::PageType::DATA_PAGE_V2) || !h.has_v2_header)) {
    return nullptr;
  }
  if (verify_checksum && h.crc && page_crc32(body) != *h.crc) return damaged("page checksum mismatch");
  std::optional<parquet::Encoding::type> encoding = known_encoding(h.encoding);
  if (!encoding || h.num_values < 0) return nullptr;

  // The levels of a v2 page are never compressed; the values are when the
  // chunk has a codec and the header does not say otherwise.
  int64_t levels = 0;
  bool compressed = codec == parquet::Compression::ZSTD;
  if (!dictionary) {
    if (h.num_nulls < 0 || h.num_nulls > h.num_values || h.num_rows != rows || h.num_rows > h.num_values ||
        h.def_length < 0 || h.rep_length < 0) {
      return nullptr;
    }
    levels = static_cast<int64_t>(h.def_length) + h.rep_length;
    if (levels > h.compressed_size || levels > h.uncompressed_size) {
      return damaged("page header level lengths exceed the page");
    }
    if (level_shape) {
      if (auto failure = v2_levels_failure(body, h.rep_length, h.def_length, h.num_values, h.num_nulls, h.num_rows,
                                           *level_shape)) {
        return damaged(*failure);
      }
    }
    compressed = compressed && h.is_compressed;
  }
  std::shared_ptr<arrow::Buffer> page_bytes;
  if (!compressed) {
    if (h.compressed_size != h.uncompressed_size) return damaged("page sizes disagree for an uncompressed page");
    page_bytes = arrow::SliceBuffer(bytes, static_cast<int64_t>(header_length), h.compressed_size);
  } else {
    auto allocated = arrow::AllocateBuffer(h.uncompressed_size, arrow::system_memory_pool());
    if (!allocated.ok()) return nullptr;
    std::shared_ptr<arrow::Buffer> out = std::move(*allocated);
    uint8_t* to = out->mutable_data();
    if (levels > 0) std::memcpy(to, body.data(), static_cast<size_t>(levels));
    ZSTD_DCtx* context = thread_zstd_context();
    if (!context) return nullptr;
    size_t want = static_cast<size_t>(h.uncompressed_size - levels);
    size_t got = ZSTD_decompressDCtx(context, to + levels, want, body.data() + levels, body.size() - levels);
    if (ZSTD_isError(got) || got != want) return damaged("page body does not decompress to its declared size");
    page_bytes = std::move(out);
  }
  if (dictionary) return std::make_shared<parquet::DictionaryPage>(page_bytes, h.num_values, *encoding, h.is_sorted);
  return std::make_shared<parquet::DataPageV2>(page_bytes, h.num_values, h.num_nulls, h.num_rows, *encoding,
                                               h.def_length, h.rep_length, h.uncompressed_size, h.is_compressed);
}

}  // namespace velkor::storage
