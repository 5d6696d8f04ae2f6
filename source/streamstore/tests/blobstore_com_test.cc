// The BlobStore class as its callers meet it: registered from its library, created
// through the component runtime, and shared by real processes. The second process is
// this test program run again with a filter that selects BlobChild.Main and an
// environment variable that says which part to play.
//
// The library is copied into the test's machine root and registered from there, so
// its store folder (beside the library) is private to the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/filemap.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "streamstore/chunkindex.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

constexpr DWORD kGuardMs = 60000;
constexpr DWORD kCapacity = 0xFFFFC;
constexpr DWORD kMiB = 1024 * 1024;
const char16_t* kGo = u"tvg-blob-test-go";
const char16_t* kRelease = u"tvg-blob-test-release";
const char16_t* kHeld = u"tvg-blob-test-held";

std::vector<BYTE> Pattern(std::size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = BYTE(x >> 24);
    }
    return v;
}

// Copies the library below the machine root and registers it from there.
void InstallLibrary() {
    fs::path dir = platform::ToHostPath(u"C:\\Program Files\\TVG");
    fs::create_directories(dir);
    fs::path lib = dir / "libBlobStore.so";
    // Once per process: the copy may be loaded, and must not be rewritten under it.
    if (!fs::exists(lib))
        fs::copy_file(fs::path(platform::testing::BinDir()) / "libBlobStore.so", lib);
    HMODULE m = LoadLibraryW(platform::FromHostPath(lib.string()).c_str());
    ASSERT_NE(m, nullptr) << GetLastError();
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
}

ComPtr<IBlobStore> NewStore() {
    ComPtr<IBlobStore> store;
    EXPECT_EQ(
        CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_ALL, IID_IBlobStore, store.put_void()),
        S_OK);
    return store;
}

