// The shared section and its chunk index: layout, taking and freeing chunks, and the
// repairs after a holder of the allocation mutex died or a creator died before
// formatting the section. (A killed process is in blobstore_com_test.cc.)
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/guid.h"
#include "platform/thread.h"
#include "store_fixture.h"
#include "streamstore/blobstore.h"

namespace blobstore {
namespace {

using testing::NewOwner;
using testing::Pattern;
using testing::RawSection;

// Checks the chunk store by calling it and then reading the shared bytes through RawSection, a
// second mapping of the same named section that does not add to the attach count. RawSection only
// opens a section that exists, so it must be built after Init or after a test has mapped the name
// itself. The tests that need a damaged section create it before Init, so that Init meets it as an
// existing one. The section name is fixed, so a mapping left open by one test would be seen by the
// next. Waits are bounded by this limit, which turns a wedged mutex or thread into a failure.
constexpr DWORD kGuardMs = 30000;

// A failed Create is only recorded here and an empty pointer is returned, so a caller that depends
// on the stream has to test it.
platform::ComPtr<IBlobStream> MustCreate(CChunkStore& store, const GUID& id) {
    platform::ComPtr<IBlobStream> s;
    EXPECT_EQ(store.Create(id, s.put()), S_OK);
    return s;
}

// The ASSERT macros return from this helper alone; the calling test carries on after a failed
// write.
void WriteAll(IBlobStream* blob, const std::vector<BYTE>& bytes) {
    platform::ComPtr<IStream> s;
    ASSERT_EQ(platform::ComPtr<IBlobStream>(blob).As(&s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    ASSERT_EQ(n, bytes.size());
}

// Runs `body` on a thread that takes the named mutex `name` and ends without
// releasing it (keeping its handle open, as a dying process does), so the next waiter
// finds the mutex abandoned.
void DieHolding(const char16_t* name, void (*body)()) {
    // Shared with the thread by address: the thread reads the name and body from it and writes the
    // mutex handle back, so that the handle can be closed here after the thread has ended.
    struct Args {
        const char16_t* name;
        void (*body)();
        HANDLE mutex;
    } args{name, body, nullptr};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            a->mutex = CreateMutexW(nullptr, FALSE, a->name);
            // Only a clean acquisition counts. An already abandoned mutex gives a different wait
            // result, so the thread returns 1 and the body is not run.
            if (WaitForSingleObject(a->mutex, kGuardMs) != WAIT_OBJECT_0) return 1;
            a->body();
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    // Starts at a value the thread never returns, so a failed GetExitCodeThread cannot pass for
    // success.
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(t);
    CloseHandle(args.mutex);
}

TEST(ChunkStore, NewSectionIsFormattedAndLaterAttachesAreCounted) {
    auto owner = NewOwner();
    CChunkStore first;
    ASSERT_EQ(first.Init(kSectionSize, owner.get()), S_OK);
    RawSection raw;
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw.U32(0), 19u);  // (20,971,920 - 8) / 1,048,596
    // Still 1 although the raw view is open too: the count is kept by Init, not by the system's
    // handle count.
    EXPECT_EQ(raw.U32(4), 1u);
    for (DWORD i = 0; i < 19; ++i) {
        EXPECT_EQ(raw.headerId(i), GUID_NULL);
        EXPECT_EQ(raw.headerFlags(i), 0u);
        EXPECT_EQ(raw.usedLength(i), 0u);
    }
    CChunkStore second;
    ASSERT_EQ(second.Init(kSectionSize, owner.get()), S_OK);
    EXPECT_EQ(second.index().Count(), 19u);
    EXPECT_EQ(raw.U32(4), 2u);
    EXPECT_EQ(first.index().AttachCount(), 2u);

    CChunkStore bad;
    EXPECT_EQ(bad.Init(0, owner.get()), E_INVALIDARG);
    EXPECT_EQ(bad.Init(kSectionSize, nullptr), E_INVALIDARG);
}

TEST(ChunkStore, NineteenObjectsFitAndAFreedChunkIsTakenAgain) {
    auto owner = NewOwner();
    CChunkStore store;
    ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
    RawSection raw;
    std::vector<GUID> ids;
    std::vector<platform::ComPtr<IBlobStream>> streams;
    // A set drops repeats, so a size of 19 after 19 creations means that no chunk was given out
    // twice.
    std::set<int> chunks;
    for (int i = 0; i < 19; ++i) {
        ids.push_back(platform::NewGuid());
        streams.push_back(MustCreate(store, ids.back()));
        int c = raw.ChunkOf(ids.back());  // the header holds the id bytes and flags 1
        EXPECT_GE(c, 0);
        chunks.insert(c);
    }
    EXPECT_EQ(chunks.size(), 19u);
    EXPECT_EQ(store.index().Balance(), 19);

    platform::ComPtr<IBlobStream> none;
    EXPECT_EQ(store.Create(platform::NewGuid(), none.put()), E_OUTOFMEMORY);
    EXPECT_FALSE(none);
    // The store is still full, so E_INVALIDARG instead of E_OUTOFMEMORY shows that the out pointer
    // is checked first.
    EXPECT_EQ(store.Create(platform::NewGuid(), nullptr), E_INVALIDARG);

    // Looked up before Delete, because the header is cleared afterwards and ChunkOf would give -1.
    int freed = raw.ChunkOf(ids[5]);
    EXPECT_EQ(store.Delete(ids[5]), S_OK);
    EXPECT_EQ(store.Delete(ids[5]), E_FAIL);
    platform::ComPtr<IBlobStream> gone;
    EXPECT_EQ(store.Open(ids[5], gone.put()), E_FAIL);
    EXPECT_EQ(raw.headerFlags(DWORD(freed)), 0u);
    EXPECT_EQ(raw.headerId(DWORD(freed)), GUID_NULL);

    GUID next = platform::NewGuid();
    auto again = MustCreate(store, next);
    // Every other chunk is taken, so the new object can only land in the freed one.
    EXPECT_EQ(raw.ChunkOf(next), freed);
    // One successful Delete and one Create cancel out (19 - 1 + 1); the refused calls in between
    // must not move the balance.
    EXPECT_EQ(store.index().Balance(), 19);
    EXPECT_EQ(store.Delete(platform::NewGuid()), E_FAIL);
}

TEST(ChunkStore, ThreadsTakingAtOnceGetDistinctChunks) {
    auto owner = NewOwner();
    CChunkStore store;
    ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
    struct Worker {
        CChunkStore* store;
        // Each thread fills its own list, and the test reads the lists only after all threads have
        // ended, so no lock is needed.
        std::vector<GUID> taken;
    } workers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        workers[i].store = &store;
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* w = static_cast<Worker*>(p);
                for (;;) {
                    GUID id = platform::NewGuid();
                    IBlobStream* s = nullptr;
                    if (w->store->Create(id, &s) != S_OK) return 0;
                    // Dropping the stream must not free its chunk; otherwise Create would keep
                    // succeeding and this loop would not end.
                    s->Release();
                    w->taken.push_back(id);
                }
            },
            &workers[i], 0, nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, kGuardMs), WAIT_OBJECT_0);
    RawSection raw;
    std::set<int> chunks;
    std::size_t total = 0;
    for (auto& w : workers) {
        total += w.taken.size();
        for (const GUID& id : w.taken) chunks.insert(raw.ChunkOf(id));
    }
    EXPECT_EQ(total, 19u);
    EXPECT_EQ(chunks.size(), 19u);
    // ChunkOf gives -1 for an id without a header, and 18 real chunks plus one -1 would also make
    // a set of 19.
    EXPECT_EQ(chunks.count(-1), 0u);
    for (HANDLE t : threads) CloseHandle(t);
}

