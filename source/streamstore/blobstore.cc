// The object store: memory objects in the shared section, file objects in the store
// folder, and the BlobStore class that chooses between them.
#include "streamstore/blobstore.h"

#include <atomic>
#include <new>

#include "platform/files.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "streamstore/blobstreams.h"
#include "streamstore/storesettings.h"

namespace blobstore {

// ---- CChunkStore ---------------------------------------------------------------

CChunkStore::~CChunkStore() {
    Detach();
}

// Calling it again on a live store is allowed: Detach first drops the earlier mapping. The named
// mutex makes processes take turns here, so no process reads an index that another is still
// building.
HRESULT CChunkStore::Init(DWORD sectionSize, IBlobStore* owner) {
    if (sectionSize == 0 || !owner) return E_INVALIDARG;
    Detach();
    if (!m_initMutex.Create(kInitMutexName)) return E_FAIL;
    // An abandoned mutex is ours as well: its holder died, and building the index
    // repairs a section it left half-formatted.
    if (m_initMutex.Wait() == CNamedMutex::Lock::kFailed) {
        m_initMutex.Close();
        return E_FAIL;
    }
    m_owner = owner;
    // The order matters: Build works on the view that Open has just mapped, and it is told whether
    // the section was there before.
    bool ok = m_section.Open(kSectionName, sectionSize) &&
              m_index.Build(m_section.view(), m_section.size(), m_section.existed());
    // Released before the result is looked at, so a failed set-up does not keep other processes
    // waiting. The handle itself stays open until Detach.
    m_initMutex.Release();
    if (!ok) {
        Detach();
        return E_FAIL;
    }
    return S_OK;
}

// Also cleans up after an Init that stopped half way and runs before the first one, so each Close
// must accept a member that was never opened. The index goes before the section because it was
// built over the section's view.
void CChunkStore::Detach() {
    m_initMutex.Close();
    m_index.Close();
    m_section.Close();
    m_owner = nullptr;
}

// On success the stream's first reference passes to the caller. On failure that reference is
// dropped here and *out is left alone, so callers set it to null beforehand.
HRESULT CChunkStore::MakeStream(const ChunkRef& chunk, const GUID& id, IBlobStream** out) {
    CMemoryBlobStream* stream = nullptr;
    HRESULT hr = CMemoryBlobStream::CreateObject(&stream);
    if (FAILED(hr)) return hr;
    hr = stream->Init(chunk, id, m_owner);
    if (SUCCEEDED(hr))
        *out = stream;
    else
        stream->Release();
    return hr;
}

HRESULT CChunkStore::Create(const GUID& id, IBlobStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ChunkRef chunk;
    if (!m_index.Take(id, &chunk)) return E_OUTOFMEMORY;
    HRESULT hr = MakeStream(chunk, id, out);
    if (FAILED(hr)) m_index.Free(id);  // nobody can know the id: do not keep the chunk
    return hr;
}

// An id without a chunk gives E_FAIL, which CBlobStore::OpenObject takes as its cue to try the
// files.
HRESULT CChunkStore::Open(const GUID& id, IBlobStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    ChunkRef chunk;
    if (!m_index.Find(id, &chunk)) return E_FAIL;
    return MakeStream(chunk, id, out);
}

// Streams still open on the chunk are not told. They find out at their next access, when the chunk
// no longer carries their id.
HRESULT CChunkStore::Delete(const GUID& id) {
    return m_index.Free(id) ? S_OK : E_FAIL;
}

// ---- CFileStore ----------------------------------------------------------------

HRESULT CFileStore::Init(const std::u16string& folder, IBlobStore* owner) {
    // With an empty folder PathOf would give a bare file name, and objects would land in the
    // current directory.
    if (!owner || folder.empty()) return E_INVALIDARG;
    m_folder = folder;
    m_owner = owner;
    // The folder may exist already; a folder that cannot be made shows up as a failure
    // of the first file object.
    CreateDirectoryW(m_folder.c_str(), nullptr);
    platform::RestrictToOwner(m_folder.c_str());
    return S_OK;
}

// Plain concatenation, so it relies on the folder ending in a separator.
std::u16string CFileStore::PathOf(const GUID& id) const {
    return m_folder + platform::GuidToPlainLower(id);
}

HRESULT CFileStore::OpenFile(const GUID& id, DWORD disposition, IBlobStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::u16string path = PathOf(id);
    // Full sharing lets several streams open one object at once, and lets Delete remove the file
    // while streams still hold it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return E_FAIL;
    CFileBlobStream* stream = nullptr;
    if (FAILED(CFileBlobStream::CreateObject(&stream))) {
        CloseHandle(file);
        return E_FAIL;
    }
    // Init checks its arguments before it stores anything, so after a failure the handle is still
    // ours to close and the stream's destructor does not touch it.
    if (FAILED(stream->Init(id, path, file, m_owner))) {
        CloseHandle(file);
        stream->Release();
        return E_FAIL;
    }
    *out = stream;
    return S_OK;
}

// CREATE_ALWAYS would empty an existing file of the same name. CBlobStore passes a fresh GUID for
// each object, so no earlier object is expected there.
HRESULT CFileStore::Create(const GUID& id, IBlobStream** out) {
    return OpenFile(id, CREATE_ALWAYS, out);
}

HRESULT CFileStore::Open(const GUID& id, IBlobStream** out) {
    return OpenFile(id, OPEN_EXISTING, out);
}

HRESULT CFileStore::Delete(const GUID& id) {
    std::u16string path = PathOf(id);
    return DeleteFileW(path.c_str()) ? S_OK : platform::LastErrorAsHResult();
}

// ---- CBlobStore ----------------------------------------------------------------

std::u16string OwnModuleFolder() {
    WCHAR buffer[512];
    DWORD n = GetModuleFileNameW(platform::ThisModule(), buffer, 512);
    // A path that does not fit is cut and reported with the buffer's size, so 512 means a
    // truncated name and is treated as a failure.
    if (n == 0 || n >= 512) return {};
    std::u16string path(buffer, n);
    std::size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return {};
    return path.substr(0, slash + 1);
}

// Both halves get an uncounted pointer to this object. A counted one would be a cycle, since the
// halves are members and the store would never reach zero references.
HRESULT CBlobStore::FinalConstruct() {
    IBlobStore* self = this;
    HRESULT hr = m_memory.Init(kSectionSize, self);
    if (FAILED(hr)) return hr;
    std::u16string moduleFolder = OwnModuleFolder();
    if (moduleFolder.empty()) return E_FAIL;
    StoreSettings settings;
    hr = ReadStoreSettings(&settings);
    if (FAILED(hr)) return hr;
    return m_files.Init(ResolveStoreFolder(settings.storeDir, moduleFolder), self);
}

// An explicit flag beats the size hint, and memory wins if both flags are set. Without flags the
// hint decides: 873809 goes to memory, 873810 to a file, and 0 is refused because there is nothing
// to choose by.
HRESULT CBlobStore::CreateObject(DWORD flags, DWORD sizeHint, IBlobStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    bool memory;
    if (flags & BLOB_STORAGE_MEMORY)
        memory = true;
    else if (flags & BLOB_STORAGE_FILE)
        memory = false;
    else if (flags == 0 && sizeHint != 0)
        memory = sizeHint < kMemoryThreshold;
    else
        return E_INVALIDARG;
    GUID id;
    if (FAILED(CoCreateGuid(&id))) return E_FAIL;
    return memory ? m_memory.Create(id, out) : m_files.Create(id, out);
}

// The id does not say which half holds the object, so memory is tried first and any failure there
// leads to the files. The error a caller sees is therefore the file store's.
HRESULT CBlobStore::OpenObject(GUID id, IBlobStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (SUCCEEDED(m_memory.Open(id, out))) return S_OK;
    return m_files.Open(id, out);
}

HRESULT CBlobStore::DeleteObject(GUID id) {
    if (SUCCEEDED(m_memory.Delete(id))) return S_OK;
    return m_files.Delete(id);
}

// ---- aggregation ---------------------------------------------------------------

namespace {

// A BlobStore inside an outer object: the IBlobStore it hands out delegates identity
// and counts to the outer object; the inner IUnknown owns the store.
class [[gnu::visibility("hidden")]] CAggregatedBlobStore final : public IBlobStore {
public:
    CAggregatedBlobStore(IUnknown * outer, platform::ComPtr<IBlobStore> core)
        : m_outer(outer), m_core(std::move(core)) {
        m_inner.self = this;
        platform::ModuleLock();
    }
    ~CAggregatedBlobStore() {
        platform::ModuleUnlock();
    }

