// The in-process engine host as the scanner manager drives it: properties, the
// library folder rule, subsets, scans of object-store objects through the scripted
// engine and the real one, the time limit, and stopping.
#include "enginehost.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text.h"
#include "tests/hostfixture.h"
#include "tests/testsamples.h"

namespace {

using platform::ComPtr;
namespace fs = std::filesystem;

using platform::Bstr;

// Calls the resolver directly with its own folder as the root, so neither a host object nor the
// registry takes part. The libraries copied here are real, so a refusal with E_ACCESSDENIED comes
// from where the file lies and not from its absence.
TEST(EngineLibraryFolder, OnlyLibrariesOfTheFolderAreLoaded) {
    const std::string bin = platform::testing::BinDir();
    // A sibling of the engines folder below the same test root, which is what makes
    // "..\\elsewhere\\libEvil.so" lead to an existing library. The copies and the link below throw
    // if their target is already there, so the test needs a root without them.
    std::string outside = platform::testing::TestRoot() + "/elsewhere";
    fs::create_directories(outside);
    fs::copy_file(bin + "/libScriptEngine.so", outside + "/libEvil.so");
    // A link inside an allowed folder must not lead out of it.
    std::string folder = platform::testing::TestRoot() + "/engines";
    fs::create_directories(folder);
    fs::copy_file(bin + "/libScriptEngine.so", folder + "/libScriptEngine.so");
    fs::create_symlink(outside + "/libEvil.so", folder + "/libLinked.so");
    std::u16string outsideName = platform::FromHostPath(outside) + u"\\libEvil.so";
    // The full-path form of an accepted name, in the platform spelling: ScriptEngine.dll stands
    // for libScriptEngine.so on disk. This form, the bare .dll name and the bare host file name
    // must give the same file.
    std::u16string insideName = platform::FromHostPath(folder) + u"\\ScriptEngine.dll";

    struct Case {
        std::u16string value;
        HRESULT hr;
    } cases[] = {
        {u"ScriptEngine.dll", S_OK},
        {u"libScriptEngine.so", S_OK},
        {u"SCRIPTENGINE.DLL",
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},  // the host's names are case-sensitive
        {insideName, S_OK},
        {outsideName, E_ACCESSDENIED},
        {u"..\\elsewhere\\libEvil.so", E_ACCESSDENIED},
        {u"Linked.dll", E_ACCESSDENIED},
        {u"Missing.dll", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {u"", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(c.hr, enginehost::ResolveEngineLibrary(c.value, folder, &path))
            << platform::ToUtf8(c.value);
        if (c.hr == S_OK) {
            // The expected path has its links resolved, so the resolver must return the real
            // file's path. On a refusal the content of path is left unchecked.
            EXPECT_EQ(fs::canonical(folder + "/libScriptEngine.so").string(), path);
        }
    }
}

// Each test gets a new fixture object and with it a host that has no engine yet. Members are
// released in reverse order, so both host interfaces go before the store.
class EngineHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Registration comes before the two creations below, which find their classes through it.
        // It also writes the engine entries again for each test, whatever an earlier one removed.
        hosttest::RegisterStoreAndHost();
        store_ = hosttest::Store();
        ASSERT_TRUE(store_);
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_EngineHostInProc, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IEngineHost, host_.put_void()));
        // A second interface of the same object, so what a test sets through host_ governs the
        // scans made through scan_.
        ASSERT_EQ(S_OK, host_.As(&scan_));
    }
    // Brings the host to the point where it can scan. The library has to be named before START,
    // which answers E_UNEXPECTED without an engine. No subset is handed over, as the scripted
    // engine starts without one.
    void Start(const char16_t* library) {
        ASSERT_EQ(S_OK, host_->SetProperty(Bstr(u"SETNAME").get(),
                                           Bstr(u"ExchangeInformationStore").get()));
        ASSERT_EQ(S_OK, host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(library).get()));
        DWORD count = 0;
        DWORD* ids = nullptr;
        ASSERT_EQ(S_OK, host_->GetSubsets(&count, &ids));
        ASSERT_EQ(1u, count);
        EXPECT_EQ(DWORD(kAvEngineSubsetId), ids[0]);
        CoTaskMemFree(ids);
        ASSERT_EQ(S_OK, host_->SetProperty(Bstr(u"START").get(), Bstr(u"").get()));
    }
    // A copy of the result that outlives the engine's record. The defaults remain when no record
    // came back, which is why failing cases expect status 0 and an empty name.
    struct Answer {
        HRESULT hr;
        DWORD status = 0;
        std::string name;
        DWORD context = 0;
    };
    // Stores the content as a new object and scans it by id, so scans share no data. The flags
    // value 0x1001 comes back as the record's context, which ScriptedAnswersPassThrough checks.
    Answer Scan(const std::string& content, DWORD timeLimit = INFINITE, GUID* idOut = nullptr) {
        GUID id = hosttest::PutObject(store_.get(), content);
        if (idOut) *idOut = id;
        ScanResultT* r = nullptr;
        Answer a{scan_->ScanObject(id, 0x1001, timeLimit, &r)};
        // A failed scan may leave no record. The name is freed before the block, because the
        // pointer to it lies inside the block.
        if (r) {
            a.status = r->dwStatus;
            a.context = r->dwContext;
            if (r->bsObjectName) a.name = platform::ToUtf8(r->bsObjectName);
            SysFreeString(r->bsObjectName);
            CoTaskMemFree(r);
        }
        return a;
    }

    ComPtr<IBlobStore> store_;
    ComPtr<IEngineHost> host_;
    ComPtr<IEngineScan> scan_;
};

