// ZimssAdapter over libclamav, through its plain exports as the engine host calls
// them: detections by name, clean objects, mail attachments, protected archives,
// limits that must never read as clean, and reloading the bases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "enginehost/engineapi.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "testing/temp_root.h"
#include "platform/text.h"
#include "streamstore/iblobstore.h"
#include "tests/testsamples.h"

namespace {

using namespace zimss_test;

class BasesSubset : public platform::ComObject<BasesSubset, IAvEngineSubset> {
public:
    std::u16string folder;
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT getBasesFolder(BSTR* out) override {
        *out = SysAllocString(folder.c_str());
        return S_OK;
    }
};

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(program, args, &pid);
    if (!h) return -1;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

// An object-store stream as the engine host hands it over: bytes in place (a chunk)
// or a descriptor (a file). Reading it as a stream fails, so a check that answers
// read the object in place.
class InPlaceObject : public platform::ComObject<InPlaceObject, IStream, IBlobInPlace> {
public:
    std::string bytes;      // memory object when fd < 0
    int fd = -1;            // file object
    bool freed = false;     // StillHolds answers S_FALSE
    bool gone = false;      // freed before the check: GetBytes fails
    HRESULT Read(void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_FAIL; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }
    HRESULT GetBytes(const BYTE** data, DWORD* size) override {
        if (fd >= 0) return E_NOTIMPL;
        if (gone) return E_FAIL;
        *data = reinterpret_cast<const BYTE*>(bytes.data());
        *size = DWORD(bytes.size());
        return S_OK;
    }
    HRESULT GetDescriptor(int* out, ULONGLONG* size) override {
        if (fd < 0) return E_NOTIMPL;
        *out = fd;
        *size = ULONGLONG(lseek(fd, 0, SEEK_END));
        return S_OK;
    }
    HRESULT StillHolds() override { return freed ? S_FALSE : S_OK; }
};

struct Engine {
    HMODULE lib = nullptr;
    engineapi::InitFn init;
    engineapi::GetSubsetsFn getSubsets;
    engineapi::SetSubsetFn setSubset;
    engineapi::ShutdownFn shutdown;
    engineapi::ReloadBasesFn reloadBases;
    engineapi::ProcessMemFn processMem;
    engineapi::ProcessStreamFn processStream;
    engineapi::CheckFileWFn checkFileW;
};

class ZimssTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bin = platform::testing::BinDir();
        bases_ = platform::testing::TestRoot() + "/bases";
        ASSERT_EQ(0, RunProgram(bin + "/zimss_mkbases", {bases_}));
        e_.lib = LoadLibraryW(platform::FromHostPath(bin + "/libZimssAdapter.so").c_str());
        ASSERT_NE(nullptr, e_.lib);
        auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(e_.lib, name));
            ASSERT_NE(nullptr, reinterpret_cast<void*>(fn)) << name;
        };
        bind(e_.init, "init");
        bind(e_.getSubsets, "getSubsets");
        bind(e_.setSubset, "setSubset");
        bind(e_.shutdown, "shutdown");
        bind(e_.reloadBases, "reloadBases");
        bind(e_.processMem, "processMem");
        bind(e_.processStream, "processStream");
        bind(e_.checkFileW, "checkFileW");
        ASSERT_EQ(S_OK, BasesSubset::CreateObject(subset_.put()));
        subset_->folder = platform::FromHostPath(bases_);
        ASSERT_EQ(0, e_.setSubset(kAvEngineSubsetId, subset_.get()));
        ASSERT_EQ(0, e_.init());
    }
    void TearDown() override {
        // The library stays loaded: libclamav keeps process-wide state from its
        // initialisation that an unload would orphan.
        if (e_.lib) e_.shutdown();
    }

    struct Answer {
        int rc;
        DWORD status;
        std::string name;
        DWORD context;
    };
    Answer Scan(const std::string& bytes, DWORD context = 77) {
        ScanResultT* r = nullptr;
        Answer a{};
        a.rc = e_.processMem(DWORD(bytes.size()), bytes.data(), 0, 0, context, 0xFFFFFFFF, &r);
        if (r) {
            a.status = r->dwStatus;
            a.context = r->dwContext;
            if (r->bsObjectName) a.name = platform::ToUtf8(r->bsObjectName);
            SysFreeString(r->bsObjectName);
            CoTaskMemFree(r);
        }
        return a;
    }

    Answer ScanStream(IStream* stream) {
        ScanResultT* r = nullptr;
        Answer a{};
        a.rc = e_.processStream(stream, 78, 0xFFFFFFFF, &r);
        if (r) {
            a.status = r->dwStatus;
            a.context = r->dwContext;
            if (r->bsObjectName) a.name = platform::ToUtf8(r->bsObjectName);
            SysFreeString(r->bsObjectName);
            CoTaskMemFree(r);
        } else {
            a.context = 0xFFFFFFFF;  // no record
        }
        return a;
    }

    std::string bases_;
    Engine e_;
    platform::ComPtr<BasesSubset> subset_;
};

