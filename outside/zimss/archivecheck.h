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
// and within a budget of unpacked bytes that the checks of one scan share; a check
// that runs out of it, or meets a zip member declared larger than the largest file
// the engine scans, stops and says which limit it hit: what lies beyond was never
// scanned whole, whatever libclamav answered (it calls a member over its file size
// limit clean). Entries in a method not checked here (encrypted, bzip2 or LZMA inside
// zip, zip64) are passed over.
//
// Thread-safety: no state; any number of calls at once.
#pragma once

#include <cstddef>
#include <string>

namespace zimss {

inline constexpr int kMaxDepth = 17;

// The bounds of the checks of one scan. `budget` is spent by each check; `hit` names
// the limit a check stopped at ("MaxScanSize" or "MaxFileSize"), null while none was.
struct CheckLimits {
    std::size_t budget;     // unpacked bytes still allowed
    std::size_t maxMember;  // the largest member size the engine scans whole
    const char* hit = nullptr;
};

// Empty when every container found parses whole (or a limit was hit: see `limits`);
// else what was found broken ("zip: no end of central directory", ...).
std::string FindBrokenContainer(const unsigned char* data, std::size_t size, CheckLimits* limits);

}  // namespace zimss
