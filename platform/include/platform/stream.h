// Byte streams: ISequentialStream and IStream with their records and flags, and two
// implementations: a growable memory stream (CreateStreamOnHGlobal with a null
// block; clones share the bytes and keep their own position) and a file stream
// (SHCreateStreamOnFileEx).
//
// Thread-safety: both implementations serialise their calls on one stream (and on
// the bytes shared by a memory stream's clones), so a stream may be shared between
// threads; the position is per stream object.
#pragma once

#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD STGM_WRITE = 0x00000001;
inline constexpr DWORD STGM_READWRITE = 0x00000002;
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr DWORD STGM_CREATE = 0x00001000;
inline constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
inline constexpr DWORD STGM_DIRECT = 0x00000000;
inline constexpr DWORD STGM_TRANSACTED = 0x00010000;
inline constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;

inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STGC_DEFAULT = 0;

struct STATSTG {
    LPOLESTR pwcsName;  // task memory, freed by the caller (null with STATFLAG_NONAME)
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

inline constexpr IID IID_ISequentialStream =
    platform::MakeGuid("0c733a30-2a1c-11ce-ade5-00aa0044773d");
inline constexpr IID IID_IStream = platform::MakeGuid("0000000c-0000-0000-c000-000000000046");

struct ISequentialStream : IUnknown {
    // pcbRead/pcbWritten may be null. Reading at the end gives S_OK with 0 bytes.
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

protected:
    ~ISequentialStream() = default;
};

struct IStream : ISequentialStream {
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                           ULARGE_INTEGER* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** out) = 0;

protected:
    ~IStream() = default;
};
TVG_DECLARE_IID(ISequentialStream, IID_ISequentialStream);
TVG_DECLARE_IID(IStream, IID_IStream);

// Only a null block is supported (a new, empty, growable stream): this platform has
// no movable global memory. deleteOnRelease is accepted and has no further effect.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL deleteOnRelease, IStream** out);

// Opens or creates a file as a stream. mode: STGM_READ/WRITE/READWRITE, with
// STGM_CREATE (create or truncate) or, with create TRUE and no STGM_CREATE, a new
// file that must not exist. Errors are HRESULT_FROM_WIN32 of the file error.
HRESULT SHCreateStreamOnFileEx(LPCWSTR file, DWORD mode, DWORD attributes, BOOL create,
                               IStream* reserved, IStream** out);

namespace platform {

// The base of a stream class: IStream with every optional method answering E_NOTIMPL.
// A class lists it where it would list IStream (ComObject<Impl, platform::StreamBase,
// ...>), defines Read, Write and Seek, and overrides whatever else it supports.
struct StreamBase : IStream {
    using Interface = IStream;
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

protected:
    ~StreamBase() = default;
};

// A memory stream holding a copy of the bytes, positioned at 0.
HRESULT CreateMemoryStream(const void* data, std::size_t size, IStream** out);
// The whole content of a memory stream made here (nothing for other streams).
bool MemoryStreamBytes(IStream* stream, std::vector<BYTE>* out);
}  // namespace platform
