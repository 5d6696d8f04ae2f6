// Layout of the resource blob that tvgrc writes into a module's ".tvgres" section
// and that the resource functions read back, from memory or from a file. All
// numbers are little-endian. A section may hold several blobs one after another
// (one per tvg_add_resources call), each 16-byte aligned; zero padding between
// them is skipped.
//
//   header  : magic "TVGRES1\0", u32 total size (bytes, multiple of 16), u32 entries
//   entry[] : u32 type id, u32 type name offset, u32 name id, u32 name offset,
//             u16 language, u16 zero, u32 data offset, u32 data size
//   strings : NUL-terminated UTF-16, upper-cased (names compare without case)
//   data    : each 4-byte aligned
//
// A name offset of 0 means "numbered": the id field holds the number. Offsets are
// from the start of the blob.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::resfmt {

inline constexpr char kMagic[8] = {'T', 'V', 'G', 'R', 'E', 'S', '1', '\0'};
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kEntrySize = 28;

struct Entry {
    std::uint32_t typeId;
    std::uint32_t typeNameOffset;
    std::uint32_t nameId;
    std::uint32_t nameOffset;
    std::uint16_t language;
    std::uint16_t zero;
    std::uint32_t dataOffset;
    std::uint32_t dataSize;
};
static_assert(sizeof(Entry) == kEntrySize);

inline std::uint32_t ReadU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

}  // namespace platform::resfmt