void WriteAll(IBlobStream* blob, const std::vector<BYTE>& bytes) {
    ComPtr<IStream> s;
    ASSERT_EQ(ComPtr<IBlobStream>(blob).As(&s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    ASSERT_EQ(n, bytes.size());
}

std::vector<BYTE> ReadAll(IBlobStream* blob) {
    ComPtr<IStream> s;
    EXPECT_EQ(ComPtr<IBlobStream>(blob).As(&s), S_OK);
    std::vector<BYTE> out;
    BYTE buf[8192];  // the piece size the mail plug-ins read in
    for (;;) {
        ULONG n = 0;
        if (s->Read(buf, sizeof buf, &n) != S_OK || n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

GUID IdOf(IBlobStream* blob) {
    GUID id{};
    EXPECT_EQ(blob->GetId(&id), S_OK);
    return id;
}

DWORD KindOf(IBlobStream* blob) {
    DWORD kind = 0;
    EXPECT_EQ(blob->GetStorageType(&kind), S_OK);
    return kind;
}

HANDLE StartChild(const std::string& mode,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  DWORD* pid = nullptr) {
    platform::SpawnOptions opt;
    opt.environment = {{"TVG_BLOB_CHILD", mode}, {"TVG_BLOB_ROOT", platform::testing::TestRoot()}};
    opt.environment.insert(opt.environment.end(), env.begin(), env.end());
    DWORD ignored = 0;
    return platform::SpawnProcess(platform::testing::BinDir() + "/blobstore_com_tests",
                                  {"--gtest_filter=BlobChild.Main"}, pid ? pid : &ignored, opt);
}

DWORD FinishChild(HANDLE child) {
    EXPECT_EQ(WaitForSingleObject(child, kGuardMs), WAIT_OBJECT_0);
    DWORD code = 1234;
    GetExitCodeProcess(child, &code);
    CloseHandle(child);
    return code;
}

class BlobStoreCom : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        InstallLibrary();
    }
    void TearDown() override { CoUninitialize(); }
};

// The child's part. Skipped in a normal run.
TEST(BlobChild, Main) {
    const char* mode = std::getenv("TVG_BLOB_CHILD");
    if (!mode) GTEST_SKIP() << "only run as a child";
    // Share the parent's machine root: its registry, section and store folder.
    setenv("TVG_ROOT", std::getenv("TVG_BLOB_ROOT"), 1);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::string m = mode;
    {
        ComPtr<IBlobStore> store = NewStore();
        ASSERT_TRUE(store);
        if (m == "read") {
            // Reads the two objects the parent wrote, then deletes the memory one.
            auto memId = platform::ParseGuid(platform::ToUtf16(std::getenv("TVG_BLOB_MEM")));
            auto fileId = platform::ParseGuid(platform::ToUtf16(std::getenv("TVG_BLOB_FILE")));
            ASSERT_TRUE(memId && fileId);
            ComPtr<IBlobStream> mem, file;
            ASSERT_EQ(store->OpenObject(*memId, mem.put()), S_OK);
            EXPECT_EQ(KindOf(mem.get()), BLOB_STORAGE_MEMORY);
            EXPECT_EQ(ReadAll(mem.get()), Pattern(kCapacity, 21));
            ASSERT_EQ(store->OpenObject(*fileId, file.put()), S_OK);
            EXPECT_EQ(KindOf(file.get()), BLOB_STORAGE_FILE);
            EXPECT_EQ(ReadAll(file.get()), Pattern(kMiB, 22));
            EXPECT_EQ(store->DeleteObject(*memId), S_OK);
        } else if (m == "fill") {
            // Takes chunks against a sibling until none is left; reports how many.
            HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, kGo);
            HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, kRelease);
            ASSERT_TRUE(go && release);
            ASSERT_EQ(WaitForSingleObject(go, kGuardMs), WAIT_OBJECT_0);
            std::vector<ComPtr<IBlobStream>> mine;
            HRESULT hr;
            for (;;) {
                ComPtr<IBlobStream> b;
                hr = store->CreateObject(BLOB_STORAGE_MEMORY, 0, b.put());
                if (FAILED(hr)) break;
                WriteAll(b.get(), Pattern(1000, unsigned(mine.size())));
                mine.push_back(b);
            }
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            std::ofstream(std::string(std::getenv("TVG_BLOB_ROOT")) + "/fill-" +
                          std::getenv("TVG_BLOB_INDEX"))
                << mine.size();
            HANDLE filled = CreateEventW(nullptr, TRUE, FALSE,
                                         platform::ToUtf16(std::string("tvg-blob-test-filled-") +
                                                           std::getenv("TVG_BLOB_INDEX"))
                                             .c_str());
            SetEvent(filled);
            ASSERT_EQ(WaitForSingleObject(release, kGuardMs), WAIT_OBJECT_0);
            for (auto& b : mine) EXPECT_EQ(b->Delete(), S_OK);
            CloseHandle(filled);
            CloseHandle(go);
            CloseHandle(release);
        } else if (m == "hold") {
            // Owns five chunks, then dies (killed by the parent) holding the
            // allocation mutex.
            std::vector<ComPtr<IBlobStream>> mine;
            for (int i = 0; i < 5; ++i) {
                ComPtr<IBlobStream> b;
                ASSERT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, b.put()), S_OK);
                WriteAll(b.get(), Pattern(4096, 30 + i));
                mine.push_back(b);
            }
            HANDLE mutex = CreateMutexW(nullptr, FALSE, blobstore::kAllocMutexName);
            ASSERT_EQ(WaitForSingleObject(mutex, kGuardMs), WAIT_OBJECT_0);
            // Dies half-way through two header changes: chunk 5 marked in use without
            // an id, chunk 6 freed but still holding bytes.
            HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, blobstore::kSectionName);
            auto* view = static_cast<BYTE*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
            ASSERT_NE(view, nullptr);
            std::uint32_t one = 1, five = 5;
            std::memcpy(view + 8 + 20 * 5 + 16, &one, 4);
            GUID junk = platform::NewGuid();
            std::memcpy(view + 8 + 20 * 6, &junk, 16);
            BYTE* area6 = view + 8 + 20 * 19 + 6 * 0x100000;
            std::memcpy(area6, &five, 4);
            std::memset(area6 + 4, 0xAB, 5);
            HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHeld);
            SetEvent(held);
            Sleep(INFINITE);
        }
    }
    CoUninitialize();
}

TEST_F(BlobStoreCom, RegisteredByItsScriptAndCreatedByIdOrProgId) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"BlobStore2.BlobStore", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_BlobStore);
    ASSERT_EQ(CLSIDFromProgID(u"BlobStore2.BlobStore.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_BlobStore);
    ComPtr<IBlobStore> store = NewStore();
    ASSERT_TRUE(store);
    {
        ComPtr<IUnknown> unk;
        EXPECT_EQ(store.As(&unk), S_OK);
    }

    // File objects live in the store folder beside the library, private to this user.
    ComPtr<IBlobStream> file;
    ASSERT_EQ(store->CreateObject(BLOB_STORAGE_FILE, 0, file.put()), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(file->GetFileName(&name), S_OK);
    EXPECT_EQ(std::u16string(name),
              u"C:\\Program Files\\TVG\\store\\" + platform::GuidToPlainLower(IdOf(file.get())));
    SysFreeString(name);
    auto perms = fs::status(platform::ToHostPath(u"C:\\Program Files\\TVG\\store")).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(file->Delete(), S_OK);

    // The section lives exactly as long as some store holds it.
    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, blobstore::kSectionName);
    ASSERT_NE(section, nullptr);
    CloseHandle(section);
    file.reset();
    store.reset();
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, blobstore::kSectionName), nullptr);
}