    // Identity belongs to the outer object: a client holding this IBlobStore must reach the same
    // interfaces and the same count as through the outer one.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return m_outer->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override {
        return m_outer->AddRef();
    }
    ULONG Release() override {
        return m_outer->Release();
    }
    HRESULT CreateObject(DWORD flags, DWORD sizeHint, IBlobStream * *out) override {
        return m_core->CreateObject(flags, sizeHint, out);
    }
    HRESULT OpenObject(GUID id, IBlobStream * *out) override {
        return m_core->OpenObject(id, out);
    }
    HRESULT DeleteObject(GUID id) override {
        return m_core->DeleteObject(id);
    }

    IUnknown* inner() {
        return &m_inner;
    }

private:
    // The non-delegating IUnknown. Its count alone decides how long the aggregate lives, and only
    // the outer object should hold it.
    struct Inner final : IUnknown {
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (riid == IID_IBlobStore) {
                *ppv = static_cast<IBlobStore*>(self);
            } else {
                return E_NOINTERFACE;
            }
            // Counted through the pointer being handed out: for IUnknown this raises the inner
            // count, for IBlobStore it goes to the outer object, where the client's later Release
            // will go too.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return ULONG(refs.fetch_add(1) + 1); }
        ULONG Release() override {
            long left = refs.fetch_sub(1) - 1;
            // This struct is a member of *self, so the delete destroys it as well. Only the local
            // count may be used afterwards.
            if (left == 0) delete self;
            return ULONG(left);
        }
        CAggregatedBlobStore* self = nullptr;
        // Starts at one: the reference that CreateAggregatedBlobStore hands to its caller.
        std::atomic<long> refs{1};
    };

