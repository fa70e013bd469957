// File: storage/manifest/manifest_loader.h
//
// load_manifest: finds the newest published manifest version of a namespace
// and returns it as a LoadedManifest. A version is published once its
// pointer manifest/pointer/pN.json exists; versions are dense and pointers
// never deleted, so the newest is the highest N with a pointer. The load
// lists the pointers, then probes pN+1, pN+2, ... (at most 8192 found in a
// row) for pointers the listing missed. Only when the listing names no
// pointer does it look at p0 and then at the hint manifest/current.json.
// The body is read from the path the pointer records.
//
// The hint is written only after its pointer, so a hint naming a version
// above the newest pointer found (whose pointer does not exist either, but
// whose body does) means pointers were lost: the load fails as Corrupted
// rather than return an older version, over which the next writer claim
// would publish. A hint whose body is missing is damaged and passed over.
//
// Errors (StorageError):
//   ObjectStore  a listing, probe or read failed; an empty namespace shows
//                as the not-found kind of the final read of current.json;
//   Json         a pointer or body does not decode;
//   PointerResolveStale  8192 consecutive probes all found pointers;
//   Corrupted    the body's version differs from the pointer's; the body
//                a pointer names is missing (never mistaken for an empty
//                namespace); the pointer names a body outside the
//                namespace root; manifest/current.json names a version
//                whose pointer is missing (the path is the first missing
//                pointer, the detail starts "manifest pointer missing").
//
// Reads only; takes no lock. Thread safety: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/manifest/loaded_manifest.h"
#include "storage/storage_error.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {

inline constexpr uint64_t kPointerProbeLimit = 0x2000;

StorageResult<LoadedManifest> load_manifest(const NamespaceStore& ns);

// The version a pointer's file name names: "p" + optional "+" + 1..
// hexadecimal digits (either case, fitting 64 bits) + ".json".
std::optional<uint64_t> parse_pointer_name(std::string_view name);

}  // namespace velkor::storage
