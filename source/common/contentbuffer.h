// A message body kept in the object store, so that the scanner manager and the backup
// front end in other processes can open it by its id. The buffer creates the object on
// the first write, appends blocks, reads them back from the start, and moves the bytes
// into a file object when shared memory runs out. Destroying the buffer leaves the
// object in the store (the backup path hands the id on); Reset deletes it.
//
// Failures are HRESULTs of the store or the stream, except the documented E_UNEXPECTED
// and E_INVALIDARG. Thread-safety: a CContentBuffer belongs to one thread.
#pragma once

#include "platform/comobj.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/types.h"
#include "streamstore/iblobstore.h"

class CContentBuffer {
public:
    CContentBuffer() = default;
    CContentBuffer(const CContentBuffer&) = delete;
    CContentBuffer& operator=(const CContentBuffer&) = delete;
    ~CContentBuffer();

    // E_UNEXPECTED for a null store or when one is attached already.
    HRESULT AttachStore(IBlobStore* store);
    // Chooses shared memory when allowed and the expected size fits the limit, else a
    // file; E_UNEXPECTED once the object exists.
    HRESULT SetCreationMode(DWORD size, bool allowMemory, DWORD memoryLimit);
    HRESULT Write(const void* data, DWORD length);
    // size: in, the buffer's size; out, the bytes read (0 at the end or without object).
    HRESULT Read(void* buffer, DWORD* size);
    HRESULT CloseStream();
    // Closes the stream, deletes the object and returns to the initial state. Never fails.
    HRESULT Reset();
    void Clear();
    const GUID& GetId() const { return m_id; }

private:
    bool HasObject() const { return m_id != GUID{}; }
    HRESULT Create();
    HRESULT Open();
    HRESULT WriteAt(IBlobStream* stream, DWORD offset, const void* data, DWORD length,
                    DWORD* written);
    HRESULT MoveToFile(const void* pending, DWORD length);
    void ReleaseStream();

    platform::ComPtr<IBlobStore> m_store;
    GUID m_id{};
    platform::ComPtr<IBlobStream> m_stream;
    DWORD m_mode = BLOB_STORAGE_MEMORY;
    DWORD m_sizeHint = 0;
    DWORD m_readPos = 0;
    DWORD m_writePos = 0;
};
