/*
 * Turns a StoreError into display text chosen by its kind, with the cause at the end.
 */
#include "storage/store/store_error.h"

namespace velkor::storage {

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::kGeneric: return "Generic " + store_ + " error: " + cause_;
    case Kind::kNotFound: return "Object at location " + path_ + " not found: " + cause_;
    case Kind::kAlreadyExists: return "Object at location " + path_ + " already exists: " + cause_;
    case Kind::kPrecondition: return "Request precondition failure for path " + path_ + ": " + cause_;
    // Reads the same as kPrecondition, so callers must tell the two apart by kind(), not by this
    // text.
    case Kind::kNotModified: return "Request precondition failure for path " + path_ + ": " + cause_;
    case Kind::kNotSupported: return "Operation not supported: " + cause_;
  }
  return cause_;
}

}  // namespace velkor::storage
