// The shared section, its mutexes and the chunk index. Failures come back as false;
// the store turns them into HRESULTs.
#include "streamstore/chunkindex.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/filemap.h"
#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace blobstore {
namespace {

using U32 = std::atomic_ref<std::uint32_t>;
using U64 = std::atomic_ref<std::uint64_t>;

// A finished header holds either this value or 0 in its flags word; Repair writes exactly this
// value back when it finds other bits set beside it.
constexpr std::uint32_t kInUse = 1;

// The const is cast away because atomic_ref works on a non-const object even for a plain load. It
// also needs 4-byte alignment, which holds because the count words and the data areas sit at
// multiples of 4 from the start of the view.
std::uint32_t* Word(const BYTE* p) {
    return reinterpret_cast<std::uint32_t*>(const_cast<BYTE*>(p));
}

void IdWords(const GUID& id, std::uint32_t out[4]) {
    std::memcpy(out, &id, 16);
}

// The name must come out the same in every process, since OwnerTagAlive looks up the section that
// ProcessOwnerTag created. Sixteen digits are written, highest first and zeros included: tag 0x1f
// ends in 000000000000001f.
std::u16string OwnerTagName(std::uint64_t tag) {
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string name = kSectionName;
    name += u".owner.";
    for (int shift = 60; shift >= 0; shift -= 4) name.push_back(kHex[(tag >> shift) & 0xF]);
    return name;
}

}  // namespace

bool ChunkInUse(const ChunkHeader* h) {
    return (U32(const_cast<ChunkHeader*>(h)->flags).load(std::memory_order_acquire) & kInUse) != 0;
}

// The in-use test has to come first: its acquire load pairs with the release store that ends Take,
// so the relaxed loads of the id words then see what Take wrote. The four words are compared one
// at a time, so a match found without the allocation mutex may be out of date by the time it is
// used.
bool ChunkHasId(const ChunkHeader* h, const GUID& id) {
    if (!ChunkInUse(h)) return false;
    std::uint32_t want[4];
    IdWords(id, want);
    auto* hh = const_cast<ChunkHeader*>(h);
    for (int i = 0; i < 4; ++i)
        if (U32(hh->id[i]).load(std::memory_order_relaxed) != want[i]) return false;
    return true;
}

GUID ChunkId(const ChunkHeader* h) {
    std::uint32_t words[4];
    auto* hh = const_cast<ChunkHeader*>(h);
    for (int i = 0; i < 4; ++i) words[i] = U32(hh->id[i]).load(std::memory_order_relaxed);
    GUID g;
    std::memcpy(&g, words, 16);
    return g;
}

// A length word of 0x200000 reads as 0xFFFFC, so a caller that walks this many bytes stays inside
// the area.
DWORD ChunkUsedLength(const BYTE* area) {
    return std::min<DWORD>(U32(*Word(area)).load(std::memory_order_acquire), kChunkCapacity);
}

void SetChunkUsedLength(BYTE* area, DWORD length) {
    U32(*Word(area)).store(std::min(length, kChunkCapacity), std::memory_order_release);
}

void NoteWritten(const ChunkRef& chunk, DWORD end) {
    if (!chunk.written) return;
    U32 mark(*chunk.written);
    std::uint32_t seen = mark.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends as soon as some writer has gone past
    // `end`. With the mark at 100 and end 300, a rival that stores 500 first leaves 500 in place;
    // the mark never moves down here.
    while (seen < end && !mark.compare_exchange_weak(seen, end, std::memory_order_relaxed)) {
    }
}

// ---- CNamedMutex ---------------------------------------------------------------

CNamedMutex::~CNamedMutex() {
    Close();
}

bool CNamedMutex::Create(const char16_t* name) {
    Close();
    m_handle = CreateMutexW(nullptr, FALSE, name);
    if (!m_handle) return false;
    m_name = name;
    return true;
}

// kAcquired and kAbandoned both leave the caller owning the mutex, so both need a Release; after
// kFailed there is nothing to release. A mutex that was never created fails at once instead of
// waiting.
CNamedMutex::Lock CNamedMutex::Wait() {
    if (!m_handle) return Lock::kFailed;
    switch (WaitForSingleObject(m_handle, INFINITE)) {
        case WAIT_OBJECT_0:
            return Lock::kAcquired;
        case WAIT_ABANDONED:
            return Lock::kAbandoned;
        default:
            return Lock::kFailed;
    }
}

