// The console document stream: what the snap-in keeps of its servers in the
// console file. Little-endian:
//
//   "Version\0" (8 bytes), u32 format version (4), u32 number of server entries,
//   then the entries.
//   Entry (version 4): the server name as a counted string (u32 byte count
//   including the terminating NUL, 0 for none, then the UTF-16 characters with
//   their NUL), one byte "connect when the console starts", the u32 product kind.
//
// A document without the marker is an old one whose count comes first (version 0);
// this console reads entries of version 4 only. The file comes from the user's disk:
// a name is at most kMaxServerNameBytes long and must end in its NUL, anything else
// fails the entry.
//
// Thread-safety: stateless functions over the caller's stream.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/stream.h"
#include "platform/types.h"

namespace console {

inline constexpr DWORD kDocumentVersion = 4;
inline constexpr DWORD kNoVersion = 0xFFFFFFFFu;
// 1024 characters and the NUL: far more than any computer name.
inline constexpr DWORD kMaxServerNameBytes = 2 * 1025;

struct ServerEntry {
    std::u16string name;
    bool connectAtStart = false;
    DWORD productKind = 0;
};

// The header: the marker and the version (version 0 and the stream back where it was
// when the marker is missing; kNoVersion when the version is cut short), then the
// count for versions 0 to 4 (0 when cut short; nothing read for other versions).
// A failing stream call is returned; S_OK otherwise.
HRESULT ReadDocumentHeader(IStream* stream, DWORD* version, DWORD* count);
HRESULT WriteDocumentHeader(IStream* stream, DWORD count);

// One entry: false when the version is not 4, the stream fails or ends early, or the
// entry does not hold up.
bool ReadServerEntry(IStream* stream, DWORD version, ServerEntry* entry);
bool WriteServerEntry(IStream* stream, const ServerEntry& entry);

// The pieces, for the entries' own further settings.
HRESULT ReadExact(IStream* stream, void* data, ULONG size);
HRESULT WriteExact(IStream* stream, const void* data, ULONG size);

}  // namespace console
