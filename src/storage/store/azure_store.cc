/*
 * Turns object-store calls into signed HTTP requests to a blob service and turns the answers back
 * into results. Each operation fills a Call, and send() adds the date, version and credentials and
 * returns whatever status came back. The operation then judges the status itself and passes
 * failures to error_of(), which redacts secrets before building the StoreError. Settings are
 * normalised once in open() and stay constant afterwards, so requests share no changing state.
 * Uploads in parts keep their own block list and hold the store alive through a shared pointer.
 */
#include "storage/store/azure_store.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {
namespace {

constexpr std::string_view kStore = "MicrosoftAzure";
// Goes out as x-ms-version on every request. The service picks its signing rules and answer format
// by this value, so changing it means checking shared_key_signature() and the header and XML
// parsing as well.
constexpr char kApiVersion[] = "2021-08-06";

bool is_success(long status) { return status >= 200 && status < 300; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Formats the time as an HTTP date, such as "Sun, 06 Nov 1994 08:49:37 GMT". The fixed name tables
// keep it English whatever the process locale, and gmtime_r writes to a local tm, so concurrent
// requests do not share a buffer.
std::string http_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

// "Code: Message" of an error document; only these two fields are read
// (AuthenticationErrorDetail echoes the request's signature).
std::string error_detail(const HttpResponse& response) {
  pugi::xml_document doc;
  std::string code, message;
  if (!response.body.empty() && doc.load_buffer(response.body.data(), response.body.size())) {
    code = doc.child("Error").child_value("Code");
    message = doc.child("Error").child_value("Message");
    // The message's second line onwards is request ids and times.
    message = message.substr(0, message.find('\n'));
  }
  // An answer to HEAD has no body, and some bodies are not XML, so the code falls back to the
  // response header. The code comes first in the returned text, which create_container() relies
  // on.
  if (code.empty()) code = response.header("x-ms-error-code").value_or("");
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

// Entity tags are handed to callers without quotes, but the conditional headers need them: abc
// becomes "abc" in quotes. The wildcard * and a tag that already starts with a quote pass through
// unchanged.
std::string quote_etag(const std::string& etag) {
  if (etag == "*" || (etag.size() >= 2 && etag.front() == '"')) return etag;
  return "\"" + etag + "\"";
}

// A blob name that ObjectPath cannot represent becomes a generic store error, which makes the
// listing that met it fail instead of silently skipping the blob.
StoreResult<ObjectPath> path_of_blob(std::string_view name) {
  auto parsed = ObjectPath::parse(name);
  if (!parsed.ok()) return core::Err(StoreError::generic(std::string(kStore), parsed.error().message()));
  return std::move(parsed).value();
}

// Standard headers that SharedKey signs by position, in order.
constexpr const char* kSignedStandardHeaders[] = {
    "content-encoding", "content-language", "content-length", "content-md5", "content-type", "date",
    "if-modified-since", "if-match", "if-none-match", "if-unmodified-since", "range"};

}  // namespace

// Each part becomes one uncommitted block; complete() commits the list,
// with If-None-Match: * for a create-if-absent upload.
class AzureUpload final : public MultipartUpload {
 public:
  // Sharing ownership of the store lets an upload go on after the caller has dropped its own
  // handle.
  AzureUpload(std::shared_ptr<AzureStore> store, ObjectPath path, PutOptions options)
      : store_(std::move(store)), path_(std::move(path)), options_(std::move(options)) {}

  StoreResult<void> put_part(std::string_view data) override {
    // An empty part stages nothing and uses up no block number.
    if (data.empty()) return {};
    // Block ids of one blob must all have the same length.
    char id[32];
    // The number is zero-padded to ten digits, so the first id is block-0000000000: 16 characters,
    // always 24 after Base64. Unpadded numbers would change length at the tenth part.
    std::snprintf(id, sizeof id, "block-%010zu", blocks_.size());
    std::string block_id = base64_encode(id);
    AzureStore::Call call{"PUT", path_.text(), {{"comp", "block"}, {"blockid", block_id}},
                          {{"content-type", "application/octet-stream"}}, data, true};
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    if (!is_success(response.status)) return core::Err(store_->error_of(response, path_.text(), RequestKind::kOther));
    // The id is recorded only after the service accepted the block. A part that failed and is sent
    // again therefore gets the same id, and the list never names a block that was refused.
    blocks_.push_back(std::move(block_id));
    return {};
  }

  StoreResult<PutResult> complete() override {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // List order is the order of the bytes in the finished blob, so parts must be put in sequence.
    // The ids are Base64 and need no XML escaping.
    for (const std::string& id : blocks_) body += "<Latest>" + id + "</Latest>";
    body += "</BlockList>";
    AzureStore::Call call{"PUT", path_.text(), {{"comp", "blocklist"}}, {{"content-type", "application/xml"}}, body, true};
    // Only create and overwrite reach this point, because put_multipart_opts() sends updates to
    // the base class. The condition is checked by the service at commit time, so a blob created
    // while parts were being staged still makes this call fail.
    const bool create = options_.mode.kind == PutMode::Kind::kCreate;
    if (create) call.headers.emplace_back("If-None-Match", "*");
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, store_->send(call));
    if (!is_success(response.status)) {
      return core::Err(store_->error_of(response, path_.text(), create ? RequestKind::kCreate : RequestKind::kOther));
    }
    PutResult result;
    if (auto etag = response.header("etag")) result.e_tag = unquote_etag(*etag);
    result.version = response.header("x-ms-version-id");
    return result;
  }

  StoreResult<void> abort() override {
    blocks_.clear();
    return {};
  }

 private:
  std::shared_ptr<AzureStore> store_;
  ObjectPath path_;
  PutOptions options_;
  std::vector<std::string> blocks_;
};

StoreResult<std::shared_ptr<AzureStore>> AzureStore::open(AzureSettings settings) {
  if (settings.use_emulator) {
    settings.allow_http = true;
    if (settings.account.empty()) settings.account = kAzureEmulatorAccount;
    if (!settings.endpoint) settings.endpoint = "http://127.0.0.1:10000/" + settings.account;
    // The built-in key is used only for the built-in account and only when the caller gave no
    // credential, so a custom emulator account or a SAS token is left as configured.
    if (!settings.access_key && !settings.sas_token && settings.account == kAzureEmulatorAccount) {
      settings.access_key = kAzureEmulatorKey;
    }
  }
  if (settings.account.empty()) return core::Err(StoreError::generic(std::string(kStore), "missing storage account"));
  if (settings.container.empty()) return core::Err(StoreError::generic(std::string(kStore), "missing container name"));
  std::string url = settings.endpoint.value_or("https://" + settings.account + ".blob.core.windows.net");
  auto endpoint = parse_endpoint(url, settings.allow_http);
  if (!endpoint.ok()) return core::Err(StoreError::generic(std::string(kStore), endpoint.error()));
  std::string key;
  if (settings.access_key) {
    auto decoded = base64_decode(*settings.access_key);
    // A key that decodes to nothing is refused too, because send() reads an empty key_ as "do not
    // sign".
    if (!decoded || decoded->empty()) {
      return core::Err(StoreError::generic(std::string(kStore), "the account key is not valid Base64"));
    }
    key = std::move(*decoded);
  }
  // send() puts in its own ? or &, so a leading ? in the token would end up inside the query.
  if (settings.sas_token && !settings.sas_token->empty() && settings.sas_token->front() == '?') {
    settings.sas_token->erase(0, 1);
  }
  settings.http.allow_http = settings.allow_http;
  return std::shared_ptr<AzureStore>(new AzureStore(std::move(settings), std::move(endpoint).value(), std::move(key)));
}

// The http_ initialiser reads the member settings_, not the parameter, which has been moved from
// by then. This depends on settings_ being declared before http_ in the class.
AzureStore::AzureStore(AzureSettings settings, Endpoint endpoint, std::string key)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)), key_(std::move(key)), http_(settings_.http) {
  if (settings_.access_key) secrets_.add(*settings_.access_key);
  if (settings_.sas_token) {
    secrets_.add(*settings_.sas_token);
    // The signature alone, in case a service echoes one parameter.
    size_t sig = settings_.sas_token->find("sig=");
    if (sig != std::string::npos) {
      // For sv=1&sig=ab%3D&se=2, sig= is found at 5 and the next & at 14, giving a length of 5 and
      // the value ab%3D. When sig is the last parameter, find returns npos and substr stops at the
      // end of the text. The decoded form, ab=, is registered as well, since an echo may use
      // either.
      std::string value = settings_.sas_token->substr(sig + 4, settings_.sas_token->find('&', sig) - sig - 4);
      secrets_.add(value);
      secrets_.add(uri_decode(value));
    }
  }
}

