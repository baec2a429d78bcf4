// CRC-32 (the polynomial of zlib and Ethernet) of a byte string: the checksum of each
// journal entry and the mark by which a journal names its state record. Pure.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

std::uint32_t crc32(std::string_view bytes);

}  // namespace vorn