TEST_F(EngineHostTest, ScriptedAnswersPassThrough) {
    Start(u"ScriptEngine.dll");
    struct Case {
        std::string content;
        HRESULT hr;
        DWORD status;
        std::string name;
    } cases[] = {
        {"plain words", S_OK, sresultAvClean, ""},
        {"#!tvgscript status=3 name=Test.Virus", S_OK, sresultAvInfected, "Test.Virus"},
        {"#!tvgscript status=5", S_OK, sresultAvDamaged, ""},
        {"#!tvgscript fail=0x80040001", ENGINE_E_OBJECT, 0, ""},
        {"#!tvgscript fail=0x80004005", E_FAIL, 0, ""},
        // Plain failure numbers of an engine are no HRESULTs.
        {"#!tvgscript fail=0xffffffff", E_FAIL, 0, ""},
        {"#!tvgscript fail=0xfffffffe", E_FAIL, 0, ""},
        {"#!tvgscript fail=0x800705b4", HRESULT(0x800705B4), 0, ""},
    };
    // All cases run on one started host, so an engine failure must not spoil the scan after it.
    // The context is compared on success only, since a failure brings no record to carry it.
    for (const auto& c : cases) {
        Answer a = Scan(c.content);
        EXPECT_EQ(c.hr, a.hr) << c.content;
        EXPECT_EQ(c.status, a.status) << c.content;
        EXPECT_EQ(c.name, a.name) << c.content;
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(0x1001u, a.context) << c.content;
        }
    }
    ComPtr<IEngineProcess> process;
    EXPECT_EQ(E_NOINTERFACE, host_.As(&process));  // only the local-server form has one
}

TEST_F(EngineHostTest, CureRewritesTheObject) {
    Start(u"ScriptEngine.dll");
    GUID id{};
    // The id is kept so that the object can be opened again after the scan: the cure has to
    // replace the content under the same id.
    Answer a = Scan("#!tvgscript cure=cleaned-content", INFINITE, &id);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvCurred), a.status);
    EXPECT_EQ("cleaned-content", hosttest::ReadObject(store_.get(), id));
}

TEST_F(EngineHostTest, GivesUpAfterTheTimeLimitAndScansAgain) {
    Start(u"ScriptEngine.dll");
    // The first scan hangs past its 100 ms. The second uses the same host without a new START, so
    // giving up must leave the host able to scan.
    EXPECT_EQ(ENGINE_E_TIMEOUT, Scan("#!tvgscript hang", 100).hr);
    Answer next = Scan("#!tvgscript status=4 name=After", 30000);
    EXPECT_EQ(S_OK, next.hr);
    EXPECT_EQ(DWORD(sresultAvSuspicious), next.status);
}

TEST_F(EngineHostTest, MissingObjectAndStoppedHost) {
    Start(u"ScriptEngine.dll");
    ScanResultT* r = nullptr;
    // A fresh GUID names nothing in the store. That counts as a failure of this one object, and
    // the out-pointer stays null.
    EXPECT_EQ(ENGINE_E_OBJECT, scan_->ScanObject(platform::NewGuid(), 0, INFINITE, &r));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(S_OK, host_->Stop());
    EXPECT_EQ(S_OK, host_->Stop());
    // Scan stores a real object first, so E_UNEXPECTED comes from the stopped host and not from a
    // missing object. The second Stop above shows that stopping twice is harmless.
    EXPECT_EQ(E_UNEXPECTED, Scan("plain").hr);
    EXPECT_EQ(E_UNEXPECTED, host_->Reload());
}

