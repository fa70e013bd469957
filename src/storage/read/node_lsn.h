// File: storage/read/node_lsn.h
//
// NodeLsn: whether a node read must give each record's true LSN. Callers
// that never show it (query results carry a node's id, labels and
// properties only) ask for kOmitted, and a point read may then leave the
// table's lsn column undecoded: on a cache miss that column's page (one
// compressed block of random 8-byte values) costs about as much to
// decompress as all the others together. Such a read still returns the
// version the exact read returns: where more than one source holds a
// version of the id, it reads the LSNs after all to order them.
#pragma once

#include <cstdint>

namespace velkor::storage {

enum class NodeLsn : uint8_t {
  kExact,    // NodeRecord::lsn is the version's LSN
  kOmitted,  // NodeRecord::lsn may be any value; everything else is exact
};

}  // namespace velkor::storage