void CNamedMutex::Release() {
    if (m_handle) ReleaseMutex(m_handle);
}

void CNamedMutex::Close() {
    if (m_handle) CloseHandle(m_handle);
    m_handle = nullptr;
    m_name.clear();
}

// ---- CSharedSection ------------------------------------------------------------

CSharedSection::~CSharedSection() {
    Close();
}

bool CSharedSection::Open(const char16_t* name, DWORD size) {
    Close();
    if (size == 0) return false;
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    if (!m_mapping) return false;
    // Read straight after the creation, before MapViewOfFile can replace the thread's last error.
    // CreateFileMappingW succeeds for an existing section too, so this code is what tells joining
    // from creating.
    m_existed = GetLastError() == ERROR_ALREADY_EXISTS;
    m_view = static_cast<BYTE*>(MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!m_view) {
        Close();
        return false;
    }
    m_size = size;
    return true;
}

void CSharedSection::Close() {
    if (m_view) UnmapViewOfFile(m_view);
    if (m_mapping) CloseHandle(m_mapping);
    m_view = nullptr;
    m_mapping = nullptr;
    m_existed = false;
    m_size = 0;
}

// ---- owner tags ----------------------------------------------------------------

std::uint64_t ProcessOwnerTag() {
    // The tag's section stays open until the process ends: its end is what tells
    // the other processes that this one's chunks are free to reclaim.
    static const std::uint64_t tag = [] {
        for (int attempt = 0; attempt < 16; ++attempt) {
            GUID g = platform::NewGuid();
            std::uint64_t t;
            std::memcpy(&t, &g, sizeof t);
            // Zero is kept free to mean "no owner" in the chunk records.
            if (t == 0) continue;
            std::u16string name = OwnerTagName(t);
            HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 1,
                                          name.c_str());
            if (!h) continue;
            // Another process already uses this tag. Sharing it would make each look alive for as
            // long as the other runs, so the handle is given up and a new tag drawn.
            if (GetLastError() == ERROR_ALREADY_EXISTS) {
                CloseHandle(h);
                continue;
            }
            return t;  // the handle is kept for the life of the process
        }
        return std::uint64_t{0};  // no tag: this process's chunks are never reclaimed
    }();
    return tag;
}

// Tag 0 counts as alive, so chunks without a known owner are kept. A process's own tag is answered
// without opening anything.
bool OwnerTagAlive(std::uint64_t tag) {
    if (tag == 0 || tag == ProcessOwnerTag()) return true;
    std::u16string name = OwnerTagName(tag);
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (h) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;  // unsure: keep the chunk
}

// ---- CChunkIndex ---------------------------------------------------------------

bool CChunkIndex::Build(BYTE* view, DWORD viewSize, bool existed) {
    Close();
    if (!view) return false;
    // For the standard section of 0x1400190 bytes this is (20,971,920 - 8) / 1,048,596 = 19: the
    // size is exactly 20 strides, but the first 8 bytes cost the twentieth chunk.
    DWORD fits = ChunkCountFor(viewSize);
    if (fits == 0) return false;
    if (!m_allocMutex.Create(kAllocMutexName)) return false;
    U32 count(*Word(view)), attaches(*Word(view + 4));

    // The acquire load pairs with the release store of the count below, so a joiner that sees a
    // count also sees the formatting done before it. A count above `fits` is refused because the
    // pointers worked out from it would lie past the view.
    DWORD n = existed ? count.load(std::memory_order_acquire) : 0;
    if (n > fits) {  // a header that does not describe this section
        m_allocMutex.Close();
        return false;
    }
    // The offsets depend on the chunk count, as all headers come before the first area. A joiner
    // must therefore pass the count stored in the section, not the one its own view size would
    // give.
    auto locate = [&](DWORD chunks) {
        m_headers.resize(chunks);
        m_areas.resize(chunks);
        for (DWORD i = 0; i < chunks; ++i) {
            m_headers[i] = reinterpret_cast<ChunkHeader*>(view + 8 + kChunkHeaderBytes * i);
            m_areas[i] = view + 8 + std::size_t(kChunkHeaderBytes) * chunks +
                         std::size_t(kChunkAreaBytes) * i;
        }
        // With 19 chunks the areas end at 19,923,332, which rounds up to 19,923,336; the 304 bytes
        // of records then fit easily. Without room m_extras stays null, and owner tags and
        // high-water marks are simply not kept.
        std::size_t tail = 8 + std::size_t(kChunkStride) * chunks;
        tail = (tail + 7) & ~std::size_t(7);
        m_extras = tail + sizeof(ChunkExtra) * chunks <= viewSize
                       ? reinterpret_cast<ChunkExtra*>(view + tail)
                       : nullptr;
    };

    if (n == 0) {
        // A new section, or one whose creator died before it wrote the count (the
        // count is written last): format it. Nobody else can have joined it yet, as
        // joining happens under the initialisation mutex we hold.
        n = fits;
        locate(n);
        for (DWORD i = 0; i < n; ++i) {
            std::memset(m_headers[i], 0, kChunkHeaderBytes);
            if (existed) std::memset(m_areas[i], 0, kChunkAreaBytes);  // new ones are zero
        }
        if (m_extras) std::memset(static_cast<void*>(m_extras), 0, sizeof(ChunkExtra) * n);
        attaches.store(1, std::memory_order_relaxed);
        count.store(n, std::memory_order_release);
    } else {
        locate(n);
        attaches.fetch_add(1, std::memory_order_relaxed);
    }
    // Set last, so after a failed Build the count is still 0 and the scans find no chunk.
    m_view = view;
    m_count = n;
    return true;
}