TEST(ChunkStore, FreeingClearsEveryByteTheObjectTouched) {
    auto owner = NewOwner();
    CChunkStore store;
    ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
    RawSection raw;
    GUID id = platform::NewGuid();
    auto blob = MustCreate(store, id);
    int c = raw.ChunkOf(id);
    ASSERT_GE(c, 0);
    WriteAll(blob.get(), Pattern(70000, 1));
    // Cut the used length: the bytes beyond it were written once and must go too.
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    EXPECT_EQ(s->SetSize(ULARGE_INTEGER{.QuadPart = 10}), S_OK);
    EXPECT_EQ(raw.usedLength(DWORD(c)), 10u);
    ASSERT_EQ(store.Delete(id), S_OK);
    EXPECT_TRUE(raw.AreaIsZero(DWORD(c)));
    // The stream over the freed chunk no longer reaches it.
    BYTE buf[16];
    // Nonzero at the start, so the zero below proves that the failed Read set it.
    ULONG n = 7;
    EXPECT_EQ(s->Read(buf, sizeof buf, &n), E_FAIL);
    EXPECT_EQ(n, 0u);
}

TEST(ChunkStore, AbandonedAllocationMutexIsTakenOverAndRepaired) {
    auto owner = NewOwner();
    CChunkStore store;
    ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
    GUID kept = platform::NewGuid();
    auto keptBlob = MustCreate(store, kept);
    WriteAll(keptBlob.get(), Pattern(300, 2));
    // The damage below is aimed at chunks 1 and 2, so the whole object has to sit in chunk 0.
    ASSERT_EQ(RawSection().ChunkOf(kept), 0);

    // The holder dies half-way through two header changes: chunk 1 marked in use
    // without an id, chunk 2 freed but still holding bytes.
    DieHolding(kAllocMutexName, [] {
        RawSection raw;
        // 8 + 20 + 16 = 44 is the flags field of header 1; its id stays all zero.
        raw.PutU32(8 + 20 * 1 + 16, 1);
        GUID junk = platform::NewGuid();
        std::memcpy(raw.header(2), &junk, 16);
        // The area starts with the four-byte used length, so the five data bytes go in at offset
        // 4.
        raw.PutU32(RawSection::AreaOffset(2), 5);
        std::memset(raw.area(2) + 4, 0xAB, 5);
    });

    // The next taker is not wedged, and both chunks are clean again: all eighteen
    // other chunks can be taken and hold nothing.
    RawSection raw;
    std::vector<platform::ComPtr<IBlobStream>> taken;
    for (int i = 0; i < 18; ++i) {
        GUID id = platform::NewGuid();
        taken.push_back(MustCreate(store, id));
        ASSERT_TRUE(taken.back()) << i;
        int c = raw.ChunkOf(id);
        ASSERT_GT(c, 0);
        EXPECT_TRUE(raw.AreaIsZero(DWORD(c))) << c;
    }
    platform::ComPtr<IBlobStream> none;
    EXPECT_EQ(store.Create(platform::NewGuid(), none.put()), E_OUTOFMEMORY);
    // The object that was whole is untouched.
    platform::ComPtr<IBlobStream> reopened;
    ASSERT_EQ(store.Open(kept, reopened.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(reopened.As(&s), S_OK);
    // Larger than the 300 bytes written, so a read that ran past the used length would show up in
    // n.
    std::vector<BYTE> back(400);
    ULONG n = 0;
    ASSERT_EQ(s->Read(back.data(), 400, &n), S_OK);
    back.resize(n);
    EXPECT_EQ(back, Pattern(300, 2));
}

TEST(ChunkStore, SectionLeftUnformattedByADeadCreatorIsFormattedByTheNext) {
    // The creator made the section, scribbled into it and died before writing the
    // chunk count (which formatting writes last).
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kSectionSize, kSectionName);
    ASSERT_NE(mapping, nullptr);
    BYTE* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Starts at 8 to leave the chunk count at zero, as in any new section. It covers the 380
    // header bytes and the first 4,096 bytes of area 0, which is why only that area is checked for
    // zeros.
    std::memset(view + 8, 0x5A, 20 * 19 + 4096);

    auto owner = NewOwner();
    CChunkStore store;
    ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
    RawSection raw;
    EXPECT_EQ(raw.U32(0), 19u);
    EXPECT_EQ(raw.U32(4), 1u);
    for (DWORD i = 0; i < 19; ++i) EXPECT_EQ(raw.headerFlags(i), 0u);
    EXPECT_TRUE(raw.AreaIsZero(0));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

TEST(ChunkStore, HeaderClaimingMoreChunksThanFitIsRefused) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kSectionSize, kSectionName);
    ASSERT_NE(mapping, nullptr);
    BYTE* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // Twenty chunks would need 8 + 20 * 1,048,596 = 20,971,928 bytes, eight more than the section
    // has.
    std::uint32_t count = 20;
    std::memcpy(view, &count, 4);
    auto owner = NewOwner();
    CChunkStore store;
    EXPECT_EQ(store.Init(kSectionSize, owner.get()), E_FAIL);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
}

TEST(ChunkStore, SectionGoesWithTheLastStore) {
    auto owner = NewOwner();
    {
        CChunkStore store;
        ASSERT_EQ(store.Init(kSectionSize, owner.get()), S_OK);
        // Declared after the store, so the stream is released first and the store's destructor
        // runs last in this block.
        auto blob = MustCreate(store, platform::NewGuid());
    }
    // A named section disappears with its last handle and view, so a failed open shows that none
    // was left behind.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, kSectionName), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace blobstore
