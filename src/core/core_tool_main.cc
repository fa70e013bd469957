// velkor_core_tool: a line-oriented front end to the core text codecs, so
// Python tests can compare them with independent implementations (uuid,
// base64, datetime, blake3). Not part of the library.
//
// Each input line is a command, a tab, and its argument; each command writes
// exactly one output line:
//   uuid_parse <text>          ok <display form> | err <description>
//   v7 <count>                 <count> new ids, separated by spaces
//   b64_encode <hex>           <base64 text>
//   b64_decode <text>          ok <hex> | err <description>
//   ts_format <seconds> <ns>   <RFC 3339 text>
//   ts_parse <text>            ok <seconds> <ns> | err <description>
//   blake3 <hex> <out bytes>   <hex of the output>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/blake3.h"
#include "core/node_id.h"
#include "core/rfc3339.h"

namespace {

using namespace velkor::core;

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string run(const std::string& command, const std::string& arg) {
  if (command == "uuid_parse") {
    auto id = parse_node_id(arg);
    return id.ok() ? "ok " + format_node_id(*id) : "err " + id.error().description;
  }
  if (command == "v7") {
    std::string out;
    for (int i = 0, n = std::stoi(arg); i < n; ++i) {
      if (i) out.push_back(' ');
      append_node_id(out, NodeId::new_v7());
    }
    return out;
  }
  if (command == "b64_encode") return base64_encode(from_hex(arg));
  if (command == "b64_decode") {
    auto bytes = base64_decode(arg);
    return bytes.ok() ? "ok " + to_hex(*bytes) : "err " + bytes.error().description;
  }
  if (command == "ts_format") {
    std::istringstream in(arg);
    UtcTimestamp t;
    in >> t.seconds >> t.nanos;
    return format_rfc3339(t);
  }
  if (command == "ts_parse") {
    auto t = parse_rfc3339(arg);
    return t.ok() ? "ok " + std::to_string(t->seconds) + " " + std::to_string(t->nanos)
                  : "err " + t.error().description;
  }
  if (command == "blake3") {
    std::istringstream in(arg);
    std::string hex;
    size_t out_size = 0;
    in >> hex >> out_size;
    if (hex == "-") hex.clear();
    Blake3 hasher;
    hasher.update(from_hex(hex));
    std::vector<uint8_t> out(out_size);
    hasher.finalize(out);
    return to_hex(out);
  }
  return "err unknown command";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t tab = line.find('\t');
    std::string command = line.substr(0, tab);
    std::string arg = tab == std::string::npos ? "" : line.substr(tab + 1);
    std::cout << run(command, arg) << '\n';
  }
  return 0;
}
