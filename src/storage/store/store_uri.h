// File: storage/store/store_uri.h
//
// Store URIs: the text a client is opened from, naming an object store and
// one namespace in it.
//   memory://<ns>
//   file://<dir>?ns=<ns>                  (dir absolute or relative)
//   s3://<bucket>[/<prefix>]?ns=<ns>[&region=..][&endpoint=..][&allow_http=..]
//   gs://<bucket>[/<prefix>]?ns=<ns>[&service_account=<key file>]
//   az://<account>/<container>[/<prefix>]?ns=<ns>[&endpoint=..][&allow_http=..][&use_emulator=..]
// "namespace" may stand for "ns". Cloud stores keep namespaces under the
// store prefix "tenants" unless the URI gives one.
//
// open_store_uri reads nothing from the store; only file:// touches the file
// system (it creates the directory and its ".velkor" sub-directory).
//
// Credentials never reach a message: the URI kept in a StoreUriError has its
// user-info, the user-info inside setting values (endpoint=http://u:p@host)
// and the values of every query key other than the settings above replaced
// by "***". A file:// URI holding user-info or a NUL is refused (InvalidUri):
// a local directory takes no credentials, and a NUL would cut its path.
//
// Thread safety: pure functions apart from the directory work of file://.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/result.h"
#include "storage/io_pool.h"
#include "storage/store/cloud_store_open.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

// Where a namespace lives in its store: every object of the namespace is
// below "<store_prefix>/<ns>" (or "<ns>" with an empty prefix).
struct NamespaceLocation {
  std::string store_prefix;
  std::string ns;
  friend bool operator==(const NamespaceLocation&, const NamespaceLocation&) = default;
};

// What opening a store URI yields; kept by the client and its writer session.
struct NamespaceStore {
  std::shared_ptr<ObjectStore> store;
  NamespaceLocation location;
};

class StoreUriError {
 public:
  // The binding raises the first four as ValueError, kBackendOpen as
  // RuntimeError.
  enum class Kind : unsigned char {
    kUnsupportedScheme = 0,
    kInvalidUri = 1,
    kMissingParameter = 2,
    kBadNamespace = 3,
    kBackendOpen = 4,
  };

  static StoreUriError unsupported_scheme(std::string uri);
  static StoreUriError invalid_uri(std::string uri, std::string reason);
  static StoreUriError missing_parameter(std::string uri, std::string parameter);
  static StoreUriError bad_namespace(std::string ns, std::string reason);
  static StoreUriError backend_open(std::string uri, StoreError error);

  Kind kind() const { return kind_; }
  // The URI (redacted), or for kBadNamespace the rejected name.
  const std::string& subject() const { return subject_; }
  // The reason (kInvalidUri, kBadNamespace) or the parameter (kMissingParameter).
  const std::string& detail() const { return detail_; }
  // The back end's error (kBackendOpen only).
  const std::optional<StoreError>& backend_error() const { return backend_error_; }

  std::string message() const;

 private:
  StoreUriError(Kind kind, std::string subject, std::string detail)
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
  std::optional<StoreError> backend_error_;
};

// Opens the URI. `pool` is the client's I/O pool, handed to the back end
// (the local file store runs its fsyncs and lock on it).
core::Result<NamespaceStore, StoreUriError> open_store_uri(std::string_view uri, std::shared_ptr<IoPool> pool);

// The checked settings and location of an s3://, gs:// or az:// URI,
// before any back end is built (what open_store_uri hands open_cloud_store).
struct CloudUri {
  CloudStoreSettings settings;
  NamespaceLocation location;
};
core::Result<CloudUri, StoreUriError> parse_cloud_store_uri(std::string_view uri);

// The namespace naming rule: 1 to 63 bytes of a-z, 0-9 and "-", not
// starting with "-". Fails with an InvalidId core error.
core::Result<std::string, core::CoreError> validate_namespace(std::string_view name);

// The URI with user-info (also inside setting values) and the values of
// unknown query keys replaced by "***"; what every message shows.
std::string redact_uri(std::string_view uri);

}  // namespace velkor::storage
