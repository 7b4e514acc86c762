#pragma once

// CRC-32C (Castagnoli), the checksum a version 2 PROXY header may carry in its
// PP2_TYPE_CRC32C TLV: reflected, initial value and final xor 0xffffffff.

#include <cstdint>
#include <string_view>

namespace kelvane {

uint32_t crc32c(std::string_view bytes);

}  // namespace kelvane
