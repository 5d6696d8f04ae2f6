// The two kinds of object-store stream: CMemoryBlobStream over a chunk of the shared
// section, CFileBlobStream over a file of the store folder. Both answer IStream,
// ISequentialStream and IBlobStream, and hold a reference to the store that made
// them, so the section stays mapped while any stream lives.
//
// A memory stream checks on every access that its chunk still holds its object: a
// chunk freed (and perhaps taken for another object) under an open stream gives
// E_FAIL, never another object's bytes.
//
// Neither supports the optional stream methods (E_NOTIMPL).
//
// Both also answer IBlobInPlace: a memory stream hands out its chunk's bytes, a file
// stream its descriptor, so that a reader scans the object without copying it.
//
// A file stream gathers small writes and hands them to the file in large pieces
// (copying a message's body in 8 KiB blocks would cost a system call or two a block).
// Everything that shows the file (a read, a seek elsewhere, the size, the name, the
// descriptor, deleting, releasing the stream) writes the gathered bytes first. Bytes
// that cannot be written when the stream is released leave no object behind: the
// file is deleted, so that no reader takes a part of the object for the whole.
//
// Thread-safety: one stream object must not be used by two threads at once. Several
// streams over one object may be used at once; their users coordinate (one writer
// fills the object before handing its id on).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/stream.h"
#include "streamstore/chunkindex.h"
#include "streamstore/iblobstore.h"

namespace blobstore {

class [[gnu::visibility("hidden")]] CMemoryBlobStream
    : public platform::ComObject<CMemoryBlobStream, platform::StreamBase, IBlobStream,
                                 IBlobInPlace> {
public:
    ~CMemoryBlobStream() override;
    // E_INVALIDARG without a chunk or an owner.
    HRESULT Init(const ChunkRef& chunk, const GUID& id, IBlobStore* owner);
    bool QueryExtra(REFIID riid, void** ppv);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER * newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER newSize) override;

    HRESULT GetId(GUID * id) override;
    HRESULT Delete() override;
    HRESULT GetFileName(BSTR * name) override;
    HRESULT GetStorageType(DWORD * kind) override;
    HRESULT GetSize(DWORD * size) override;

    HRESULT GetBytes(const BYTE** data, DWORD* size) override;
    HRESULT GetDescriptor(int*, ULONGLONG*) override {
        return E_NOTIMPL;
    }
    HRESULT StillHolds() override {
        return Current() ? S_OK : S_FALSE;
    }

private:
    bool Current() const;  // the chunk still holds this object

    ChunkRef m_chunk;
    IBlobStore* m_owner = nullptr;  // counted
    ULONGLONG m_position = 0;
    GUID m_id{};
};

class [[gnu::visibility("hidden")]] CFileBlobStream
    : public platform::ComObject<CFileBlobStream, platform::StreamBase, IBlobStream, IBlobInPlace> {
public:
    ~CFileBlobStream() override;
    // Takes over `file` (closed with the stream). E_INVALIDARG for an empty path, no
    // handle or no owner.
    HRESULT Init(const GUID& id, const std::u16string& path, HANDLE file, IBlobStore* owner);
    bool QueryExtra(REFIID riid, void** ppv);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER * newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER newSize) override;

    HRESULT GetId(GUID * id) override;
    HRESULT Delete() override;
    HRESULT GetFileName(BSTR * name) override;
    HRESULT GetStorageType(DWORD * kind) override;
    HRESULT GetSize(DWORD * size) override;

    HRESULT GetBytes(const BYTE**, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT GetDescriptor(int* fd, ULONGLONG* size) override;
    // A file keeps its bytes while the stream holds it open, even once deleted.
    HRESULT StillHolds() override {
        return m_file ? S_OK : S_FALSE;
    }

    // Writes up to this size are gathered before they go to the file.
    static constexpr std::size_t kGatherBytes = 256 * 1024;

private:
    // The gathered bytes to the file, at the file's own position.
    HRESULT Flush();

    GUID m_id{};
    std::u16string m_path;
    HANDLE m_file = nullptr;
    IBlobStore* m_owner = nullptr;  // counted
    std::vector<BYTE> m_gathered;
    // The stream's position (the file's position plus the gathered bytes), when known:
    // a seek to where the stream already is needs no system call. Unknown once the
    // descriptor was handed out or a call failed.
    ULONGLONG m_position = 0;
    bool m_positionKnown = true;
};

}  // namespace blobstore
