// File: storage/store/object_path.h
//
// ObjectPath: the location of one object in an ObjectStore. A sequence of
// non-empty segments joined by "/", with no leading or trailing "/". Segments
// are kept percent-encoded: no segment holds "/", and "." and ".." never
// appear as whole segments (they are written %2E and %2E%2E), so a path can
// never step out of its prefix on a file system.
//
// Every namespace object is named through the namespace path builder, which
// encodes raw name parts; ObjectPath::parse checks an already encoded text.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velkor::storage {

// Why a text is not a valid object path; message() is the display form.
struct PathError {
  std::string path;
  std::string reason;
  std::string message() const { return "Path \"" + path + "\" " + reason; }
  friend bool operator==(const PathError&, const PathError&) = default;
};

class ObjectPath {
 public:
  ObjectPath() = default;

  // Checks an encoded text: no empty segment (so no leading, trailing or
  // doubled "/"), no segment "." or "..", no control byte.
  static core::Result<ObjectPath, PathError> parse(std::string_view text);

  // Builds a path from raw segments, encoding each; empty segments dropped.
  static ObjectPath from_segments(const std::vector<std::string_view>& raw_segments);

  // Encodes one raw segment: control bytes, bytes >= 0x80 and the characters
  // "#%*/<>?[\]^`{|}~ become %XX; "." and ".." become %2E and %2E%2E.
  static std::string encode_segment(std::string_view raw);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::vector<std::string_view> segments() const;

  // The path extended by one more encoded segment.
  ObjectPath child(std::string_view raw_segment) const;

  // True when every segment of `prefix` is a leading segment of this path.
  bool has_prefix(const ObjectPath& prefix) const;

  // The last segment (empty for the empty path).
  std::string_view filename() const;

  friend bool operator==(const ObjectPath&, const ObjectPath&) = default;
  friend auto operator<=>(const ObjectPath& a, const ObjectPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit ObjectPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace velkor::storage