// An object that aggregates a BlobStore: it answers IBlobStore through the inner one.
class Outer final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override {
        long left = --refs;
        if (left == 0) {
            if (inner) inner->Release();
            delete this;
        }
        return ULONG(left);
    }
    IUnknown* inner = nullptr;
    long refs = 1;
};

TEST_F(BlobStoreCom, AggregatedStoreAnswersForItsOuterObject) {
    auto* outer = new Outer;
    ComPtr<IBlobStore> refused;
    EXPECT_EQ(CoCreateInstance(CLSID_BlobStore, outer, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                               refused.put_void()),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer->inner)),
              S_OK);
    ComPtr<IBlobStore> store;
    ASSERT_EQ(outer->QueryInterface(IID_IBlobStore, store.put_void()), S_OK);
    EXPECT_EQ(outer->refs, 2);  // the interface counts on the outer object
    ComPtr<IUnknown> identity;
    ASSERT_EQ(store->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), static_cast<IUnknown*>(outer));
    identity.reset();
    ComPtr<IBlobStream> blob;
    ASSERT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, blob.put()), S_OK);
    WriteAll(blob.get(), Pattern(100, 40));
    GUID id = IdOf(blob.get());
    store.reset();
    outer->Release();  // the outer object and the inner store go; the stream holds on
    EXPECT_EQ(ReadAll(blob.get()).size(), 0u);  // positioned at the end after writing
    EXPECT_EQ(blob->Delete(), S_OK);
    ComPtr<IBlobStore> plain = NewStore();
    ComPtr<IBlobStream> gone;
    EXPECT_EQ(plain->OpenObject(id, gone.put()), E_FAIL);
}