std::string AzureStore::describe() const {
  return "MicrosoftAzure { account: " + settings_.account + ", container: " + settings_.container + " }";
}

// Builds the path used both in the URL and in the signature; encoding it differently in one of
// them would make signatures fail. An empty blob name addresses the container itself.
std::string AzureStore::url_path(const std::string& blob) const {
  std::string out = endpoint_.base_path + "/" + uri_encode(settings_.container);
  if (!blob.empty()) out += "/" + uri_encode(blob, true);
  return out;
}

// Builds the SharedKey string and signs it with HMAC-SHA256. The string holds the method, the
// standard headers by position, the x-ms- headers sorted by name, and the resource with its query
// parameters. It must match byte for byte what the service rebuilds from the request, so a header
// added after signing must not be one of the signed ones.
std::string AzureStore::shared_key_signature(const Call& call, const std::string& encoded_path,
                                             const HttpHeaders& headers) const {
  std::map<std::string, std::string> by_name;
  for (const auto& [name, value] : headers) by_name[lower(name)] = value;
  // The length is taken from the body because callers do not set the header. For an empty body the
  // line stays blank instead of 0, as the service expects.
  if (call.has_body && !call.body.empty()) by_name["content-length"] = std::to_string(call.body.size());
  std::string to_sign = call.method + "\n";
  for (const char* name : kSignedStandardHeaders) {
    auto it = by_name.find(name);
    // A missing header still contributes its newline, since the service identifies these values by
    // position.
    to_sign += (it == by_name.end() ? "" : it->second) + "\n";
  }
  for (const auto& [name, value] : by_name) {
    if (name.rfind("x-ms-", 0) == 0) to_sign += name + ":" + value + "\n";
  }
  // The account name is followed by the full URL path. On an emulator endpoint that path already
  // starts with the account, so the name appears twice:
  // /devstoreaccount1/devstoreaccount1/container.
  to_sign += "/" + settings_.account + encoded_path;
  std::map<std::string, std::vector<std::string>> params;
  // Parameters are signed by lower-case name in sorted order with their values not URL-encoded.
  // Staging a block with id X gives the lines blockid:X and comp:block, whatever order the query
  // had.
  for (const auto& [key, value] : call.query) params[lower(key)].push_back(value);
  for (auto& [key, values] : params) {
    std::sort(values.begin(), values.end());
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ",") + v;
    to_sign += "\n" + key + ":" + joined;
  }
  return base64_encode(hmac_sha256(key_, to_sign));
}