TEST_F(ZimssTest, MapsObjectsToStatuses) {
    struct Case {
        const char* what;
        std::string bytes;
        DWORD status;
        std::string name;
    } cases[] = {
        {"eicar", Eicar(), sresultAvInfected, "EICAR-Test-File"},
        {"eicar with line end", Eicar() + "\r\n", sresultAvInfected, "EICAR-Test-File"},
        {"plain text", "Hello, this is an ordinary note.\n", sresultAvClean, ""},
        {"empty", "", sresultAvClean, ""},
        {"mail attachment", MimeMessage("eicar.com", Eicar()), sresultAvInfected, "EICAR-Test-File"},
        {"clean mail", MimeMessage("notes.txt", "nothing to see"), sresultAvClean, ""},
        {"zip", Zip("eicar.com", Eicar()), sresultAvInfected, "EICAR-Test-File"},
        {"protected zip", Zip("secret.doc", "some private words", true), sresultAvDamaged,
         "Heuristics.Encrypted.Zip"},
    };
    for (const auto& c : cases) {
        Answer a = Scan(c.bytes);
        EXPECT_EQ(S_OK, a.rc) << c.what;
        EXPECT_EQ(c.status, a.status) << c.what;
        EXPECT_EQ(c.name, a.name) << c.what;
        EXPECT_EQ(77u, a.context) << c.what;
    }
}

TEST_F(ZimssTest, ScansStoreObjectsInPlace) {
    auto file = [](const std::string& name, const std::string& bytes, off_t length) {
        std::string path = platform::testing::WriteFile(name, bytes);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && length > off_t(bytes.size())) {
            close(fd);
            fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ftruncate(fd, length) != 0) {  // sparse: costs no disk
                close(fd);
                fd = -1;
            }
        }
        return fd;
    };
    struct Case {
        const char* what;
        std::string bytes;
        int fd;
        bool freed;
        bool gone;
        int rc;
        DWORD status;
        std::string name;
    } cases[] = {
        {"memory object", MimeMessage("eicar.com", Eicar()), -1, false, false, S_OK,
         sresultAvInfected, "EICAR-Test-File"},
        {"clean memory object", "plain words", -1, false, false, S_OK, sresultAvClean, ""},
        {"memory object freed during the check", Eicar(), -1, true, false, int(ENGINE_E_OBJECT), 0,
         ""},
        {"memory object freed before the check", Eicar(), -1, false, true, int(ENGINE_E_OBJECT), 0,
         ""},
        {"file object", "", file("store/a", Zip("eicar.com", Eicar()), 0), false, false, S_OK,
         sresultAvInfected, "EICAR-Test-File"},
        {"empty file object", "", file("store/b", "", 0), false, false, S_OK, sresultAvClean, ""},
        {"file object over the size limit", "", file("store/c", Eicar(), (100ll << 20) + 1), false,
         false, S_OK, sresultAvNonScanned, "Heuristics.Limits.Exceeded.MaxFileSize"},
    };
    for (auto& c : cases) {
        platform::ComPtr<InPlaceObject> object;
        ASSERT_EQ(S_OK, InPlaceObject::CreateObject(object.put()));
        object->bytes = c.bytes;
        object->fd = c.fd;
        object->freed = c.freed;
        object->gone = c.gone;
        Answer a = ScanStream(object.get());
        EXPECT_EQ(c.rc, a.rc) << c.what;
        if (c.rc == S_OK) {
            EXPECT_EQ(c.status, a.status) << c.what;
            EXPECT_EQ(c.name, a.name) << c.what;
            EXPECT_EQ(78u, a.context) << c.what;
        } else {
            EXPECT_EQ(0xFFFFFFFFu, a.context) << c.what << ": no record with a failure";
        }
        if (c.fd >= 0) close(c.fd);
    }

    // Any other stream is read into memory and checked there.
    platform::ComPtr<IStream> plain;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, plain.put()));
    std::string eicar = Eicar();
    ULONG n = 0;
    ASSERT_EQ(S_OK, plain->Write(eicar.data(), ULONG(eicar.size()), &n));
    Answer a = ScanStream(plain.get());
    EXPECT_EQ(S_OK, a.rc);
    EXPECT_EQ(DWORD(sresultAvInfected), a.status);
}