TEST_F(BlobStoreCom, CreateObjectChoosesTheStorage) {
    ComPtr<IBlobStore> store = NewStore();
    ASSERT_TRUE(store);
    struct Case {
        DWORD flags, hint;
        HRESULT result;
        DWORD kind;
    } cases[] = {
        {0, 873809, S_OK, BLOB_STORAGE_MEMORY}, {0, 873810, S_OK, BLOB_STORAGE_FILE},
        {0, 1, S_OK, BLOB_STORAGE_MEMORY},      {0, 0, E_INVALIDARG, 0},
        {3, 0, S_OK, BLOB_STORAGE_MEMORY},      {1, 50 * kMiB, S_OK, BLOB_STORAGE_MEMORY},
        {2, 5, S_OK, BLOB_STORAGE_FILE},        {4, 100, E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        ComPtr<IBlobStream> blob;
        EXPECT_EQ(store->CreateObject(c.flags, c.hint, blob.put()), c.result)
            << c.flags << "/" << c.hint;
        if (c.result != S_OK) continue;
        EXPECT_EQ(KindOf(blob.get()), c.kind) << c.flags << "/" << c.hint;
        EXPECT_NE(IdOf(blob.get()), GUID_NULL);
        EXPECT_EQ(store->DeleteObject(IdOf(blob.get())), S_OK);
    }
    EXPECT_EQ(store->CreateObject(1, 0, nullptr), E_INVALIDARG);
    // Ids that are neither in memory nor on disk.
    ComPtr<IBlobStream> none;
    EXPECT_EQ(store->OpenObject(platform::NewGuid(), none.put()), E_FAIL);
    EXPECT_EQ(store->DeleteObject(platform::NewGuid()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(BlobStoreCom, TwoProcessesPassObjectsById) {
    ComPtr<IBlobStore> store = NewStore();
    ASSERT_TRUE(store);
    // The fullest memory object, and a 1 MiB body, which is past the memory threshold.
    ComPtr<IBlobStream> mem, file;
    ASSERT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, mem.put()), S_OK);
    WriteAll(mem.get(), Pattern(kCapacity, 21));
    ASSERT_EQ(store->CreateObject(0, kMiB, file.put()), S_OK);
    ASSERT_EQ(KindOf(file.get()), BLOB_STORAGE_FILE);
    WriteAll(file.get(), Pattern(kMiB, 22));
    GUID memId = IdOf(mem.get()), fileId = IdOf(file.get());
    mem.reset();
    file.reset();

    HANDLE child = StartChild(
        "read", {{"TVG_BLOB_MEM", platform::ToUtf8(platform::GuidToPlainLower(memId))},
                 {"TVG_BLOB_FILE", platform::ToUtf8(platform::GuidToBracedUpper(fileId))}});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(FinishChild(child), 0u);

    // The child deleted the memory object; the file object is still here.
    EXPECT_EQ(store->OpenObject(memId, mem.put()), E_FAIL);
    ASSERT_EQ(store->OpenObject(fileId, file.put()), S_OK);
    EXPECT_EQ(ReadAll(file.get()), Pattern(kMiB, 22));
    EXPECT_EQ(store->DeleteObject(fileId), S_OK);
}

TEST_F(BlobStoreCom, ProcessesFillingAtOnceShareTheNineteenChunks) {
    ComPtr<IBlobStore> store = NewStore();
    ASSERT_TRUE(store);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kGo);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kRelease);
    HANDLE filled[2] = {CreateEventW(nullptr, TRUE, FALSE, u"tvg-blob-test-filled-0"),
                        CreateEventW(nullptr, TRUE, FALSE, u"tvg-blob-test-filled-1")};
    HANDLE children[2] = {StartChild("fill", {{"TVG_BLOB_INDEX", "0"}}),
                          StartChild("fill", {{"TVG_BLOB_INDEX", "1"}})};
    ASSERT_TRUE(children[0] && children[1]);
    SetEvent(go);
    ASSERT_EQ(WaitForMultipleObjects(2, filled, TRUE, kGuardMs), WAIT_OBJECT_0);

    // With every chunk taken, the next memory object is refused, not put in a file.
    ComPtr<IBlobStream> twentieth;
    EXPECT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, twentieth.put()), E_OUTOFMEMORY);
    EXPECT_FALSE(twentieth);
    int total = 0;
    for (int i = 0; i < 2; ++i) {
        int n = -1;
        std::ifstream(platform::testing::TestRoot() + "/fill-" + std::to_string(i)) >> n;
        EXPECT_GE(n, 0);
        total += n;
    }
    EXPECT_EQ(total, 19);

    SetEvent(release);
    EXPECT_EQ(FinishChild(children[0]), 0u);
    EXPECT_EQ(FinishChild(children[1]), 0u);
    // Their deletions gave the chunks back.
    ASSERT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, twentieth.put()), S_OK);
    for (HANDLE h : {go, release, filled[0], filled[1]}) CloseHandle(h);
}

TEST_F(BlobStoreCom, ProcessKilledHoldingTheMutexNeitherWedgesTheStoreNorKeepsItsChunks) {
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, kHeld);
    ComPtr<IBlobStore> store = NewStore();
    ASSERT_TRUE(store);
    HANDLE child = StartChild("hold", {});
    ASSERT_NE(child, nullptr);
    HANDLE set[2] = {held, child};
    ASSERT_EQ(WaitForMultipleObjects(2, set, FALSE, kGuardMs), WAIT_OBJECT_0);
    ASSERT_TRUE(TerminateProcess(child, 9));
    ASSERT_EQ(WaitForSingleObject(child, kGuardMs), WAIT_OBJECT_0);
    CloseHandle(child);

    // All nineteen chunks can be had again: the two it left half-changed, and its own
    // five; none of them shows its bytes.
    std::vector<ComPtr<IBlobStream>> mine;
    for (int i = 0; i < 19; ++i) {
        ComPtr<IBlobStream> b;
        ASSERT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, b.put()), S_OK) << i;
        DWORD size = 99;
        EXPECT_EQ(b->GetSize(&size), S_OK);
        EXPECT_EQ(size, 0u);
        ComPtr<IStream> s;
        ASSERT_EQ(b.As(&s), S_OK);
        ASSERT_EQ(s->SetSize(ULARGE_INTEGER{.QuadPart = 4096}), S_OK);
        EXPECT_EQ(ReadAll(b.get()), std::vector<BYTE>(4096, 0)) << i;
        mine.push_back(b);
    }
    ComPtr<IBlobStream> twentieth;
    EXPECT_EQ(store->CreateObject(BLOB_STORAGE_MEMORY, 0, twentieth.put()), E_OUTOFMEMORY);
    // A new store in this process attaches without waiting on the dead holder.
    ComPtr<IBlobStore> another = NewStore();
    EXPECT_TRUE(another);
    CloseHandle(held);
}

}  // namespace