// An error result here means only that the exchange itself failed. Any HTTP status, including 404
// or 500, comes back as a normal response that the caller must check.
StoreResult<HttpResponse> AzureStore::send(const Call& call) const {
  HttpRequest request;
  request.method = call.method;
  std::string encoded_path = url_path(call.blob);
  request.url = endpoint_.origin() + encoded_path;
  std::string query = encode_query(call.query);
  // The shared key wins when both credentials are set. The token is appended as it stands, because
  // it is already URL-encoded and a second encoding would spoil its signature.
  if (key_.empty() && settings_.sas_token && !settings_.sas_token->empty()) {
    query += (query.empty() ? "" : "&") + *settings_.sas_token;
  }
  if (!query.empty()) request.url += "?" + query;
  request.headers = call.headers;
  request.headers.emplace_back("x-ms-date", http_date(std::chrono::system_clock::now()));
  request.headers.emplace_back("x-ms-version", kApiVersion);
  // Signing comes after the date and version headers are added, because both are x-ms- headers and
  // so part of the signed text.
  if (!key_.empty()) {
    request.headers.emplace_back(
        "Authorization", "SharedKey " + settings_.account + ":" + shared_key_signature(call, encoded_path, request.headers));
  }
  request.body = call.body;
  request.has_body = call.has_body;
  auto response = http_.send(request);
  if (!response.ok()) return core::Err(transport_error(kStore, response.error(), secrets_));
  return std::move(response).value();
}

StoreError AzureStore::error_of(const HttpResponse& response, const std::string& blob, RequestKind kind) const {
  return status_error(kStore, blob, kind, response.status, secrets_.redact(error_detail(response)));
}

ObjectMeta AzureStore::meta_from_headers(const ObjectPath& path, const HttpResponse& response) const {
  ObjectMeta meta;
  meta.location = path;
  // Content-Range is read first because on a partial answer Content-Length covers only the slice:
  // for bytes 0-99/1000 the object's size is 1000, not 100.
  if (auto range = response.header("content-range")) {
    meta.size = content_range_total(*range).value_or(0);
  } else if (auto length = response.header("content-length")) {
    meta.size = std::strtoull(length->c_str(), nullptr, 10);
  }
  if (auto etag = response.header("etag")) meta.e_tag = unquote_etag(*etag);
  meta.version = response.header("x-ms-version-id");
  if (auto modified = response.header("last-modified")) meta.last_modified = parse_http_date(*modified);
  return meta;
}

