// The memory half of the object store: the named shared section of fixed-size chunks,
// the two named mutexes that guard it, and the per-process index of its chunks.
//
// Section layout (32-bit little-endian values, shared with every process):
//   0              chunk count N
//   4              attach count (1 at creation, +1 for every later attach)
//   8              N chunk headers of 20 bytes: object id (16), flags (4; bit 0 = in use)
//   8 + 20N        N data areas of 0x100000 bytes: used length (4), then the bytes
// Past the last data area the section has room the layout does not use; the store
// keeps there, aligned to 8, a 16-byte record per chunk: the 64-bit owner tag of the
// process that took the chunk (so that the chunks of a process that died can be
// reclaimed) and the highest data offset ever written (so that freeing zeroes every
// byte the object touched, whatever its used length says).
//
// Invariants kept by every writer: the bytes of a data area past its used length are
// zero, and a free chunk's data area is all zero, so no object's bytes ever show up in
// another object. Chunk headers change only under the allocation mutex; an abandoned
// mutex (its holder died) is taken over and the headers it may have left half-written
// are repaired.
//
// Thread-safety: CChunkIndex may be used from any thread once Build has succeeded;
// scans read the headers with atomic loads, every header change holds the allocation
// mutex. CSharedSection and CNamedMutex are plain owners, not shared between threads
// while they change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "streamstore/iblobstore.h"

namespace blobstore {

inline constexpr DWORD kSectionSize = 0x1400190;
inline constexpr DWORD kChunkHeaderBytes = 20;
inline constexpr DWORD kChunkAreaBytes = 0x100000;
inline constexpr DWORD kChunkStride = kChunkHeaderBytes + kChunkAreaBytes;  // 1,048,596
// Data bytes one chunk can hold (the area less its used-length word).
inline constexpr DWORD kChunkCapacity = kChunkAreaBytes - 4;  // 0xFFFFC
static_assert(kChunkCapacity == BLOB_MEMORY_CAPACITY);

inline constexpr const char16_t* kSectionName =
    u"Quorvanta_TVG_for_Exchange_730DDB4D-D850-46d1-B8BC-08CF87D1F100";
inline constexpr const char16_t* kInitMutexName =
    u"Quorvanta_TVG_for_Exchange_EDF91F14-CFEB-4494-885F-F8E5FAFE49B1";
inline constexpr const char16_t* kAllocMutexName =
    u"Quorvanta_TVG_for_Exchange_5440CEC7-1871-4408-B01F-C13E0EF12920";

// Number of chunks a section of `size` bytes holds.
constexpr DWORD ChunkCountFor(std::uint64_t size) {
    return size < 8 ? 0 : DWORD((size - 8) / kChunkStride);
}

// One chunk header in the section. Fields are accessed through atomic_ref only.
struct ChunkHeader {
    std::uint32_t id[4];
    std::uint32_t flags;
};
static_assert(sizeof(ChunkHeader) == kChunkHeaderBytes);

// Header field access with the ordering the protocol needs: the id is written before
// the in-use bit is published, and read after it is seen.
bool ChunkInUse(const ChunkHeader* h);
bool ChunkHasId(const ChunkHeader* h, const GUID& id);  // in use and holding `id`
GUID ChunkId(const ChunkHeader* h);

// A chunk's used length, clamped to what the area can hold: the word lives in memory
// that any process may write.
DWORD ChunkUsedLength(const BYTE* area);
void SetChunkUsedLength(BYTE* area, DWORD length);
inline BYTE* ChunkData(BYTE* area) {
    return area + 4;
}

// A named mutex, opened or created not owned.
class CNamedMutex {
public:
    enum class Lock { kAcquired, kAbandoned, kFailed };

    CNamedMutex() = default;
    ~CNamedMutex();
    CNamedMutex(const CNamedMutex&) = delete;
    CNamedMutex& operator=(const CNamedMutex&) = delete;

    bool Create(const char16_t* name);
    // Waits without time-out. kAbandoned: the previous holder died while holding it;
    // the caller owns the mutex now and must repair what it guards.
    Lock Wait();
    void Release();
    void Close();
    HANDLE handle() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
    std::u16string m_name;
};

// The mapping and its one read-write view.
class CSharedSection {
public:
    CSharedSection() = default;
    ~CSharedSection();
    CSharedSection(const CSharedSection&) = delete;
    CSharedSection& operator=(const CSharedSection&) = delete;

    // Creates or opens the section and maps `size` bytes of it. A section that exists
    // but is smaller than `size` cannot be mapped and fails.
    bool Open(const char16_t* name, DWORD size);
    void Close();
    BYTE* view() const { return m_view; }
    DWORD size() const { return m_size; }
    bool existed() const { return m_existed; }

private:
    HANDLE m_mapping = nullptr;
    BYTE* m_view = nullptr;
    bool m_existed = false;
    DWORD m_size = 0;
};

// This process's owner tag: a random 64-bit value, alive exactly while this process
// is (it names a small shared section the process holds open until it ends).
std::uint64_t ProcessOwnerTag();
// False only when the process that owns `tag` is known to have ended.
bool OwnerTagAlive(std::uint64_t tag);

struct ChunkRef {
    ChunkHeader* header = nullptr;
    BYTE* area = nullptr;
    // The chunk's high-water mark of written data offsets; null when the section has
    // no room for it.
    std::uint32_t* written = nullptr;
};
// Raises the chunk's high-water mark to `end` (a data offset just written up to).
void NoteWritten(const ChunkRef& chunk, DWORD end);

class CChunkIndex {
public:
    CChunkIndex() = default;
    CChunkIndex(const CChunkIndex&) = delete;
    CChunkIndex& operator=(const CChunkIndex&) = delete;

    // Runs under the initialisation mutex. Formats a new section (or one whose creator
    // died before it was formatted), or joins an existing one and counts the attach.
    bool Build(BYTE* view, DWORD viewSize, bool existed);
    void Close();

    // Takes a free chunk for `id`. When none is free, the chunks of processes that
    // have ended are reclaimed first. False when no chunk can be had.
    bool Take(const GUID& id, ChunkRef* out);
    bool Find(const GUID& id, ChunkRef* out) const;
    // Frees the chunk holding `id`, zeroing its bytes. False when no chunk in use
    // holds it or the allocation mutex cannot be had.
    bool Free(const GUID& id);

    DWORD Count() const { return m_count; }
    DWORD AttachCount() const;
    // Chunks taken minus chunks freed by this process (informational).
    long Balance() const { return m_balance.load(std::memory_order_relaxed); }
    // Owner tag of chunk `i` (0 when the section has no room for the tags).
    std::uint64_t OwnerOf(DWORD i) const;

private:
    bool Lock();  // the allocation mutex, repairing after an abandoned one
    void Repair();
    DWORD ReclaimDeadOwners();
    void ClearChunk(DWORD i);
    int FirstFree() const;

    BYTE* m_view = nullptr;
    DWORD m_count = 0;
    std::vector<ChunkHeader*> m_headers;
    std::vector<BYTE*> m_areas;
    struct ChunkExtra {
        std::uint64_t owner;
        std::uint32_t written;  // highest data offset written since the chunk was taken
        std::uint32_t reserved;
    };
    ChunkExtra* Extra(DWORD i) const { return m_extras ? m_extras + i : nullptr; }
    int IndexOf(const GUID& id) const;

    ChunkExtra* m_extras = nullptr;  // null when the section has no room for them
    CNamedMutex m_allocMutex;
    std::atomic<long> m_balance{0};
};

}  // namespace blobstore