// Forgets this process's pointers but leaves the section as it is: chunks stay taken and the
// attach count is not lowered.
void CChunkIndex::Close() {
    m_allocMutex.Close();
    m_headers.clear();
    m_areas.clear();
    m_extras = nullptr;
    m_view = nullptr;
    m_count = 0;
}

DWORD CChunkIndex::AttachCount() const {
    return m_view ? U32(*Word(m_view + 4)).load(std::memory_order_relaxed) : 0;
}

std::uint64_t CChunkIndex::OwnerOf(DWORD i) const {
    ChunkExtra* x = Extra(i);
    return x && i < m_count ? U64(x->owner).load(std::memory_order_relaxed) : 0;
}

// Without the allocation mutex the answer is just a hint, since another process may take the chunk
// right after the scan; Take checks it again once it holds the mutex.
int CChunkIndex::FirstFree() const {
    for (DWORD i = 0; i < m_count; ++i)
        if (!ChunkInUse(m_headers[i])) return int(i);
    return -1;
}

int CChunkIndex::IndexOf(const GUID& id) const {
    for (DWORD i = 0; i < m_count; ++i)
        if (ChunkHasId(m_headers[i], id)) return int(i);
    return -1;
}

// On true the caller owns the mutex and must release it on every path. Repair has already run if
// the last holder died, so callers see consistent headers.
bool CChunkIndex::Lock() {
    switch (m_allocMutex.Wait()) {
        case CNamedMutex::Lock::kAcquired:
            return true;
        case CNamedMutex::Lock::kAbandoned:
            Repair();
            return true;
        case CNamedMutex::Lock::kFailed:
            break;
    }
    return false;
}

// The caller must hold the allocation mutex.
void CChunkIndex::ClearChunk(DWORD i) {
    ChunkHeader* h = m_headers[i];
    BYTE* area = m_areas[i];
    // Bytes first, header last: a process that dies half-way leaves a chunk still in
    // use (freed again later), never a free chunk that holds bytes.
    DWORD end = ChunkUsedLength(area);
    // The used length alone can be too small: an object written to 5000 and then cut to 100 has a
    // mark of 5000, and that many bytes are zeroed. The mark lies in shared memory, so it is
    // clamped before memset uses it.
    if (ChunkExtra* x = Extra(i))
        end = std::max<DWORD>(
            end, std::min(U32(x->written).load(std::memory_order_relaxed), kChunkCapacity));
    std::memset(ChunkData(area), 0, end);
    SetChunkUsedLength(area, 0);
    // The id goes before the in-use bit. A death between the two leaves a chunk in use with no id,
    // which Repair recognises and clears.
    for (auto& w : h->id) U32(w).store(0, std::memory_order_relaxed);
    U32(h->flags).store(0, std::memory_order_release);
    if (ChunkExtra* x = Extra(i)) {
        U64(x->owner).store(0, std::memory_order_relaxed);
        U32(x->written).store(0, std::memory_order_relaxed);
    }
}