StoreResult<PutResult> AzureStore::put(const ObjectPath& path, std::string_view data, const PutOptions& options) {
  Call call{"PUT", path.text(), {}, {{"content-type", "application/octet-stream"}, {"x-ms-blob-type", "BlockBlob"}}, data, true};
  // The kind travels with the request so that error_of() can tell status_error() which sort of
  // write was refused.
  RequestKind kind = RequestKind::kOther;
  switch (options.mode.kind) {
    case PutMode::Kind::kOverwrite:
      break;
    case PutMode::Kind::kCreate:
      kind = RequestKind::kCreate;
      call.headers.emplace_back("If-None-Match", "*");
      break;
    case PutMode::Kind::kUpdate:
      kind = RequestKind::kUpdate;
      // Refused before anything is sent; without a tag there would be no If-Match, and the write
      // would overwrite unconditionally.
      if (!options.mode.expected.e_tag) {
        return core::Err(StoreError::not_supported("Azure conditional updates need an entity tag"));
      }
      call.headers.emplace_back("If-Match", quote_etag(*options.mode.expected.e_tag));
      break;
  }
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(call));
  if (!is_success(response.status)) return core::Err(error_of(response, path.text(), kind));
  PutResult result;
  if (auto etag = response.header("etag")) result.e_tag = unquote_etag(*etag);
  result.version = response.header("x-ms-version-id");
  return result;
}

StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const ObjectPath& path) {
  return std::unique_ptr<MultipartUpload>(new AzureUpload(shared_from_this(), path, PutOptions{}));
}

StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart_opts(const ObjectPath& path,
                                                                             const PutOptions& options) {
  if (options.mode.kind == PutMode::Kind::kUpdate) return ObjectStore::put_multipart_opts(path, options);
  return std::unique_ptr<MultipartUpload>(new AzureUpload(shared_from_this(), path, options));
}

// Supplies the request, error and metadata steps as callbacks to header_described_get(), which is
// shared store code. The callbacks capture path by reference and must not outlive this call.
// Suffix ranges are declared unsupported because the Blob service has no "last N bytes" range
// form.
StoreResult<GetResult> AzureStore::get(const ObjectPath& path, const GetOptions& options) {
  HttpHeaders conditions;
  if (options.if_match) conditions.emplace_back("If-Match", quote_etag(*options.if_match));
  if (options.if_none_match) conditions.emplace_back("If-None-Match", quote_etag(*options.if_none_match));

  auto send_one = [&](const char* method, const HttpHeaders& headers) {
    return send(Call{method, path.text(), {}, headers, {}, false});
  };
  auto error = [&](const HttpResponse& response) { return error_of(response, path.text(), RequestKind::kRead); };
  auto meta = [&](const HttpResponse& response) { return meta_from_headers(path, response); };
  return header_described_get(options, conditions, "x-ms-range", /*suffix_supported=*/false, kStore, send_one, error, meta);
}

StoreResult<void> AzureStore::delete_object(const ObjectPath& path) {
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"DELETE", path.text(), {}, {}, {}, false}));
  // Deleting a blob that is not there counts as success, so a repeated delete is harmless.
  if (!is_success(response.status) && response.status != 404) {
    return core::Err(error_of(response, path.text(), RequestKind::kOther));
  }
  return {};
}