    IUnknown* m_outer;  // not counted: the outer object owns us
    platform::ComPtr<IBlobStore> m_core;
    Inner m_inner;
};

}  // namespace

HRESULT CreateAggregatedBlobStore(IUnknown* outer, IUnknown** inner) {
    if (!inner) return E_POINTER;
    *inner = nullptr;
    if (!outer) return E_INVALIDARG;
    CBlobStore* core = nullptr;
    HRESULT hr = platform::ComObject<CBlobStore, IBlobStore>::CreateObject(&core);
    if (FAILED(hr)) return hr;
    auto* agg =
        new (std::nothrow) CAggregatedBlobStore(outer, platform::ComPtr<IBlobStore>(core, false));
    if (!agg) return E_OUTOFMEMORY;
    *inner = agg->inner();
    return S_OK;
}

HRESULT CBlobStoreFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!outer) return platform::ComObject<CBlobStore, IBlobStore>::Create(nullptr, riid, ppv);
    // COM's rule for aggregation: the outer object must first get the inner IUnknown, because any
    // other interface would delegate to the outer object and leave it no way to control the inner
    // one.
    if (riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    return CreateAggregatedBlobStore(outer, reinterpret_cast<IUnknown**>(ppv));
}

HRESULT CBlobStoreFactory::LockServer(BOOL lock) {
    if (lock)
        platform::ModuleLock();
    else
        platform::ModuleUnlock();
    return S_OK;
}

HRESULT GetBlobStoreClassObject(REFIID riid, void** ppv) {
    CBlobStoreFactory* f = nullptr;
    HRESULT hr = platform::ComObject<CBlobStoreFactory, IClassFactory>::CreateObject(&f);
    if (FAILED(hr)) return hr;
    hr = f->QueryInterface(riid, ppv);
    // Drops the creation reference. If the query succeeded the caller's reference keeps the
    // factory alive, otherwise this destroys it.
    f->Release();
    return hr;
}

}  // namespace blobstore
