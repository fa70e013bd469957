// File: storage/flush/edge_packaging.h
//
// package_edge_sst: gives an encoded edge table of a flush its id, its
// object names (<uuid>-edges-fwd-<type>.csr or -edges-inv-, with the
// Bloom side-car beside it) and its manifest descriptor (kind EdgesFwd or
// EdgesInv, scope the edge type, level 0, edge statistics).
//
// Errors: Invariant only when the Bloom side-car's size overflows its
// descriptor field. Pure; no I/O.
#pragma once

#include <string_view>

#include "storage/flush/pending_sst.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velkor::storage {

StorageResult<PendingSst> package_edge_sst(const NamespaceStore& ns, std::string_view edge_type, bool inverse,
                                           EncodedEdgeSst encoded);

}  // namespace velkor::storage
