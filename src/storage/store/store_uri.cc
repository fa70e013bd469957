/*
 * Turns a store URI into an open store and the location of a namespace in it. open_store_uri picks
 * the path by scheme: memory and file URIs have their own openers, while s3, gs and az URIs are
 * first parsed into settings and then handed to open_cloud_store. Query parameters are split
 * before they are decoded, and the namespace is validated before a store is opened. Failures come
 * back as StoreUriError, and a URI that may hold credentials passes through redact_uri before it
 * is put into one.
 */
#include "storage/store/store_uri.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "storage/store/cloud_store_open.h"
#include "storage/store/local_file_object_store.h"
#include "storage/store/local_fs_store.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using UriResult = core::Result<NamespaceStore, StoreUriError>;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kRedacted = "***";
// Query keys whose values are settings, never secrets.
constexpr std::array<std::string_view, 7> kPlainKeys = {"ns",       "namespace",    "region",         "endpoint",
                                                        "allow_http", "use_emulator", "service_account"};

// Expects a decoded key and matches it exactly, case included. What is not in the list counts as
// secret, so a new setting stays hidden in messages until it is added there.
bool is_plain_key(std::string_view key) {
  for (std::string_view k : kPlainKeys) {
    if (k == key) return true;
  }
  return false;
}

// Returns -1 for a character that is not a hex digit, which callers use as the test for one.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte of an ill-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    if (auto c = core::decode_utf8_char(bytes, i)) {
      out.append(bytes.substr(i, c->length));
      i += c->length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a valid character right after the bad byte is still found
      // and kept.
      ++i;
    }
  }
  return out;
}

// application/x-www-form-urlencoded decoding of one key or value.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may span several of
  // them: "%C3%A9" is a single "é".
  return utf8_lossy(bytes);
}

// Splits at "&" and at the first "=" before decoding, so an encoded "%26" or "%3D" stays inside
// its value. "ns=a&&flag" gives ("ns", "a") and ("flag", ""). Repeated keys are all kept, in
// order.
Query parse_query(std::string_view query) {
  Query out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

// The last value of `key` (or of its alias), if any.
std::optional<std::string> lookup(const Query& query, std::string_view key, std::string_view alias = {}) {
  std::optional<std::string> found;
  for (const auto& [k, v] : query) {
    // Later entries overwrite earlier ones, whichever of the two names they use:
    // "ns=a&namespace=b" gives "b".
    if (k == key || (!alias.empty() && k == alias)) found = v;
  }
  return found;
}

// An absent value is false, and so is any other spelling, such as "TRUE" or "on".
bool truthy(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "yes" || *value == "true");
}

// The end of the user-info of `text` (the position of its "@"), when the
// authority part (after "scheme://", up to the first "/", "?" or "#") holds
// one; the scheme is optional, as a setting may be written without it.
std::optional<size_t> user_info_end(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
  // The last "@" counts, so a password that itself holds an "@" falls wholly inside the user-info.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return start + at;
}

bool is_url_with_secrets(const std::string& value) {
  return user_info_end(value) || value.find('?') != std::string::npos;
}

// A setting that is itself a URL (an endpoint) shown with the values of its
// own query string redacted: a SAS token or a presigned request pasted as an
// endpoint carries its signature there ("sig", "X-Amz-Signature", ...), and
// no setting takes a query of its own, so no value of one is worth showing.
std::string redact_nested_query(std::string_view value) {
  const size_t question = value.find('?');
  std::string shown(value.substr(0, question + 1));
  std::string_view nested = value.substr(question + 1);
  // The fragment is split off first, so that it does not count as part of the last value.
  const size_t hash = nested.find('#');
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : nested.substr(hash);
  nested = nested.substr(0, hash);
  size_t start = 0;
  while (start <= nested.size()) {
    size_t amp = nested.find('&', start);
    if (amp == std::string_view::npos) amp = nested.size();
    std::string_view piece = nested.substr(start, amp - start);
    const size_t eq = piece.find('=');
    shown.append(piece.substr(0, eq));
    if (eq != std::string_view::npos) shown.append("=").append(kRedacted);
    if (amp < nested.size()) shown.push_back('&');
    start = amp + 1;
  }
  return shown.append(fragment.empty() ? "" : "#***");
}

