// The object store: CBlobStore (the BlobStore COM class) over its two halves,
// CChunkStore (objects in chunks of the shared section) and CFileStore (objects as
// files in the store folder, named by the object id in lower case).
//
// Every process that makes a CBlobStore maps the same section, so an object made in
// one process is opened by id in another. Memory objects are for small bodies (below
// five sixths of a chunk when the caller leaves the choice to the store); a full
// section is an explicit E_OUTOFMEMORY, never a silent switch to a file.
//
// Thread-safety: CBlobStore and both stores may be used from any thread after
// construction; they keep no lock of their own beyond the section's mutexes.
#pragma once

#include <string>

#include "platform/comobj.h"
#include "streamstore/chunkindex.h"
#include "streamstore/iblobstore.h"

namespace blobstore {

// Objects the caller leaves to the store go to memory below this size hint.
inline constexpr DWORD kMemoryThreshold = 873810;

class CChunkStore {
public:
    CChunkStore() = default;
    ~CChunkStore();
    CChunkStore(const CChunkStore&) = delete;
    CChunkStore& operator=(const CChunkStore&) = delete;

    // Joins (or creates) the shared section. `owner` is not counted: it is the store
    // that contains this object, handed to each stream, which counts it.
    HRESULT Init(DWORD sectionSize, IBlobStore* owner);
    HRESULT Create(const GUID& id, IBlobStream** out);
    HRESULT Open(const GUID& id, IBlobStream** out);
    HRESULT Delete(const GUID& id);
    void Detach();

    const CChunkIndex& index() const { return m_index; }

private:
    HRESULT MakeStream(const ChunkRef& chunk, const GUID& id, IBlobStream** out);

    CSharedSection m_section;
    CChunkIndex m_index;
    CNamedMutex m_initMutex;
    IBlobStore* m_owner = nullptr;
};

class CFileStore {
public:
    // `folder` ends in a separator. The folder is made, private to this user, when
    // missing.
    HRESULT Init(const std::u16string& folder, IBlobStore* owner);
    HRESULT Create(const GUID& id, IBlobStream** out);
    HRESULT Open(const GUID& id, IBlobStream** out);
    // S_OK, or the file error as an HRESULT.
    HRESULT Delete(const GUID& id);
    std::u16string PathOf(const GUID& id) const;
    const std::u16string& folder() const { return m_folder; }

private:
    HRESULT OpenFile(const GUID& id, DWORD disposition, IBlobStream** out);

    std::u16string m_folder;
    IBlobStore* m_owner = nullptr;  // not counted, as in CChunkStore
};

class [[gnu::visibility("hidden")]] CBlobStore
    : public platform::ComObject<CBlobStore, IBlobStore> {
public:
    HRESULT FinalConstruct();

    HRESULT CreateObject(DWORD flags, DWORD sizeHint, IBlobStream * *out) override;
    HRESULT OpenObject(GUID id, IBlobStream * *out) override;
    HRESULT DeleteObject(GUID id) override;

    const CChunkStore& memory() const {
        return m_memory;
    }
    const CFileStore& files() const {
        return m_files;
    }

private:
    CChunkStore m_memory;
    CFileStore m_files;
};

// Makes a BlobStore aggregated by `outer`: *inner receives the new object's own
// (non-delegating) IUnknown; its IBlobStore delegates identity and counts to `outer`.
HRESULT CreateAggregatedBlobStore(IUnknown* outer, IUnknown** inner);

// The class factory of BlobStore: a plain object, or one aggregated by an outer object
// (which must ask for IUnknown).
class [[gnu::visibility("hidden")]] CBlobStoreFactory
    : public platform::ComObject<CBlobStoreFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown * outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;
};
HRESULT GetBlobStoreClassObject(REFIID riid, void** ppv);

// The folder of the module that contains this code, in the platform's path form and
// ending in a backslash; empty when it cannot be found.
std::u16string OwnModuleFolder();

}  // namespace blobstore
