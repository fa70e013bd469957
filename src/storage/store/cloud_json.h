// File: storage/store/cloud_json.h
//
// A small JSON tree and a string escaper for the answers of the Google Cloud
// Storage and OAuth2 REST APIs (object resources, listings, tokens) and for
// service-account key files. Numbers are kept as their text. The tree is
// built on the core JSON tokenizer, so it shares the namespace codec's
// grammar and depth limit, but none of its typed-record rules.
//
// Pure functions, safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::storage {

struct JsonValue {
  enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // string contents, or the number as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member `key` of an object (nullptr when absent or not an object).
  const JsonValue* find(std::string_view key) const;
  // The text of member `key` when it is a string or a number.
  std::optional<std::string> string_at(std::string_view key) const;
};

// Parses a whole document; nullopt when it is not well-formed JSON.
std::optional<JsonValue> parse_json(std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace velkor::storage
