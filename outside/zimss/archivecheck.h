// Whole-structure checks of the archive and compressed formats libclamav unpacks.
// libclamav unpacks what it can of a broken archive and calls the rest clean: an
// archive cut before its directory, or with a damaged compressed stream, would hide
// what it holds. The adapter therefore asks, for an object libclamav found clean,
// whether every container in it parses whole; one that does not is damaged.
//
// Checked: zip (end record, central directory, every local header, stored data by
// its CRC, deflated data inflated to its end with size and CRC), gzip (every member
// to its trailer), bzip2 and xz (every stream to its end) and tar (header checksums,
// member sizes). The members of each are checked in turn, down to kMaxDepth levels
// and within a budget of unpacked bytes; beyond those the check stops without a
// verdict (libclamav's own limits report them). Entries in a method not checked here
// (encrypted, bzip2 or LZMA inside zip, zip64) are passed over.
//
// Thread-safety: no state; any number of calls at once.
#pragma once

#include <cstddef>
#include <string>

namespace zimss {

inline constexpr int kMaxDepth = 17;

// Empty when every container found parses whole; else what was found broken
// ("zip: no end of central directory", ...).
std::string FindBrokenContainer(const unsigned char* data, std::size_t size,
                                std::size_t unpackBudget);

}  // namespace zimss
