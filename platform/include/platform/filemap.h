// File mappings: named sections shared between processes (POSIX shared memory, mode
// 0600) and views of files.
//
// Names: "Global\" and "Local\" prefixes are accepted and dropped (one session, so the
// three forms name the same section); the rest is prefixed with platform::MachineToken()
// so that two machine roots never meet. Names are case-sensitive.
//
// Lifetime: a section lives while any handle or view of it is open in any process. Every
// process that holds it keeps a shared open-file-description lock on the shared-memory
// object; creating, opening and the last close are serialised by a lock file below the
// machine root. The last closer (no other holder's lock found) unlinks the object, and an
// opener that finds an object nobody holds a lock on (its users died) treats it as gone:
// CreateFileMappingW makes a fresh, zeroed one and OpenFileMappingW fails with
// ERROR_FILE_NOT_FOUND. A crashed last user thus leaves its object only until the name is
// next used.
//
// Views keep their section alive after its handle is closed, as on the platform. View
// offsets must be multiples of the host page size. File-backed sections must be unnamed.
// Thread-safety: all calls may be made from any thread.
#pragma once

#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/types.h"

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD SEC_COMMIT = 0x08000000;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

inline constexpr DWORD ERROR_FILE_INVALID = 1006;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

// hFile INVALID_HANDLE_VALUE: a section in shared memory of the given size (zeroed when
// new). Opening an existing named section returns it with its own size and sets the last
// error to ERROR_ALREADY_EXISTS; a new one sets it to 0.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// bytes 0 maps from the offset to the end of the section.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
// A non-null base asks for that address and fails (ERROR_INVALID_ADDRESS) when it is taken.
LPVOID MapViewOfFileEx(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                       SIZE_T bytes, LPVOID baseAddress);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes);

namespace platform {
// Removes the machine root's named sections that no live process holds: what
// processes killed before closing them left in shared memory. Sections in use are
// left alone. Returns how many were removed.
std::size_t RemoveStaleSections();
}  // namespace platform