std::string redact_url_setting(std::string value) {
  if (auto at = user_info_end(value)) {
    size_t scheme = value.find("://");
    const size_t kept = scheme == std::string::npos || scheme > *at ? 0 : scheme + 3;
    value = value.substr(0, kept).append(kRedacted).append(value.substr(*at));
  }
  return value.find('?') == std::string::npos ? value : redact_nested_query(value);
}

std::string redact_query(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    size_t eq = piece.find('=');
    // The key is decoded for the test but written as it was spelt, so "n%73=acme" still counts as
    // "ns". With an unlisted key the value is hidden: "ns=acme&token=abc" becomes
    // "ns=acme&token=***".
    if (eq != std::string_view::npos && !is_plain_key(form_decode(piece.substr(0, eq)))) {
      out.append(piece.substr(0, eq + 1)).append(kRedacted);
    } else if (eq != std::string_view::npos && is_url_with_secrets(form_decode(piece.substr(eq + 1)))) {
      // A setting that is itself a URL (an endpoint) may carry user-info or
      // a signed query: shown decoded, as scheme://***@host/path?sig=***.
      out.append(piece.substr(0, eq + 1)).append(redact_url_setting(form_decode(piece.substr(eq + 1))));
    } else {
      out.append(piece);
    }
    if (amp < query.size()) out.push_back('&');
    start = amp + 1;
  }
  return out;
}

// The UTF-8 character that starts at byte `i`.
std::string_view char_at(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so "é" takes 2 bytes. A
  // byte that cannot start a character counts as 1, and the length is cut to what is left of the
  // text.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return text.substr(i, std::min(len, text.size() - i));
}

// The parts of a cloud URI that parse_url keeps; user-info and fragment are dropped. An IPv6 host
// keeps its brackets, and the query is still encoded, as parse_query expects it.
struct ParsedUrl {
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // serialised: percent-encoded, dot segments resolved
  std::string query;
};

