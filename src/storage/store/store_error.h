// File: storage/store/store_error.h
//
// StoreError: the error value of every ObjectStore operation. Its kind is
// what the namespace protocols branch on: a create-if-absent put that finds
// the object reports kAlreadyExists, a version-matched update that does not
// match reports kPrecondition, a get or head of a missing object reports
// kNotFound; every other failure is kGeneric (store name and cause).
#pragma once

#include <string>

namespace velkor::storage {

class StoreError {
 public:
  enum class Kind : unsigned char {
    kGeneric = 0,
    kNotFound = 1,
    kAlreadyExists = 2,
    kPrecondition = 3,
    kNotModified = 4,
    kNotSupported = 5,
  };

  StoreError() = default;

  // Any other failure of back end `store` ("InMemory", "LocalFileSystem",
  // "LocalFileObjectStore", "S3", "GCS", "MicrosoftAzure", ...).
  static StoreError generic(std::string store, std::string cause) {
    return StoreError(Kind::kGeneric, std::move(store), "", std::move(cause));
  }
  static StoreError not_found(std::string path, std::string cause) {
    return StoreError(Kind::kNotFound, "", std::move(path), std::move(cause));
  }
  static StoreError already_exists(std::string path, std::string cause) {
    return StoreError(Kind::kAlreadyExists, "", std::move(path), std::move(cause));
  }
  static StoreError precondition(std::string path, std::string cause) {
    return StoreError(Kind::kPrecondition, "", std::move(path), std::move(cause));
  }
  static StoreError not_modified(std::string path, std::string cause) {
    return StoreError(Kind::kNotModified, "", std::move(path), std::move(cause));
  }
  static StoreError not_supported(std::string cause) {
    return StoreError(Kind::kNotSupported, "", "", std::move(cause));
  }

  Kind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == Kind::kNotFound; }
  bool is_already_exists() const { return kind_ == Kind::kAlreadyExists; }
  bool is_precondition() const { return kind_ == Kind::kPrecondition; }

  const std::string& store() const { return store_; }
  const std::string& path() const { return path_; }
  const std::string& cause() const { return cause_; }

  // Display form, e.g. "Object at location acme/x not found: No such file"
  // or "Generic S3 error: connection refused". Never holds a credential.
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string store, std::string path, std::string cause)
      : kind_(kind), store_(std::move(store)), path_(std::move(path)), cause_(std::move(cause)) {}

  Kind kind_ = Kind::kGeneric;
  std::string store_;
  std::string path_;
  std::string cause_;
};

}  // namespace velkor::storage
