// ZimssAdapter over libclamav, through its plain exports as the engine host calls
// them: detections by name, clean objects, mail attachments, protected archives,
// limits that must never read as clean, and reloading the bases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "enginehost/engineapi.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"
#include "tests/bases_subset.h"
#include "tests/testsamples.h"

namespace {

using namespace zimss_test;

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
class InPlaceObject
    : public platform::ComObject<InPlaceObject, platform::StreamBase, IBlobInPlace> {
public:
    std::string bytes;   // memory object when fd < 0
    int fd = -1;         // file object
    bool freed = false;  // StillHolds answers S_FALSE
    bool gone = false;   // freed before the check: GetBytes fails
    HRESULT Read(void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_FAIL; }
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
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
                GetProcAddress(e_.lib, name));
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
        {"mail attachment", MimeMessage("eicar.com", Eicar()), sresultAvInfected,
         "EICAR-Test-File"},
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
        if (e.path().filename().string().rfind("tvg-zimss-" + std::to_string(getpid()) + "-", 0) ==
            0)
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

// A small archive that unpacks to far more than one object may cost stops at a limit
// and is never clean, alone or as a mail's attachment, and not when it comes again.
TEST_F(ZimssTest, ZipBombsAreNotScannedNeverClean) {
    for (const auto& bomb : ZipBombs()) {
        for (const std::string& object : {bomb.bytes, MimeMessage("bomb.zip", bomb.bytes),
                                          MimeMessage("bomb.zip", bomb.bytes)}) {
            Answer a = Scan(object);
            EXPECT_EQ(S_OK, a.rc) << bomb.what;
            EXPECT_EQ(DWORD(sresultAvNonScanned), a.status) << bomb.what << ": " << a.name;
            EXPECT_EQ(0u, a.name.rfind("Heuristics.Limits.Exceeded.", 0))
                << bomb.what << ": " << a.name;
        }
    }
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
    // Its own id with no object, or with one that is no subset of the engine: the
    // HRESULT says which.
    EXPECT_EQ(E_POINTER, e_.setSubset(kAvEngineSubsetId, nullptr));
    platform::ComPtr<IStream> other;
    ASSERT_EQ(platform::CreateMemoryStream("", 0, other.put()), S_OK);
    EXPECT_EQ(E_NOINTERFACE, e_.setSubset(kAvEngineSubsetId, other.get()));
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

// The updater swaps the whole bases folder for a checked set: the adapter takes it
// within a second or two without being asked, and a set that does not load leaves
// the engine in use as it was.
TEST_F(ZimssTest, ASetSwappedIntoTheBasesFolderIsTakenWithoutAReload) {
    const std::string bin = platform::testing::BinDir();
    const std::string harmless = "words only a new set knows";
    const std::string hex = HexOf(harmless);
    const std::string extra =
        platform::testing::WriteFile("new/extra.ndb", "New-Set:0:*:" + hex + "\n");
    const std::string source = platform::testing::TestRoot() + "/source";
    auto swapIn = [&](const std::string& files, bool spoil) {
        std::vector<std::string> args = {"av", source, bases_ + "/zimss.hdb",
                                         bases_ + "/zimss.ndb"};
        if (!files.empty()) args.push_back(files);
        ASSERT_EQ(0, RunProgram(bin + "/tvgmkupdate", args));
        if (spoil) platform::testing::WriteFile("source/av/zimss.ndb", "Spoilt:0:*:00\n");
        ASSERT_EQ(0, ::renameat2(AT_FDCWD, (source + "/av").c_str(), AT_FDCWD, bases_.c_str(),
                                 RENAME_EXCHANGE));
    };
    auto until = [&](DWORD status) {
        for (int i = 0; i < 100; ++i) {
            if (Scan(harmless).status == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_EQ(DWORD(sresultAvClean), Scan(harmless).status);
    ASSERT_NO_FATAL_FAILURE(swapIn(extra, false));
    EXPECT_TRUE(until(sresultAvInfected));
    EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status);

    // A set whose file changed after signing: the engine in use stays.
    std::filesystem::remove_all(source + "/av");
    ASSERT_NO_FATAL_FAILURE(swapIn("", true));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(DWORD(sresultAvInfected), Scan(harmless).status);
    EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status);
}

// The protection level of the subset decides which signatures the engine loads:
// malware at every level, potentially dangerous programs from the extended level on,
// jokes and the harmless tools malware is made with only at the maximum. A new level
// on the running adapter builds a new engine at once; a subset without a level is the
// standard one, and a level the adapter does not know is the maximum.
TEST_F(ZimssTest, TheProtectionLevelDecidesWhichCategoriesAreLoaded) {
    class LeveledSubset : public platform::ComObject<LeveledSubset, IAvEngineSubset2> {
    public:
        std::u16string folder;
        DWORD level = 0;
        HRESULT Reserved() override { return E_NOTIMPL; }
        HRESULT getBasesFolder(BSTR* out) override {
            *out = SysAllocString(folder.c_str());
            return S_OK;
        }
        HRESULT getProtectionLevel(DWORD* out) override {
            *out = level;
            return S_OK;
        }
        bool QueryExtra(REFIID riid, void** ppv) {
            if (riid != IID_IAvEngineSubset) return false;
            *ppv = static_cast<IAvEngineSubset*>(this);
            return true;
        }
    };
    struct Sample {
        std::string signature;
        DWORD from;  // the lowest level that finds it
    };
    const Sample samples[] = {
        {"Win.Trojan.TVG-Level", 1},        {"PUA.Win.Tool.TVG-RemoteAdmin", 2},
        {"PUA.Win.Adware.TVG-Ads", 2},      {"PUA.Win.Spyware.TVG-Spy", 2},
        {"PUA.Win.Joke.TVG-Joke", 3},       {"PUA.Win.Packer.TVG-Packer", 3},
        {"PUA.Win.Constructor.TVG-Kit", 3},
    };
    auto text = [](const Sample& s) { return "harmless words for " + s.signature; };
    std::string ndb, ldb;
    for (const Sample& s : samples) ndb += s.signature + ":0:*:" + HexOf(text(s)) + "\n";
    // The same category rule holds for logical signatures.
    const std::string ldbText = "another harmless text for a joke";
    ldb = "PUA.Win.Joke.TVG-Logical;Engine:51-255,Target:0;0;" + HexOf(ldbText) + "\n";
    const std::string bin = platform::testing::BinDir();
    const std::string source = platform::testing::TestRoot() + "/source";
    ASSERT_EQ(0, RunProgram(bin + "/tvgmkupdate",
                            {"av", source, bases_ + "/zimss.hdb", bases_ + "/zimss.ndb",
                             platform::testing::WriteFile("new/levels.ndb", ndb),
                             platform::testing::WriteFile("new/levels.ldb", ldb)}));
    ASSERT_EQ(0, ::renameat2(AT_FDCWD, (source + "/av").c_str(), AT_FDCWD, bases_.c_str(),
                             RENAME_EXCHANGE));
    ASSERT_EQ(0, e_.reloadBases());

    auto expect = [&](DWORD level, const std::string& what) {
        for (const Sample& s : samples) {
            const Answer a = Scan(text(s));
            if (s.from <= level) {
                EXPECT_EQ(DWORD(sresultAvInfected), a.status) << what << ": " << s.signature;
                EXPECT_EQ(s.signature, a.name) << what;
            } else {
                EXPECT_EQ(DWORD(sresultAvClean), a.status) << what << ": " << s.signature;
            }
        }
        EXPECT_EQ(DWORD(level >= 3 ? sresultAvInfected : sresultAvClean), Scan(ldbText).status)
            << what;
        EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status) << what;
    };
    // The fixture's subset has no level.
    expect(1, "no level");
    platform::ComPtr<LeveledSubset> leveled;
    ASSERT_EQ(S_OK, LeveledSubset::CreateObject(leveled.put()));
    leveled->folder = subset_->folder;
    const struct {
        DWORD stored, acts;
    } levels[] = {{2, 2}, {3, 3}, {1, 1}, {0, 3}, {2, 2}, {7, 3}};
    for (const auto& l : levels) {
        leveled->level = l.stored;
        ASSERT_EQ(0, e_.setSubset(kAvEngineSubsetId, leveled.get()));
        expect(l.acts, "level " + std::to_string(l.stored));
    }
    // A reload and a new set keep the level.
    leveled->level = 2;
    ASSERT_EQ(0, e_.setSubset(kAvEngineSubsetId, leveled.get()));
    ASSERT_EQ(0, e_.reloadBases());
    expect(2, "reloaded at level 2");
}

// Only the signature files that the signed list names are loaded, each as the list
// describes it; the published count is the count of what those files hold.
TEST_F(ZimssTest, LoadsOnlyTheFilesTheSignedListNames) {
    const std::string harmless = "ordinary harmless words";
    const std::string hex = HexOf(harmless);
    const std::string extraSignature = "Dropped-In:0:*:" + hex + "\n";
    // A file dropped beside the listed ones is never read.
    platform::testing::WriteFile("bases/dropped.ndb", extraSignature);
    ASSERT_EQ(0, e_.reloadBases());
    EXPECT_EQ(DWORD(sresultAvClean), Scan(harmless).status);
    EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status);

    const std::string ndb = platform::testing::ReadFile(bases_ + "/zimss.ndb");
    const std::string master = platform::testing::ReadFile(bases_ + "/master.xml");
    struct Case {
        const char* what;
        std::string file, bytes;
    } cases[] = {
        {"a listed file changed", "zimss.ndb", ndb + extraSignature},
        {"a listed file missing", "zimss.ndb", ""},
        {"the list unsigned", "master.xml", master.substr(0, master.find("</UpdateFiles>") + 15)},
        {"the list changed", "master.xml",
         [&] {
             std::string m = master;
             m.replace(m.find("zimss.ndb"), 9, "extra.ndb");
             return m;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bytes.empty())
            std::remove((bases_ + "/" + c.file).c_str());
        else
            platform::testing::WriteFile("bases/" + c.file, c.bytes);
        platform::testing::WriteFile("bases/extra.ndb", extraSignature);
        // The reload fails and the engine in use stays as it was.
        EXPECT_LT(e_.reloadBases(), 0);
        EXPECT_EQ(DWORD(sresultAvClean), Scan(harmless).status);
        EXPECT_EQ(DWORD(sresultAvInfected), Scan(Eicar()).status);
        platform::testing::WriteFile("bases/zimss.ndb", ndb);
        platform::testing::WriteFile("bases/master.xml", master);
    }
    ASSERT_EQ(0, e_.reloadBases());

    // Each listed file holds one signature a line; zimset.xml says how many in all.
    std::size_t lines = 0;
    std::size_t at = 0;
    while ((at = master.find("Name=\"", at)) != std::string::npos) {
        at += 6;
        std::string name = master.substr(at, master.find('"', at) - at);
        std::string text = platform::testing::ReadFile(bases_ + "/" + name);
        for (char ch : text) lines += ch == '\n';
    }
    const std::string zimset = platform::testing::ReadFile(bases_ + "/zimset.xml");
    EXPECT_NE(std::string::npos, zimset.find("Value=\"" + std::to_string(lines) + "\"")) << zimset;
    EXPECT_EQ(2u, lines);
}

}  // namespace

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

namespace {

using namespace zimss_test;

std::string RawDeflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One deflated entry, as zip tools write it.
std::string DeflatedZip(const std::string& name, const std::string& data) {
    return ZipOfOne(name, data, RawDeflate(data), 8, 0);
}

std::string Gzip(const std::string& data) {
    std::string g("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    g += RawDeflate(data);
    Put32(g, Crc32(data));
    Put32(g, std::uint32_t(data.size()));
    return g;
}

std::string Bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    unsigned len = unsigned(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                             unsigned(data.size()), 9, 0, 0);
    out.resize(len);
    return out;
}

std::string Xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

std::string Tar(const std::string& name, const std::string& data) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    char size[16];
    std::snprintf(size, sizeof size, "%011o", unsigned(data.size()));
    h.replace(124, 11, size);
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char chk[16];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    h.replace(148, 7, std::string(chk, 6) + '\0');
    std::string body = data;
    body.resize((data.size() + 511) / 512 * 512, '\0');
    return h + body + std::string(1024, '\0');
}

std::string Cut(const std::string& s, std::size_t keep) {
    return s.substr(0, keep);
}

std::string Flip(std::string s, std::size_t at) {
    s[at] = char(s[at] ^ 0x5A);
    return s;
}

std::string Random(std::size_t n, unsigned seed) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += char(seed >> 16);
    }
    return s;
}