bool is_forbidden_host_byte(unsigned char c) {
  static constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|", 13);
  // NUL, tab and line breaks are tested apart from the list. "[", "]" and ":" are in the list,
  // which is why parse_url checks bracketed hosts by another rule.
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// A percent-encoded dot counts as a dot, in either letter case, so "%2e" cannot bring a dot
// segment past the path resolution.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // The mixed spellings are four characters long: one plain dot and one encoded dot, in either
  // order.
  if (s.size() == 4) return (s.substr(0, 1) == "." && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
                            ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  return s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// Serialises a path the way a URL parser does for a non-special scheme:
// percent-encodes the path set and resolves "." and ".." segments.
std::string serialise_path(std::string_view raw) {
  if (raw.empty()) return "";
  std::vector<std::string> segments;
  size_t start = 1;  // raw begins with "/"
  bool trailing_slash = false;
  while (start <= raw.size()) {
    size_t slash = raw.find('/', start);
    if (slash == std::string_view::npos) slash = raw.size();
    std::string_view segment = raw.substr(start, slash - start);
    bool last = slash == raw.size();
    if (is_double_dot(segment)) {
      // A ".." with nothing left to remove is ignored, so a path cannot climb above its root:
      // "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end stands for a directory, so the slash is kept: "/a/b/.." becomes
      // "/a/", not "/a".
      trailing_slash = last;
    } else if (is_single_dot(segment)) {
      trailing_slash = last;
    } else {
      std::string encoded;
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (unsigned char c : segment) {
        // "%" is not in the set, so escapes already in the path are not encoded twice. "/a b"
        // becomes "/a%20b", and "é" becomes "%C3%A9", one escape per byte.
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
          encoded.push_back('%');
          encoded.push_back(kHex[c >> 4]);
          encoded.push_back(kHex[c & 0xF]);
        } else {
          encoded.push_back(static_cast<char>(c));
        }
      }
      segments.push_back(std::move(encoded));
      trailing_slash = false;
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  if (trailing_slash) out += "/";
  return out;
}

// Generic URL syntax for the cloud schemes: scheme://[userinfo@]host[:port][/path][?query][#fragment].
core::Result<ParsedUrl, std::string> parse_url(std::string_view uri, std::string_view scheme) {
  std::string cleaned;
  for (char c : uri) {
    // Tabs and line breaks are dropped wherever they stand, as URL parsers do, so a URI wrapped
    // over two lines still works.
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view rest = std::string_view(cleaned).substr(scheme.size());
  // Cut before the other parts are looked for, so a "/", "?" or "@" in the fragment cannot be
  // taken for one of theirs.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  ParsedUrl url;
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User-info is discarded, not stored: credentials written into a cloud URI do not reach the
  // settings.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Bracketed hosts are handled first because an IPv6 address is full of colons. "[::1]:9000"
  // splits into host "[::1]" and port "9000"; the search for the last colon serves the other
  // hosts.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return core::Err(std::string("invalid IPv6 address"));
    for (char c : host.substr(1, close - 1)) {
      if (hex_value(c) < 0 && c != ':' && c != '.') return core::Err(std::string("invalid IPv6 address"));
    }
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty()) {
      // Only a port may follow the closing bracket; "[::1]x" is refused.
      if (port.front() != ':') return core::Err(std::string("invalid IPv6 address"));
      port.remove_prefix(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  const bool bracketed = !host.empty() && host.front() == '[';
  for (unsigned char c : bracketed ? std::string_view() : host) {
    if (is_forbidden_host_byte(c)) return core::Err(std::string("invalid domain character"));
  }
  // A colon with nothing after it, as in "host:", leaves the port unset, just like no colon at
  // all.
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return core::Err(std::string("invalid port number"));
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so the value is at most 65535 before the next multiplication and
      // cannot overflow 32 bits, however long the text is.
      if (value > 65535) return core::Err(std::string("invalid port number"));
    }
    url.port = static_cast<uint16_t>(value);
  }
  url.host = std::string(host);
  size_t question = rest.find('?');
  url.path = serialise_path(rest.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
  return url;
}

// Strips the outer slashes only; "/a//b/" becomes "a//b".
std::string trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Reads and checks the namespace of a query; the first failure wins.
core::Result<std::string, StoreUriError> namespace_of(const Query& query, std::string_view uri) {
  std::optional<std::string> ns = lookup(query, "ns", "namespace");
  if (!ns) return core::Err(StoreUriError::missing_parameter(redact_uri(uri), "ns"));
  // Sees the decoded value, so "ns=ac%6De" is checked, and returned, as "acme".
  auto checked = validate_namespace(*ns);
  if (!checked.ok()) return core::Err(StoreUriError::bad_namespace(*ns, core::core_error_message(checked.error())));
  return std::move(checked).value();
}

UriResult open_memory(std::string_view uri) {
  std::string_view name = uri.substr(std::string_view("memory://").size());
  // Tested before the name is validated, because the namespace error quotes the name and would
  // show the user-info with it.
  if (name.substr(0, name.find_first_of("/?")).find('@') != std::string_view::npos) {
    return core::Err(StoreUriError::invalid_uri(redact_uri(uri), "memory:// URI must not hold user-info"));
  }
  if (name.empty()) {
    return core::Err(StoreUriError::invalid_uri(std::string(uri), "memory:// requires a namespace (e.g. memory://acme)"));
  }
  auto checked = validate_namespace(name);
  if (!checked.ok()) {
    // Shown with the values of unknown query keys redacted ("?" is refused
    // before them, so the verdict is the same).
    const std::string shown = redact_uri(uri).substr(std::string_view("memory://").size());
    // The reason text quotes the name it was given, so it is made again from the redacted form.
    // The first error serves only if that form should pass.
    auto refused = validate_namespace(shown);
    return core::Err(StoreUriError::bad_namespace(
        shown, core::core_error_message(refused.ok() ? checked.error() : refused.error())));
  }
  return NamespaceStore{InMemoryStore::create(), NamespaceLocation{"", std::move(checked).value()}};
}

StoreError local_open_error(std::string cause) { return StoreError::generic("LocalFileObjectStore", std::move(cause)); }

// Checks the whole URI and its namespace first, then creates the directory, and opens the store on
// its canonical path.
UriResult open_file(std::string_view uri, std::shared_ptr<IoPool> pool) {
  namespace fs = std::filesystem;
  std::string_view rest = uri.substr(std::string_view("file://").size());
  // A NUL would silently cut the directory name short at the file system.
  if (uri.find('\0') != std::string_view::npos) {
    // Shown as \0: a message is C text, which a raw NUL would end early.
    std::string shown;
    for (char c : redact_uri(uri)) c == '\0' ? shown.append("\\0") : shown.append(1, c);
    return core::Err(StoreUriError::invalid_uri(std::move(shown), "file:// URI holds a NUL character"));
  }
  // "file://user:pw@/data" would otherwise make a directory "user:pw@" and
  // show the password wherever the store is printed.
  if (std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
      authority.find('@') != std::string_view::npos) {
    return core::Err(StoreUriError::invalid_uri(
        redact_uri(uri), "file:// URI must not hold user-info (\"user@\" before the path); a local directory takes "
                         "no credentials (a relative directory whose name holds \"@\" is written file://./name)"));
  }
  if (rest.empty()) {
    return core::Err(StoreUriError::invalid_uri(
        redact_uri(uri),
        "file:// requires a directory path (e.g. file:///var/lib/velkor?ns=acme or file://./data?ns=acme)"));
  }
  size_t question = rest.find('?');
  // The directory is used as written, without percent-decoding: "%20" stays three characters of
  // the name.
  std::string_view dir = rest.substr(0, question);
  Query query = question == std::string_view::npos ? Query() : parse_query(rest.substr(question + 1));
  if (dir.empty()) return core::Err(StoreUriError::invalid_uri(redact_uri(uri), "file:// path is empty"));
  // Comes before the directories are created, so a missing or bad namespace leaves nothing behind
  // on disk.
  VELKOR_ASSIGN_OR_RETURN(std::string ns, namespace_of(query, uri));

  const fs::path root{std::string(dir)};
  std::error_code ec;
  fs::create_directories(root, ec);
  // Skipped when the first call failed, so `ec` still holds the error that came first.
  if (!ec) fs::create_directories(root / ".velkor", ec);
  if (ec) return core::Err(StoreUriError::backend_open(redact_uri(uri), local_open_error(os_error_text(ec.value()))));
  // fs::canonical needs an existing path, so it must follow the creation. It resolves links and
  // relative parts.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return core::Err(StoreUriError::backend_open(redact_uri(uri), local_open_error(os_error_text(ec.value()))));
  // The pool is shared here and moved only into the wrapper below, so both stores hold it. The
  // inner store works on the canonical path, while the wrapper is given the directory as the URI
  // spelt it.
  auto inner = LocalFileSystemStore::open(canonical, /*sync_files=*/true, pool);
  if (!inner.ok()) {
    return core::Err(StoreUriError::backend_open(redact_uri(uri), local_open_error(inner.error().message())));
  }
  auto store = std::make_shared<LocalFileObjectStore>(std::string(dir), std::move(inner).value(), std::move(pool));
  return NamespaceStore{std::move(store), NamespaceLocation{"", std::move(ns)}};
}

core::Result<CloudUri, StoreUriError> parse_cloud(std::string_view uri, std::string_view scheme_prefix,
                                                  CloudScheme scheme) {
  // Reads the URI in a fixed order, so the first problem is the one reported: syntax, bucket or
  // account, container, then namespace.
  auto parsed = parse_url(uri, scheme_prefix);
  if (!parsed.ok()) return core::Err(StoreUriError::invalid_uri(redact_uri(uri), parsed.error()));
  ParsedUrl& url = parsed.value();
  if (url.host.empty()) {
    const char* reason = scheme == CloudScheme::kS3    ? "s3:// requires a bucket name"
                         : scheme == CloudScheme::kGcs ? "gs:// requires a bucket name"
                                                       : "az:// requires a storage account";
    return core::Err(StoreUriError::invalid_uri(redact_uri(uri), reason));
  }
  CloudUri out;
  CloudStoreSettings& settings = out.settings;
  settings.scheme = scheme;
  settings.bucket_or_account = url.host;
  settings.port = url.port;
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string prefix;
  if (scheme == CloudScheme::kAzure) {
    if (path.empty()) {
      return core::Err(StoreUriError::invalid_uri(
          redact_uri(uri), "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
    }
    size_t slash = path.find('/');
    settings.container = std::string(path.substr(0, slash));
    prefix = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
  } else {
    prefix = std::string(path);
  }
  prefix = trim_slashes(prefix);
  if (prefix.empty()) prefix = "tenants";

  // The complete query goes along in the settings, including keys that are not read below.
  settings.query = parse_query(url.query);
  const Query& query = settings.query;
  // A setting is read only for the schemes that take it. An "endpoint" in a gs URI, for example,
  // leaves settings.endpoint unset.
  if (scheme == CloudScheme::kS3) settings.region = lookup(query, "region");
  if (scheme != CloudScheme::kGcs) {
    settings.endpoint = lookup(query, "endpoint");
    settings.allow_http = truthy(lookup(query, "allow_http"));
  }
  if (scheme == CloudScheme::kGcs) settings.service_account = lookup(query, "service_account");
  if (scheme == CloudScheme::kAzure) settings.use_emulator = truthy(lookup(query, "use_emulator"));
  VELKOR_ASSIGN_OR_RETURN(std::string ns, namespace_of(query, uri));
  out.location = NamespaceLocation{std::move(prefix), std::move(ns)};
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

StoreUriError StoreUriError::unsupported_scheme(std::string uri) {
  return StoreUriError(Kind::kUnsupportedScheme, std::move(uri), "");
}
StoreUriError StoreUriError::invalid_uri(std::string uri, std::string reason) {
  return StoreUriError(Kind::kInvalidUri, std::move(uri), std::move(reason));
}
StoreUriError StoreUriError::missing_parameter(std::string uri, std::string parameter) {
  return StoreUriError(Kind::kMissingParameter, std::move(uri), std::move(parameter));
}
// The subject here is the namespace, not a URI, and message() words it that way.
StoreUriError StoreUriError::bad_namespace(std::string ns, std::string reason) {
  return StoreUriError(Kind::kBadNamespace, std::move(ns), std::move(reason));
}
// The StoreError is kept whole in backend_error_ instead of being flattened into the detail text;
// message() takes the cause from there.
StoreUriError StoreUriError::backend_open(std::string uri, StoreError error) {
  StoreUriError e(Kind::kBackendOpen, std::move(uri), "");
  e.backend_error_ = std::move(error);
  return e;
}

std::string StoreUriError::message() const {
  switch (kind_) {
    case Kind::kUnsupportedScheme:
      return "unsupported URI scheme '" + subject_ +
             "'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
             "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";
    case Kind::kInvalidUri: return "invalid URI '" + subject_ + "': " + detail_;
    case Kind::kMissingParameter: return "URI '" + subject_ + "' is missing required parameter: " + detail_;
    case Kind::kBadNamespace: return "bad namespace '" + subject_ + "': " + detail_;
    case Kind::kBackendOpen:
      return "failed to open backend for '" + subject_ + "': " + (backend_error_ ? backend_error_->message() : "");
  }
  return "";
}

core::Result<std::string, core::CoreError> validate_namespace(std::string_view name) {
  const std::string quoted = "namespace '" + std::string(name) + "'";
  // Rejecting the empty name here is what makes name[0] valid below. The limit counts bytes.
  if (name.empty() || name.size() > 63) {
    return core::Err(core::CoreError::invalid_id(quoted + " has invalid length (1..=63)"));
  }
  auto allowed_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character may not be "-", while a later one may, so "a-" passes and "-a" does not.
  if (!allowed_first(name[0])) return core::Err(core::CoreError::invalid_id(quoted + " must start with [a-z0-9]"));
  for (size_t i = 0; i < name.size(); ++i) {
    if (!allowed_first(name[i]) && name[i] != '-') {
      // char_at takes the whole UTF-8 character, so the message does not hold half of one.
      return core::Err(core::CoreError::invalid_id(quoted + " contains invalid char '" + std::string(char_at(name, i)) +
                                                   "' (allowed: [a-z0-9-])"));
    }
  }
  return std::string(name);
}

std::string redact_uri(std::string_view uri) {
  std::string out;
  std::string_view rest = uri;
  if (uri.find("://") == std::string_view::npos) return std::string(uri);
  // Any scheme may carry user-info (file:// and memory:// have it refused,
  // but their messages show the URI), and an unsupported one may be a
  // misspelt cloud URI. file:// and memory:// take the rest verbatim: only
  // "/" or "?" ends their authority, and "#" starts no fragment.
  const bool cloud = !starts_with(uri, "file://") && !starts_with(uri, "memory://");
  size_t scheme_end = uri.find("://") + 3;
  out.append(uri.substr(0, scheme_end));
  rest = uri.substr(scheme_end);
  {
    size_t authority_end = rest.find_first_of(cloud ? "/?#" : "/?");
    std::string_view authority = rest.substr(0, authority_end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kRedacted).push_back('@');
      rest.remove_prefix(at + 1);
    }
  }
  size_t question = rest.find('?');
  if (question == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, question + 1));
  std::string_view query = rest.substr(question + 1);
  std::string_view fragment;
  if (size_t hash = query.find('#'); cloud && hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  return out.append(redact_query(query)).append(fragment);
}

core::Result<NamespaceStore, StoreUriError> open_store_uri(std::string_view uri, std::shared_ptr<IoPool> pool) {
  if (starts_with(uri, "memory://")) return open_memory(uri);
  if (starts_with(uri, "file://")) return open_file(uri, std::move(pool));
  if (starts_with(uri, "s3://") || starts_with(uri, "gs://") || starts_with(uri, "az://")) {
    // Parsing is finished before open_cloud_store is called, so a malformed URI is reported
    // without trying to open a back end.
    VELKOR_ASSIGN_OR_RETURN(CloudUri cloud, parse_cloud_store_uri(uri));
    auto store = open_cloud_store(cloud.settings, std::move(pool));
    // Only a failure to open becomes kBackendOpen; parse errors have already returned with their
    // own kind.
    if (!store.ok()) return core::Err(StoreUriError::backend_open(redact_uri(uri), std::move(store).error()));
    return NamespaceStore{std::move(store).value(), std::move(cloud.location)};
  }
  return core::Err(StoreUriError::unsupported_scheme(redact_uri(uri)));
}

// Parses only and opens nothing. Memory and file URIs are unsupported here, although
// open_store_uri accepts them.
core::Result<CloudUri, StoreUriError> parse_cloud_store_uri(std::string_view uri) {
  if (starts_with(uri, "s3://")) return parse_cloud(uri, "s3://", CloudScheme::kS3);
  if (starts_with(uri, "gs://")) return parse_cloud(uri, "gs://", CloudScheme::kGcs);
  if (starts_with(uri, "az://")) return parse_cloud(uri, "az://", CloudScheme::kAzure);
  return core::Err(StoreUriError::unsupported_scheme(redact_uri(uri)));
}

}  // namespace velkor::storage