void CChunkIndex::Repair() {
    // The previous holder died while changing headers. Every inconsistency left is
    // its own: headers change only under this mutex, which we now hold.
    for (DWORD i = 0; i < m_count; ++i) {
        ChunkHeader* h = m_headers[i];
        std::uint32_t flags = U32(h->flags).load(std::memory_order_acquire);
        GUID id = ChunkId(h);
        bool hasId = !(id == GUID_NULL);
        // In use with an id means a complete object, which is kept; flags of 3 would become 1. An
        // id without the bit is a Take cut short, the bit without an id a ClearChunk cut short,
        // and both are cleared, as is a free chunk with a non-zero length.
        if ((flags & kInUse) && hasId) {
            if (flags != kInUse) U32(h->flags).store(kInUse, std::memory_order_release);
        } else if (flags != 0 || hasId || U32(*Word(m_areas[i])).load() != 0) {
            ClearChunk(i);  // a half-taken or half-freed chunk
        }
    }
}

// Runs under the allocation mutex. Each owner is looked up once and the answer remembered, so five
// chunks of one dead process cost a single OpenFileMappingW.
DWORD CChunkIndex::ReclaimDeadOwners() {
    if (!m_extras) return 0;
    std::unordered_map<std::uint64_t, bool> alive;
    DWORD reclaimed = 0;
    for (DWORD i = 0; i < m_count; ++i) {
        if (!ChunkInUse(m_headers[i])) continue;
        std::uint64_t owner = U64(m_extras[i].owner).load(std::memory_order_relaxed);
        if (owner == 0) continue;
        auto it = alive.find(owner);
        if (it == alive.end()) it = alive.emplace(owner, OwnerTagAlive(owner)).first;
        if (it->second) continue;
        ClearChunk(i);
        ++reclaimed;
    }
    return reclaimed;
}

bool CChunkIndex::Take(const GUID& id, ChunkRef* out) {
    if (!out || m_count == 0) return false;
    // The scan runs before the lock, so several processes may pick the same chunk; the losers scan
    // again, and after five lost races the call fails.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int i = FirstFree();
        bool full = i < 0;
        if (!Lock()) return false;
        if (full) {
            // Before reporting the store full, give back the chunks of processes that
            // ended without deleting their objects.
            if (ReclaimDeadOwners() == 0 || (i = FirstFree()) < 0) {
                m_allocMutex.Release();
                return false;
            }
        }
        ChunkHeader* h = m_headers[i];
        if (ChunkInUse(h)) {  // another process took it between the scan and the lock
            m_allocMutex.Release();
            continue;
        }
        BYTE* area = m_areas[i];
        // Clears the length word along with the data, so the new object starts with length 0.
        if (U32(*Word(area)).load(std::memory_order_relaxed) != 0)
            std::memset(area, 0, kChunkAreaBytes);  // a free chunk must hold nothing
        if (ChunkExtra* x = Extra(i)) {
            U64(x->owner).store(ProcessOwnerTag(), std::memory_order_relaxed);
            U32(x->written).store(0, std::memory_order_relaxed);
        }
        std::uint32_t words[4];
        IdWords(id, words);
        // The id and owner must be in place before the release store of the in-use bit, which is
        // what makes the chunk visible to the scans of other processes.
        for (int k = 0; k < 4; ++k) U32(h->id[k]).store(words[k], std::memory_order_relaxed);
        U32(h->flags).store(kInUse, std::memory_order_release);
        m_allocMutex.Release();
        m_balance.fetch_add(1, std::memory_order_relaxed);
        out->header = h;
        out->area = area;
        ChunkExtra* x = Extra(i);
        out->written = x ? &x->written : nullptr;
        return true;
    }
    return false;
}

// Takes no lock, so the chunk may be freed or reused after this returns; the pointers still lie in
// the view, but ChunkHasId must be asked again to know whose bytes they are.
bool CChunkIndex::Find(const GUID& id, ChunkRef* out) const {
    if (!out) return false;
    int i = IndexOf(id);
    if (i < 0) return false;
    out->header = m_headers[i];
    out->area = m_areas[i];
    ChunkExtra* x = Extra(DWORD(i));
    out->written = x ? &x->written : nullptr;
    return true;
}

// The first scan spares an unknown id the wait for the mutex.
bool CChunkIndex::Free(const GUID& id) {
    if (IndexOf(id) < 0) return false;
    if (!Lock()) return false;
    // Look again under the lock: the chunk may have been freed, and even taken for
    // another object, since the scan.
    int i = IndexOf(id);
    if (i >= 0) ClearChunk(DWORD(i));
    m_allocMutex.Release();
    if (i < 0) return false;
    // Counts frees by this process whoever took the chunk, so a process that just deletes objects
    // made by others goes below zero.
    m_balance.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

}  // namespace blobstore