// Reads every page into memory and returns the objects sorted by location. When delimited is
// given, the grouped prefixes of each page are appended to it, possibly with repeats. Any failed
// page or unparsable name ends the whole listing with an error, and the objects gathered so far
// are dropped.
StoreResult<std::vector<ObjectMeta>> AzureStore::list_pages(const std::optional<ObjectPath>& prefix,
                                                            ListResult* delimited) {
  std::vector<ObjectMeta> objects;
  std::string marker;
  // The added slash keeps the match on whole path segments: prefix a becomes a/, which matches a/x
  // but not ab/x.
  const std::string prefix_text = prefix && !prefix->empty() ? prefix->text() + "/" : "";
  do {
    QueryPairs query{{"restype", "container"}, {"comp", "list"}};
    if (!prefix_text.empty()) query.emplace_back("prefix", prefix_text);
    if (delimited) query.emplace_back("delimiter", "/");
    if (!marker.empty()) query.emplace_back("marker", marker);
    if (settings_.list_page_size > 0) query.emplace_back("maxresults", std::to_string(settings_.list_page_size));
    VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"GET", "", query, {}, {}, false}));
    if (!is_success(response.status)) return core::Err(error_of(response, prefix_text, RequestKind::kOther));
    pugi::xml_document doc;
    if (!doc.load_buffer(response.body.data(), response.body.size())) {
      return core::Err(StoreError::generic(std::string(kStore), "malformed list answer"));
    }
    pugi::xml_node root = doc.child("EnumerationResults");
    pugi::xml_node blobs = root.child("Blobs");
    for (pugi::xml_node blob : blobs.children("Blob")) {
      ObjectMeta meta;
      VELKOR_ASSIGN_OR_RETURN(meta.location, path_of_blob(blob.child_value("Name")));
      pugi::xml_node properties = blob.child("Properties");
      meta.size = std::strtoull(properties.child_value("Content-Length"), nullptr, 10);
      std::string etag = properties.child_value("Etag");
      if (!etag.empty()) meta.e_tag = unquote_etag(etag);
      meta.last_modified = parse_http_date(properties.child_value("Last-Modified"));
      std::string version = blob.child_value("VersionId");
      if (!version.empty()) meta.version = version;
      objects.push_back(std::move(meta));
    }
    if (delimited) {
      for (pugi::xml_node common : blobs.children("BlobPrefix")) {
        // The service reports prefixes with the delimiter, such as a/b/, so trailing slashes are
        // removed before parsing to a/b.
        std::string text = common.child_value("Name");
        while (!text.empty() && text.back() == '/') text.pop_back();
        VELKOR_ASSIGN_OR_RETURN(ObjectPath p, path_of_blob(text));
        delimited->common_prefixes.push_back(std::move(p));
      }
    }
    // The marker alone decides whether to go on. A page may hold no entries and still name a next
    // one, so an empty page must not end the loop.
    marker = root.child_value("NextMarker");
  } while (!marker.empty());
  std::sort(objects.begin(), objects.end(), [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return objects;
}

StoreResult<std::vector<ObjectMeta>> AzureStore::list(const std::optional<ObjectPath>& prefix) {
  return list_pages(prefix, nullptr);
}

StoreResult<ListResult> AzureStore::list_with_delimiter(const std::optional<ObjectPath>& prefix) {
  ListResult result;
  VELKOR_ASSIGN_OR_RETURN(result.objects, list_pages(prefix, &result));
  // A prefix may be reported again on a later page.
  std::sort(result.common_prefixes.begin(), result.common_prefixes.end());
  // std::unique removes only neighbouring duplicates, so it depends on the sort just before it.
  result.common_prefixes.erase(std::unique(result.common_prefixes.begin(), result.common_prefixes.end()),
                               result.common_prefixes.end());
  return result;
}

StoreResult<void> AzureStore::copy(const ObjectPath& from, const ObjectPath& to) {
  std::string source = endpoint_.origin() + url_path(from.text());
  // The service reads the source through this URL, so with SAS authorisation the URL has to carry
  // the token itself.
  if (key_.empty() && settings_.sas_token && !settings_.sas_token->empty()) source += "?" + *settings_.sas_token;
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response,
                          send(Call{"PUT", to.text(), {}, {{"x-ms-copy-source", source}}, {}, true}));
  // A 404 is reported against the source path, while other failures name the destination.
  if (response.status == 404) return core::Err(error_of(response, from.text(), RequestKind::kRead));
  if (!is_success(response.status)) return core::Err(error_of(response, to.text(), RequestKind::kOther));
  // A copy inside one account normally completes at once; wait (boundedly)
  // for one that the service reports as pending.
  std::string status = response.header("x-ms-copy-status").value_or("success");
  // At most 600 polls with 100 ms pauses, about a minute plus request time. A copy still pending
  // after that falls through to the error below as "ended pending". An answer without the status
  // header counts as finished.
  for (int poll = 0; status == "pending" && poll < 600; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    VELKOR_ASSIGN_OR_RETURN(HttpResponse head, send(Call{"HEAD", to.text(), {}, {}, {}, false}));
    if (!is_success(head.status)) return core::Err(error_of(head, to.text(), RequestKind::kRead));
    status = head.header("x-ms-copy-status").value_or("success");
  }
  if (status != "success") {
    return core::Err(StoreError::generic(std::string(kStore), "copy of " + from.text() + " to " + to.text() + " ended " + status));
  }
  return {};
}

StoreResult<void> AzureStore::create_container() {
  VELKOR_ASSIGN_OR_RETURN(HttpResponse response, send(Call{"PUT", "", {{"restype", "container"}}, {}, {}, true}));
  if (is_success(response.status)) return {};
  // Status 409 alone is not enough, since the service also uses it for a container that is still
  // being deleted. The prefix test works because error_detail() puts the code first.
  if (response.status == 409 && error_detail(response).rfind("ContainerAlreadyExists", 0) == 0) return {};
  return core::Err(error_of(response, settings_.container, RequestKind::kOther));
}

}  // namespace velkor::storage
