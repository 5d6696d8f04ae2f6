/*
 * Tests how CContentBuffer picks memory or file storage for its bytes, moves them when memory runs
 * out, and hands over or deletes the stored object. Most tests run it on FakeStore, which keeps
 * the objects in a map, records each creation request and can be told to refuse memory objects or
 * to fill up early. FakeStream holds just an id and a position and reaches the bytes through the
 * store, so a test can inspect the map directly after the buffer has written. The last test
 * repeats the overflow case with the registered object store and reads the result through a second
 * stream. In each case a store must be attached before the buffer accepts data.
 */
#include "common/contentbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

// The same seed gives the same bytes on each run, so a failure can be repeated. The top byte of
// the generator state is used because the low bits of such a generator repeat after short periods.
std::vector<BYTE> Pattern(size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = BYTE(x >> 24);
    }
    return v;
}

// Expects reading to start at the first byte although the callers have just written and never
// rewind. The count is passed in as the room available and comes back as the bytes read; a
// successful read of 0 bytes marks the end.
std::vector<BYTE> ReadBack(CContentBuffer& buf, DWORD piece = 3000) {
    std::vector<BYTE> out, block(piece);
    for (;;) {
        DWORD n = piece;
        EXPECT_EQ(buf.Read(block.data(), &n), S_OK);
        if (n == 0) break;
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
    return out;
}

// --- A store of our own, to steer the failures the buffer must absorb. ---

struct FakeObject {
    // Holds the creation flag, which later decides whether the capacity limit applies to writes.
    DWORD kind;
    std::vector<BYTE> bytes;
};

// Declared early because the stream keeps a pointer to its store while the store creates streams.
// The stream methods that look into the store are therefore defined after both classes.
class [[gnu::visibility("hidden")]] FakeStore;

class [[gnu::visibility("hidden")]] FakeStream
    : public platform::ComObject<FakeStream, IBlobStream, platform::StreamBase> {
public:
    // Must be called before any method that touches the object, since the store pointer is null
    // until then.
    void Bind(FakeStore * store, GUID id);
    HRESULT GetId(GUID * id) override {
        *id = m_id;
        return S_OK;
    }
    HRESULT Delete() override;
    HRESULT GetFileName(BSTR * name) override {
        *name = nullptr;
        return S_OK;
    }
    HRESULT GetStorageType(DWORD * kind) override;
    HRESULT GetSize(DWORD * size) override;
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override;
    // The origin argument is ignored, so each move counts from the start of the object. Positions
    // past the end are accepted, and a read there returns 0 bytes.
    HRESULT Seek(LARGE_INTEGER move, DWORD, ULARGE_INTEGER * pos) override {
        m_pos = size_t(move.QuadPart);
        if (pos) pos->QuadPart = m_pos;
        return S_OK;
    }
    HRESULT Commit(DWORD) override {
        return S_OK;
    }

private:
    // Keeps the store alive for as long as a stream on it exists.
    ComPtr<FakeStore> m_store;
    GUID m_id{};
    // Belongs to this stream alone: two streams opened on one id share the bytes but not the
    // position.
    size_t m_pos = 0;
};

class [[gnu::visibility("hidden")]] FakeStore : public platform::ComObject<FakeStore, IBlobStore> {
public:
    HRESULT CreateObject(DWORD flags, DWORD sizeHint, IBlobStream * *out) override {
        // Recorded before the failure check, so refused attempts are counted too and a test can
        // see the retry.
        creates.push_back({flags, sizeHint});
        if (flags == BLOB_STORAGE_MEMORY && failMemoryCreate) return E_OUTOFMEMORY;
        GUID id{};
        // Counting starts at 1 and numbers are not reused, so an id never equals the empty GUID
        // and a replacement object is recognisable by its new id. Only Data1 varies, which is why
        // it serves as the map key.
        id.Data1 = ++next;
        objects[id.Data1] = FakeObject{flags, {}};
        return Open(id, out);
    }
    HRESULT OpenObject(GUID id, IBlobStream * *out) override {
        if (!objects.count(id.Data1)) return E_FAIL;
        return Open(id, out);
    }
    HRESULT DeleteObject(GUID id) override {
        return objects.erase(id.Data1) ? S_OK : E_FAIL;
    }

    std::map<uint32_t, FakeObject> objects;
    std::vector<std::pair<DWORD, DWORD>> creates;
    bool failMemoryCreate = false;
    // Limit in bytes for each memory object, applied when writing and not when creating; file
    // objects ignore it.
    size_t memoryCapacity = 100;
    uint32_t next = 0;

private:
    // Makes a new stream positioned at 0. The reference obtained from CreateObject passes to the
    // caller, who must release it.
    HRESULT Open(GUID id, IBlobStream * *out) {
        FakeStream* s = nullptr;
        HRESULT hr = FakeStream::CreateObject(&s);
        if (FAILED(hr)) return hr;
        s->Bind(this, id);
        *out = s;
        return S_OK;
    }
};

void FakeStream::Bind(FakeStore* store, GUID id) {
    m_store = ComPtr<FakeStore>(store);
    m_id = id;
}
HRESULT FakeStream::Delete() {
    return m_store->DeleteObject(m_id);
}
HRESULT FakeStream::GetStorageType(DWORD* kind) {
    *kind = m_store->objects.at(m_id.Data1).kind;
    return S_OK;
}
HRESULT FakeStream::GetSize(DWORD* size) {
    *size = DWORD(m_store->objects.at(m_id.Data1).bytes.size());
    return S_OK;
}
HRESULT FakeStream::Read(void* pv, ULONG cb, ULONG* read) {
    auto& b = m_store->objects.at(m_id.Data1).bytes;
    // The position is compared first because the subtraction is unsigned and would wrap to a huge
    // count once the position lies past the end.
    size_t n = m_pos < b.size() ? std::min<size_t>(cb, b.size() - m_pos) : 0;
    if (n) std::memcpy(pv, b.data() + m_pos, n);
    m_pos += n;
    *read = ULONG(n);
    return S_OK;
}
// A memory object takes what still fits and then reports that it is full. With capacity 100,
// position 60 and 70 bytes to write, end is 130 and allowed is 100, so 40 bytes are stored and
// STG_E_MEDIUMFULL is returned. The caller must look at the written count even on failure.
HRESULT FakeStream::Write(const void* pv, ULONG cb, ULONG* written) {
    FakeObject& o = m_store->objects.at(m_id.Data1);
    size_t end = m_pos + cb;
    size_t allowed = end;
    if (o.kind == BLOB_STORAGE_MEMORY && end > m_store->memoryCapacity)
        allowed = std::max(m_pos, m_store->memoryCapacity);
    // The object only grows here, so overwriting its beginning leaves the later bytes in place.
    if (o.bytes.size() < allowed) o.bytes.resize(allowed);
    std::memcpy(o.bytes.data() + m_pos, pv, allowed - m_pos);
    *written = ULONG(allowed - m_pos);
    m_pos = allowed;
    return allowed == end ? S_OK : STG_E_MEDIUMFULL;
}

ComPtr<FakeStore> NewFakeStore() {
    FakeStore* p = nullptr;
    EXPECT_EQ((platform::ComObject<FakeStore, IBlobStore>::CreateObject(&p)), S_OK);
    return ComPtr<FakeStore>(p, false);
}

TEST(ContentBuffer, CallsOutOfOrderAreRefused) {
    CContentBuffer buf;
    BYTE b[4] = {1, 2, 3, 4};
    DWORD n = sizeof b;
    EXPECT_EQ(buf.Write(b, 4), E_UNEXPECTED);
    EXPECT_EQ(buf.Read(b, &n), E_UNEXPECTED);
    EXPECT_EQ(buf.CloseStream(), E_UNEXPECTED);
    // A refused null store leaves the buffer unattached, so the real attach below still succeeds.
    EXPECT_EQ(buf.AttachStore(nullptr), E_UNEXPECTED);
    auto store = NewFakeStore();
    ASSERT_EQ(buf.AttachStore(store.get()), S_OK);
    EXPECT_EQ(buf.AttachStore(store.get()), E_UNEXPECTED);
    // No object yet: a read gives nothing, successfully.
    n = sizeof b;
    EXPECT_EQ(buf.Read(b, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf.Read(nullptr, &n), E_INVALIDARG);
    EXPECT_EQ(buf.Write(nullptr, 3), E_INVALIDARG);
    // The null write above already created the object; the mode is fixed from now on.
    EXPECT_EQ(buf.SetCreationMode(10, true, 100), E_UNEXPECTED);
    EXPECT_EQ(store->objects.size(), 1u);
    EXPECT_EQ(store->objects.begin()->second.bytes.size(), 0u);
}

TEST(ContentBuffer, ZeroLengthWriteCreatesTheObjectAndWritesNothing) {
    auto store = NewFakeStore();
    CContentBuffer buf;
    buf.AttachStore(store.get());
    ASSERT_EQ(buf.Write(nullptr, 0), S_OK);
    EXPECT_NE(buf.GetId(), GUID{});
    ASSERT_EQ(store->objects.size(), 1u);
    EXPECT_TRUE(store->objects.begin()->second.bytes.empty());
}

// Memory is chosen only if it is allowed and the size exceeds neither the limit nor
// BLOB_MEMORY_CAPACITY; both bounds are inclusive, so 100 of 100 stays in memory and 101 goes to a
// file. The size is passed on as a hint for memory objects, while files get 0.
TEST(ContentBuffer, CreationModeFollowsTheMemoryLimit) {
    struct Case {
        DWORD size;
        bool allowMemory;
        DWORD limit;
        DWORD kind;
        DWORD hint;
    } cases[] = {
        {50, true, 100, BLOB_STORAGE_MEMORY, 50},
        {100, true, 100, BLOB_STORAGE_MEMORY, 100},
        {101, true, 100, BLOB_STORAGE_FILE, 0},
        {50, false, 100, BLOB_STORAGE_FILE, 0},
        // Larger than a memory object holds: a file at once, whatever the limit.
        {BLOB_MEMORY_CAPACITY, true, 0x100000, BLOB_STORAGE_MEMORY, BLOB_MEMORY_CAPACITY},
        {BLOB_MEMORY_CAPACITY + 1, true, 0x100000, BLOB_STORAGE_FILE, 0},
    };
    for (const Case& c : cases) {
        auto store = NewFakeStore();
        CContentBuffer buf;
        buf.AttachStore(store.get());
        ASSERT_EQ(buf.SetCreationMode(c.size, c.allowMemory, c.limit), S_OK);
        BYTE b = 7;
        ASSERT_EQ(buf.Write(&b, 1), S_OK);
        ASSERT_EQ(store->creates.size(), 1u);
        EXPECT_EQ(store->creates[0].first, c.kind) << c.size;
        EXPECT_EQ(store->creates[0].second, c.hint) << c.size;
    }
}

TEST(ContentBuffer, FailedMemoryCreationIsRetriedOnceAsAFileOfSizeZero) {
    auto store = NewFakeStore();
    store->failMemoryCreate = true;
    CContentBuffer buf;
    buf.AttachStore(store.get());
    buf.SetCreationMode(40, true, 100);
    auto data = Pattern(40, 1);
    ASSERT_EQ(buf.Write(data.data(), 40), S_OK);
    // The first entry is the refused memory request and the second the file that replaced it. The
    // write itself must succeed without showing the failure.
    ASSERT_EQ(store->creates.size(), 2u);
    EXPECT_EQ(store->creates[1], (std::pair<DWORD, DWORD>{BLOB_STORAGE_FILE, 0}));
    EXPECT_EQ(ReadBack(buf), data);
}

// The second write stops in the middle: 60 bytes are stored, 40 of the next 70 still fit, and 30
// do not. The exact comparison with all 250 bytes shows that the 40 are neither lost nor written
// twice during the move.
TEST(ContentBuffer, FullSharedMemoryMovesTheBytesIntoAFile) {
    auto store = NewFakeStore();
    store->memoryCapacity = 100;
    CContentBuffer buf;
    buf.AttachStore(store.get());
    buf.SetCreationMode(90, true, 1000);
    auto data = Pattern(250, 2);
    ASSERT_EQ(buf.Write(data.data(), 60), S_OK);
    GUID memoryId = buf.GetId();
    ASSERT_EQ(buf.Write(data.data() + 60, 70), S_OK);  // overflows the 100 bytes
    ASSERT_EQ(buf.Write(data.data() + 130, 120), S_OK);
    EXPECT_NE(buf.GetId(), memoryId);
    // Only the file object is left, holding the earlier bytes and then the new ones.
    ASSERT_EQ(store->objects.size(), 1u);
    EXPECT_EQ(store->objects.begin()->second.kind, BLOB_STORAGE_FILE);
    EXPECT_EQ(store->objects.begin()->second.bytes, data);
    // 250 is not a multiple of 64, so this also covers a short last piece of 58 bytes.
    EXPECT_EQ(ReadBack(buf, 64), data);
}

TEST(ContentBuffer, ResetDeletesTheObjectAndDestructionKeepsIt) {
    auto store = NewFakeStore();
    {
        CContentBuffer buf;
        buf.AttachStore(store.get());
        BYTE b[3] = {1, 2, 3};
        buf.Write(b, 3);
        ASSERT_EQ(store->objects.size(), 1u);
        EXPECT_EQ(buf.Reset(), S_OK);
        EXPECT_TRUE(store->objects.empty());
        EXPECT_EQ(buf.GetId(), GUID{});
        EXPECT_EQ(buf.Write(b, 3), E_UNEXPECTED);  // the store went with Reset
    }
    // The id is saved outside the block because the check has to run after the buffer is
    // destroyed. The object must survive so that whoever holds the id can open it.
    GUID kept{};
    {
        CContentBuffer buf;
        buf.AttachStore(store.get());
        BYTE b[3] = {4, 5, 6};
        buf.Write(b, 3);
        kept = buf.GetId();
    }
    ASSERT_EQ(store->objects.size(), 1u);
    EXPECT_EQ(store->objects.begin()->first, kept.Data1);
}

// --- The real object store, loaded through its registration. ---

void RegisterBlobStore() {
    fs::path dir = platform::ToHostPath(u"C:\\Program Files\\TVG");
    fs::create_directories(dir);
    fs::path lib = dir / "libBlobStore.so";
    // A copy left by an earlier run is reused, as copy_file fails if the target exists.
    if (!fs::exists(lib))
        fs::copy_file(fs::path(platform::testing::BinDir()) / "libBlobStore.so", lib);
    HMODULE m = LoadLibraryW(platform::FromHostPath(lib.string()).c_str());
    ASSERT_NE(m, nullptr);
    // The library registers its own classes, after which CoCreateInstance can find it by class id.
    // The function pointer is valid only until FreeLibrary.
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
}

TEST(ContentBufferOnTheObjectStore, AMessageLargerThanAChunkEndsInOneFileObject) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Has to come before CoCreateInstance, which looks the class up in the registration.
    RegisterBlobStore();
    {
        ComPtr<IBlobStore> store;
        ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_ALL, IID_IBlobStore,
                                   store.put_void()),
                  S_OK);
        CContentBuffer buf;
        ASSERT_EQ(buf.AttachStore(store.get()), S_OK);
        // The estimate of 65536 is below the limit of 1048572, so the buffer may begin in memory.
        // The 1572864 bytes that follow, in 24 pieces, are what make a file necessary.
        ASSERT_EQ(buf.SetCreationMode(64 * 1024, true, 0xFFFFC), S_OK);
        // The sender's estimate was small; the body turns out larger than a chunk.
        auto data = Pattern(1536 * 1024, 3);
        for (size_t off = 0; off < data.size(); off += 65536)
            ASSERT_EQ(buf.Write(data.data() + off, 65536), S_OK) << off;
        // The writer's stream is closed before the id is used by a second reader; the buffer keeps
        // the id and can still read the data back below.
        ASSERT_EQ(buf.CloseStream(), S_OK);
        GUID id = buf.GetId();

        // Another reader opens the object by its id alone, as the scanner does.
        ComPtr<IBlobStream> blob;
        ASSERT_EQ(store->OpenObject(id, blob.put()), S_OK);
        DWORD kind = 0;
        ASSERT_EQ(blob->GetStorageType(&kind), S_OK);
        EXPECT_EQ(kind, BLOB_STORAGE_FILE);
        // Releases the second reader before the buffer reads and then deletes the object, and
        // leaves the pointer empty for the final open attempt.
        blob.reset();

        EXPECT_EQ(ReadBack(buf, 8192), data);
        EXPECT_EQ(buf.Reset(), S_OK);
        EXPECT_NE(store->OpenObject(id, blob.put()), S_OK);
    }
    // The inner block has ended by now, so the buffer, store and stream are released while COM is
    // still initialised.
    CoUninitialize();
}

}  // namespace
