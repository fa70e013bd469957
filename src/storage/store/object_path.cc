/*
 * Builds, checks and takes apart object paths, which are held as one string of encoded segments
 * joined by slashes. parse() accepts text that is already encoded and only validates it, while
 * from_segments() and child() take raw names and encode them. The empty string is the root path,
 * with no segments.
 */
#include "storage/store/object_path.h"

#include <algorithm>

#include "core/object_name_rule.h"

namespace velkor::storage {
namespace {

// One byte set for the encoding and for the naming rule's length count.
bool must_encode(unsigned char c) { return core::escaped_in_object_name(c); }

// Keeps empty pieces so that parse() can refuse them: "a//b" gives "a", "", "b", and "a/" gives
// "a", "". The views point into the given text.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

core::Result<ObjectPath, PathError> ObjectPath::parse(std::string_view text) {
  if (text.empty()) return ObjectPath();
  for (std::string_view segment : split_segments(text)) {
    if (segment.empty()) {
      return core::Err(PathError{std::string(text), "contained empty path segment"});
    }
    if (segment == "." || segment == "..") {
      return core::Err(PathError{std::string(text), "contained illegal sequence \"" +
                                                        std::string(segment) + "\" in segment \"" +
                                                        std::string(segment) + "\""});
    }
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and count
    // as control characters.
    for (unsigned char c : segment) {
      if (c < 0x20 || c == 0x7F) {
        return core::Err(PathError{std::string(text), "contained control character in segment \"" +
                                                          std::string(segment) + "\""});
      }
    }
  }
  return ObjectPath(std::string(text));
}

std::string ObjectPath::encode_segment(std::string_view raw) {
  // A dot name is escaped whole, because parse() refuses "." and ".." as segments.
  if (raw == ".") return "%2E";
  if (raw == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (must_encode(c)) {
      out.push_back('%');
      // High four bits first: an escaped byte 0x7F becomes %7F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

ObjectPath ObjectPath::from_segments(const std::vector<std::string_view>& raw_segments) {
  // Exact or slightly large when nothing is escaped; escapes may still make the string grow.
  size_t size = 0;
  for (std::string_view raw : raw_segments) size += raw.size() + 1;
  std::string text;
  text.reserve(size);
  for (std::string_view raw : raw_segments) {
    // Empty names are skipped, so "a", "", "b" becomes "a/b" and no empty segment arises.
    if (raw.empty()) continue;
    if (!text.empty()) text.push_back('/');
    // Most segments need no escape: appended as they are.
    if (raw != "." && raw != ".." && std::none_of(raw.begin(), raw.end(), [](char c) {
          return must_encode(static_cast<unsigned char>(c));
        })) {
      text.append(raw);
    } else {
      text += encode_segment(raw);
    }
  }
  return ObjectPath(std::move(text));
}

std::vector<std::string_view> ObjectPath::segments() const {
  // Without this the root would come back as one empty segment. The views returned below refer to
  // text_, so they must not outlive this path.
  if (text_.empty()) return {};
  return split_segments(text_);
}

ObjectPath ObjectPath::child(std::string_view raw_segment) const {
  if (raw_segment.empty()) return *this;
  std::string text = text_;
  if (!text.empty()) text.push_back('/');
  text += encode_segment(raw_segment);
  return ObjectPath(std::move(text));
}

bool ObjectPath::has_prefix(const ObjectPath& prefix) const {
  if (prefix.text_.empty()) return true;
  if (text_.size() < prefix.text_.size()) return false;
  if (text_.compare(0, prefix.text_.size(), prefix.text_) != 0) return false;
  // The match must end at a segment boundary: "a/b" is a prefix of "a/b" and "a/b/c" but not of
  // "a/bc".
  return text_.size() == prefix.text_.size() || text_[prefix.text_.size()] == '/';
}

std::string_view ObjectPath::filename() const {
  std::string_view view = text_;
  size_t slash = view.rfind('/');
  // A single-segment path is its own filename, and the root gives an empty view.
  return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

}  // namespace velkor::storage