// Every kind of archive the engine unpacks, whole and then cut or damaged. An object
// that cannot be read whole as what it claims to be hides what its unread part
// holds: it is damaged (or, where the engine still finds the test file, infected),
// never clean. Whole archives keep their plain verdicts.
TEST_F(ZimssTest, ArchivesThatDoNotParseWholeAreNeverClean) {
    // Enough text that the EICAR string sits behind compressed data, not at its start.
    const std::string filler = Random(3000, 7);
    const std::string eicarInside = filler + Eicar() + filler;
    const std::string words = "nothing but ordinary words, repeated. " + filler;
    const std::string zip = DeflatedZip("report.com", eicarInside);
    const std::string cleanZip = DeflatedZip("notes.txt", words);
    const std::size_t zipEntryEnd = zip.find(std::string("PK\x01\x02", 4));
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;
        DWORD status;  // for whole objects
    } cases[] = {
        {"deflated zip", zip, true, sresultAvInfected},
        {"clean deflated zip", cleanZip, true, sresultAvClean},
        {"zip cut before its central directory", Cut(zip, zipEntryEnd), false, 0},
        {"zip cut inside its data", Cut(zip, zipEntryEnd / 2), false, 0},
        {"zip with a damaged deflate stream", Flip(zip, zipEntryEnd / 2), false, 0},
        {"zip magic then random bytes", std::string("PK\x03\x04", 4) + Random(4000, 3), false, 0},
        {"clean zip cut", Cut(cleanZip, cleanZip.size() - 30), false, 0},
        {"gzip", Gzip(eicarInside), true, sresultAvInfected},
        {"clean gzip", Gzip(words), true, sresultAvClean},
        {"gzip cut", Cut(Gzip(eicarInside), 200), false, 0},
        {"gzip damaged", Flip(Gzip(eicarInside), 300), false, 0},
        {"bzip2", Bzip2(eicarInside), true, sresultAvInfected},
        {"clean bzip2", Bzip2(words), true, sresultAvClean},
        {"bzip2 cut", Cut(Bzip2(eicarInside), 300), false, 0},
        {"xz", Xz(eicarInside), true, sresultAvInfected},
        {"clean xz", Xz(words), true, sresultAvClean},
        {"xz cut", Cut(Xz(eicarInside), 300), false, 0},
        {"tar holding a zip", Tar("a.zip", zip), true, sresultAvInfected},
        {"clean tar", Tar("notes.txt", words), true, sresultAvClean},
        {"tar whose zip is cut", Tar("a.zip", Cut(zip, zipEntryEnd)), false, 0},
        {"tar cut", Cut(Tar("notes.txt", words), 1500), false, 0},
        {"zip in a zip, the inner one cut", Zip("inner.zip", Cut(zip, zipEntryEnd)), false, 0},
        {"gzip of a cut zip", Gzip(Cut(zip, zipEntryEnd)), false, 0},
        {"mail with a cut zip", MimeMessage("report.zip", Cut(zip, zipEntryEnd)), false, 0},
        {"clean mail with a zip", MimeMessage("notes.zip", cleanZip), true, sresultAvClean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = Scan(c.bytes);
        EXPECT_EQ(S_OK, a.rc);
        if (c.whole) {
            EXPECT_EQ(c.status, a.status) << a.name;
        } else {
            EXPECT_TRUE(a.status == DWORD(sresultAvDamaged) || a.status == DWORD(sresultAvInfected))
                << a.status << " " << a.name;
        }
    }
    // Read from a file the same holds.
    platform::testing::WriteFile("c/mail/cut.zip", Cut(zip, zipEntryEnd));
    ScanResultT* r = nullptr;
    ASSERT_EQ(S_OK, e_.checkFileW(u"C:\\mail\\cut.zip", 5, 0xFFFFFFFF, &r));
    ASSERT_NE(nullptr, r);
    EXPECT_NE(DWORD(sresultAvClean), r->dwStatus);
    SysFreeString(r->bsObjectName);
    CoTaskMemFree(r);
}

}  // namespace
