// The object store's interfaces, as every component that passes message bodies
// between processes sees them: IBlobStore creates, opens and deletes objects by GUID;
// each object is a COM object with both IStream and IBlobStream.
//
// Thread-safety: a BlobStore object may be used from any thread. One stream object
// must not be used by two threads at once; several streams over one object may.
#pragma once

#include "platform/stream.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_BlobStore = platform::MakeGuid("413195AA-CD91-4601-BE5B-26F6E9B4D46A");
inline constexpr IID IID_IBlobStore = platform::MakeGuid("A4F6CF59-2DB9-40F9-9948-28A08D55EF84");
inline constexpr IID IID_IBlobStream = platform::MakeGuid("D419BF06-0EE6-4915-A15F-F6BFD1F228EC");
inline constexpr GUID LIBID_BlobStore = platform::MakeGuid("8696656B-B577-4F6B-BD64-78D7899E7643");

// Storage kinds: the CreateObject flag bits and the GetStorageType values.
inline constexpr DWORD BLOB_STORAGE_MEMORY = 1;
inline constexpr DWORD BLOB_STORAGE_FILE = 2;
// The most bytes a memory object can hold (its chunk of the shared section less the
// chunk's length word); a larger object is a file from the start.
inline constexpr DWORD BLOB_MEMORY_CAPACITY = 0xFFFFC;

struct IBlobStream : IUnknown {
    virtual HRESULT GetId(GUID* id) = 0;
    // Deletes the object from its store (the stream stays usable as far as the
    // storage allows: an open file keeps its bytes until the last handle closes).
    virtual HRESULT Delete() = 0;
    // The full path of a file object (the caller frees it); null for memory objects.
    virtual HRESULT GetFileName(BSTR* name) = 0;
    virtual HRESULT GetStorageType(DWORD* kind) = 0;
    virtual HRESULT GetSize(DWORD* size) = 0;

protected:
    ~IBlobStream() = default;
};
TVG_DECLARE_IID(IBlobStream, IID_IBlobStream);

// Read access to an object's bytes where they are kept, for readers that must not pay
// for a copy (the scanning engines). Both kinds of object stream answer it.
inline constexpr IID IID_IBlobInPlace = platform::MakeGuid("F5EEE522-0233-4EA6-974F-5E2161120D5A");
struct IBlobInPlace : IUnknown {
    // A memory object's bytes in the shared section and their length, valid for
    // reading while the stream lives; E_NOTIMPL for a file object. Another process may
    // free the object meanwhile: the reader asks StillHolds once done and throws away
    // whatever it concluded when the answer is not S_OK.
    virtual HRESULT GetBytes(const BYTE** data, DWORD* size) = 0;
    // A file object's open descriptor (owned by the stream, valid while it lives; read
    // it with pread, never move its position) and its current size; E_NOTIMPL for a
    // memory object.
    virtual HRESULT GetDescriptor(int* fd, ULONGLONG* size) = 0;
    // S_OK while the object still owns the bytes GetBytes handed out; S_FALSE once
    // they were freed (and may hold another object's bytes, or zeros).
    virtual HRESULT StillHolds() = 0;

protected:
    ~IBlobInPlace() = default;
};
TVG_DECLARE_IID(IBlobInPlace, IID_IBlobInPlace);

struct IBlobStore : IUnknown {
    // flags: BLOB_STORAGE_MEMORY, BLOB_STORAGE_FILE, or 0 to choose by sizeHint.
    virtual HRESULT CreateObject(DWORD flags, DWORD sizeHint, IBlobStream** out) = 0;
    virtual HRESULT OpenObject(GUID id, IBlobStream** out) = 0;
    virtual HRESULT DeleteObject(GUID id) = 0;

protected:
    ~IBlobStore() = default;
};
TVG_DECLARE_IID(IBlobStore, IID_IBlobStore);
