// File: storage/sst/id_bytes.h
//
// IdBytes: the 16 bytes of a node id as the table formats store them.
// std::array compares element-wise as unsigned bytes, which is the node-id
// order (first byte most significant).
#pragma once

#include <array>
#include <cstdint>

namespace velkor::storage {

using IdBytes = std::array<uint8_t, 16>;

}  // namespace velkor::storage