// The temporary folder: private, on the memory file system, empty again after a scan
// that unpacked a mail; folders of ended processes are cleared when an adapter starts.
class ZimssTempFolderTest : public ZimssTest {
protected:
    void SetUp() override {
        struct statfs fs {};
        if (statfs("/dev/shm", &fs) != 0 || long(fs.f_type) != 0x01021994)
            GTEST_SKIP() << "no memory file system at /dev/shm";
        // No process has this id (above the kernel's largest).
        stale_ = "/dev/shm/tvg-zimss-4194305-abcdef";
        std::filesystem::create_directories(stale_ + "/left/behind");
        ZimssTest::SetUp();
    }
    std::string stale_;
};

TEST_F(ZimssTempFolderTest, PrivateOnTheMemoryFileSystemAndClearedAfterEndedProcesses) {
    EXPECT_FALSE(std::filesystem::exists(stale_));
    std::string own;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().rfind("tvg-zimss-" + std::to_string(getpid()) + "-", 0) == 0)
            own = e.path().string();
    ASSERT_FALSE(own.empty());
    auto perms = std::filesystem::status(own).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(std::filesystem::perms::owner_all, perms);
    Answer a = Scan(MimeMessage("eicar.com", Eicar()));
    EXPECT_EQ(DWORD(sresultAvInfected), a.status);
    EXPECT_TRUE(std::filesystem::is_empty(own));
}

TEST_F(ZimssTest, HitLimitIsNeverClean) {
    // Deeper than the recursion limit: the engine stops unpacking and says so.
    Answer a = Scan(NestedZip("harmless words", 25));
    EXPECT_EQ(S_OK, a.rc);
    EXPECT_EQ(DWORD(sresultAvNonScanned), a.status);
    EXPECT_NE(std::string::npos, a.name.find("Heuristics.Limits.Exceeded")) << a.name;
}

TEST_F(ZimssTest, ChecksFilesByPlatformPath) {
    std::string path = platform::testing::WriteFile("c/mail/eicar.txt", Eicar());
    ScanResultT* r = nullptr;
    ASSERT_EQ(S_OK, e_.checkFileW(u"C:\\mail\\eicar.txt", 5, 0xFFFFFFFF, &r));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(DWORD(sresultAvInfected), r->dwStatus);
    SysFreeString(r->bsObjectName);
    CoTaskMemFree(r);
    EXPECT_EQ(E_FAIL, e_.checkFileW(u"C:\\mail\\missing.txt", 5, 0xFFFFFFFF, &r));
    (void)path;
}

TEST_F(ZimssTest, SubsetsAndArguments) {
    DWORD count = 5, id = 0;
    EXPECT_EQ(1, e_.getSubsets(&id, &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0, e_.getSubsets(&id, &count));
    EXPECT_EQ(DWORD(kAvEngineSubsetId), id);
    EXPECT_EQ(E_FAIL, e_.setSubset(kSpamEngineSubsetId, subset_.get()));
    ScanResultT* r = nullptr;
    EXPECT_EQ(E_INVALIDARG, e_.processMem(1, nullptr, 0, 0, 0, 0, &r));
    EXPECT_EQ(E_INVALIDARG, e_.processMem(1, "x", 0, 0, 0, 0, nullptr));
}

TEST_F(ZimssTest, ReloadFailsWithoutBasesAndKeepsTheOldEngine) {
    subset_->folder = platform::FromHostPath(platform::testing::TestRoot() + "/empty");
    platform::testing::WriteFile("empty/readme.txt", "no signatures here");
    ASSERT_EQ(0, e_.setSubset(kAvEngineSubsetId, subset_.get()));
    EXPECT_LT(e_.reloadBases(), 0);
    EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status);
    // After shutdown there is no engine: a check fails rather than answering clean.
    e_.shutdown();
    EXPECT_EQ(E_UNEXPECTED, Scan(Eicar()).rc);
}

}  // namespace
