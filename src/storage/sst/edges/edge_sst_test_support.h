// Test helpers for edge tables: ids, records, and a surgeon that rewrites a
// table's footer (section entries or fixed tail) with a valid checksum, so
// tests reach the checks behind the footer checksum.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velkor::storage::testing {

// The id whose big-endian halves are hi and lo.
inline IdBytes id_of(uint64_t hi, uint64_t lo = 0) {
  IdBytes id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

inline EdgeSstRecord edge(IdBytes key, IdBytes partner, uint64_t lsn = 1, bool tombstone = false) {
  EdgeSstRecord r;
  r.key = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  return r;
}

inline EdgeSstLayout layout(std::vector<std::string> properties = {}) {
  EdgeSstLayout l;
  l.edge_type = "KNOWS";
  l.property_names = std::move(properties);
  return l;
}

// A parsed footer that can be edited and written back.
struct Footer {
  std::string body;  // header and section bytes, up to the footer start
  std::vector<SectionEntry> entries;
  std::string tail;  // the 85-byte fixed tail
  std::optional<uint32_t> section_count;  // overrides the entry count when set

  static Footer parse(const std::string& file) {
    Footer f;
    size_t len = file.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
    size_t footer_len = load_u32(p + len - 12);
    size_t start = len - footer_len;
    size_t tail_start = len - kTrailerSize - kFixedTailSize;
    f.body = file.substr(0, start);
    f.tail = file.substr(tail_start, kFixedTailSize);
    for (size_t c = start; c < tail_start;) {
      SectionEntry e;
      e.kind = static_cast<SectionKind>(load_u16(p + c));
      e.offset = load_u64(p + c + 2);
      e.length = load_u64(p + c + 10);
      e.codec = p[c + 18];
      e.checksum = load_u64(p + c + 20);
      e.name = file.substr(c + 29, p[c + 28]);
      c += 29 + e.name.size();
      f.entries.push_back(e);
    }
    return f;
  }

  SectionEntry& entry(SectionKind kind) {
    for (auto& e : entries) {
      if (e.kind == kind) return e;
    }
    return entries.front();
  }

  // Recomputes the checksum of section `kind` from the body bytes.
  void rehash(SectionKind kind) {
    SectionEntry& e = entry(kind);
    e.checksum = xxh3_64(std::string_view(body).substr(e.offset, e.length));
  }

  void set_tail_u64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) tail[at + i] = static_cast<char>(v >> (8 * i));
  }

  // Recomputes the footer checksum of a table whose footer bytes were patched.
  static std::string refooter(std::string file) {
    size_t len = file.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
    size_t start = len - load_u32(p + len - 12);
    uint64_t sum = xxh3_64(std::string_view(file).substr(start, len - 20 - start));
    for (int i = 0; i < 8; ++i) file[len - 20 + i] = static_cast<char>(sum >> (8 * i));
    return file;
  }

  std::string write() const {
    std::string out = body;
    size_t start = out.size();
    for (const auto& e : entries) {
      put_u16(out, static_cast<uint16_t>(e.kind));
      put_u64(out, e.offset);
      put_u64(out, e.length);
      put_u8(out, e.codec);
      put_u8(out, 0);
      put_u64(out, e.checksum);
      put_u8(out, static_cast<uint8_t>(e.name.size()));
      out += e.name;
    }
    std::string tail_copy = tail;
    uint32_t count = section_count.value_or(static_cast<uint32_t>(entries.size()));
    std::memcpy(tail_copy.data(), &count, 4);
    out += tail_copy;
    put_u64(out, xxh3_64(std::string_view(out).substr(start)));
    put_u32(out, static_cast<uint32_t>(out.size() + 12 - start));
    out += kEdgeSstTrailerMagic;
    return out;
  }
};

}  // namespace velkor::storage::testing