TEST_F(EngineHostTest, RefusesEnginesOutsideItsFolderAndStartWithoutEngine) {
    EXPECT_EQ(E_UNEXPECTED, host_->SetProperty(Bstr(u"START").get(), Bstr(u"").get()));
    EXPECT_EQ(E_ACCESSDENIED,
              host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"C:\\Windows\\evil.dll").get()));
    // This name is not registered either, yet the answer is "not found": a missing file is
    // reported ahead of a missing registration.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
              host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"NoSuchEngine.dll").get()));
    // A library of the folder that the installation did not register is never loaded,
    // and one registered that is no engine is refused too.
    EXPECT_EQ(E_ACCESSDENIED,
              host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"BlobStore.dll").get()));
    // With the entry in place the same name gets one step further and fails on the engine exports
    // instead. The entry holds the host file name, while the property is given the .dll form.
    hosttest::RegisterEngine(u"libBlobStore.so");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
              host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"BlobStore.dll").get()));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, enginehost::kRegisteredEnginesKey, 0,
                                           KEY_ALL_ACCESS, &key));
    // SetUp does not take this entry away, so it is removed here. Dropping the scripted engine's
    // entry as well turns a library that is otherwise accepted into a refused one.
    RegDeleteValueW(key, u"libBlobStore.so");
    RegDeleteValueW(key, u"libScriptEngine.so");
    RegCloseKey(key);
    EXPECT_EQ(E_ACCESSDENIED,
              host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"ScriptEngine.dll").get()));
    // The same host accepts the library once its entry is back, so the registration is looked up
    // at each attempt and an earlier refusal does not stick.
    hosttest::RegisterEngine(u"libScriptEngine.so");
    EXPECT_EQ(S_OK, host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"ScriptEngine.dll").get()));
    EXPECT_EQ(E_INVALIDARG, host_->SetProperty(Bstr(u"COLOUR").get(), Bstr(u"red").get()));
}

TEST_F(EngineHostTest, RealEngineFindsEicarInAnObject) {
    std::u16string bases = hosttest::MakeBases();
    // Offers only the base subset interface, without a protection level, and so stands for the
    // standard level.
    class Subset : public platform::ComObject<Subset, IAvEngineSubset> {
    public:
        std::u16string folder;
        HRESULT Reserved() override { return E_NOTIMPL; }
        HRESULT getBasesFolder(BSTR* out) override {
            *out = SysAllocString(folder.c_str());
            return S_OK;
        }
    };
    ComPtr<Subset> subset;
    ASSERT_EQ(S_OK, Subset::CreateObject(subset.put()));
    subset->folder = bases;
    ASSERT_EQ(S_OK, host_->SetProperty(Bstr(u"ENGINEDll").get(), Bstr(u"ZimssAdapter.dll").get()));
    // The subset carries the bases folder, so it is handed over after the library is named and
    // before START.
    ASSERT_EQ(S_OK, host_->SetSubset(kAvEngineSubsetId, subset.get()));
    ASSERT_EQ(S_OK, host_->SetProperty(Bstr(u"START").get(), Bstr(u"").get()));
    Answer a = Scan(zimss_test::MimeMessage("eicar.com", zimss_test::Eicar()), 60000);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvInfected), a.status);
    EXPECT_EQ("EICAR-Test-File", a.name);
    EXPECT_EQ(DWORD(sresultAvClean), Scan("an ordinary note").status);
    EXPECT_EQ(S_OK, host_->Reload());

    // Objects kept in a file and in memory give the same answer.
    for (DWORD kind : {BLOB_STORAGE_FILE, BLOB_STORAGE_MEMORY}) {
        ComPtr<IBlobStream> blob;
        ASSERT_EQ(S_OK, store_->CreateObject(kind, 0, blob.put()));
        ComPtr<IStream> s;
        ASSERT_EQ(S_OK, blob.As(&s));
        // The signature begins at offset 300001, after 300000 letters and a newline, so a scan
        // that looked only at the start of the object would miss it.
        std::string content = std::string(300000, 'a') + "\n" + zimss_test::Eicar();
        ULONG wrote = 0;
        ASSERT_EQ(S_OK, s->Write(content.data(), ULONG(content.size()), &wrote));
        GUID id{};
        blob->GetId(&id);
        ScanResultT* r = nullptr;
        // The stream is left at its end after the write; the host opens the object by id. The
        // assertion also guards the reads of r below, and the record is freed here because this
        // loop bypasses Scan.
        ASSERT_EQ(S_OK, scan_->ScanObject(id, 0, 60000, &r)) << kind;
        EXPECT_EQ(DWORD(sresultAvInfected), r->dwStatus) << kind;
        SysFreeString(r->bsObjectName);
        CoTaskMemFree(r);
    }
}

}  // namespace
