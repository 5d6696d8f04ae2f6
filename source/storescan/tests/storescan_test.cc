/*
 * Tests the store scan code at three levels: free helpers called directly, the object scanner and
 * rules cache run in-process against fakes, and the built shared library called through its
 * exports. In the middle group a new scanner takes its input from a fake host object, a fake
 * scanner and a fake configuration, and its effects are read back from the host object, the
 * recording vault and a real blob store. The fakes keep their state between runs of one test, so
 * texts, counters and answers left by one run are input to the next. COM must be up and the blob
 * store registered before a scanner is built.
 */
#include "storescan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "backup/backupvault.h"
#include "common/logevent.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/eventlog.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/iscannermgr.h"
#include "service/svcifaces.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;

// --- Fakes of the store's side ---

class HostAlloc final : public vsapi::HostAllocator {
public:
    void* Allocate(ULONG size) override { return std::calloc(1, size); }
    // The second pointer is ignored: the block stands alone and has to be freed on its own.
    void* AllocateMore(ULONG size, void*) override { return Allocate(size); }
    void Free(void* p) override { std::free(p); }
    // Counterpart of FakeObject::GetProps, which makes one array plus one separate string for each
    // text it found. Entries that hold a size or an error own no memory, so only the strings are
    // freed before the array.
    void FreeProps(ULONG count, vsapi::PropValue* props) override {
        // The low 16 bits of a tag are its type and the high 16 its identity: 0x3707001F has type
        // 0x001F.
        for (ULONG i = 0; i < count; ++i)
            if ((props[i].ulPropTag & 0xFFFF) == vsapi::PT_UNICODE) std::free(props[i].Value.lpszW);
        std::free(props);
    }
};

// A host object held in memory: one run of bytes plus texts keyed by the full property tag, type
// bits included. Whatever a scan stores as a property stays in the texts, so a second scan of the
// same object sees it.
class FakeObject final : public vsapi::HostObject {
public:
    std::string content;
    std::map<ULONG, std::u16string> texts;
    bool failWrites = false;
    // A short read is no error. With 10 bytes of content, offset 8 and 64 wanted, 2 bytes are
    // copied; at offset 10 the count is 0 and the call still succeeds, which is how a reader finds
    // the end.
    LONG Read(ULONG offset, void* buffer, ULONG want, ULONG* read) override {
        *read =
            offset < content.size() ? ULONG(std::min<size_t>(want, content.size() - offset)) : 0;
        std::memcpy(buffer, content.data() + offset, *read);
        return 0;
    }
    // A refused write returns 1 and leaves both the content and the written count untouched.
    LONG Write(ULONG offset, const void* buffer, ULONG count, ULONG* written) override {
        if (failWrites) return 1;
        // Writing grows the content but does not shrink it: 3 bytes at offset 4 of a 5-byte
        // content make it 7 long. A shorter replacement therefore needs ResetContent first, or the
        // tail of the old bytes stays.
        if (content.size() < offset + count) content.resize(offset + count);
        std::memcpy(content.data() + offset, buffer, count);
        *written = count;
        return 0;
    }
    LONG ResetContent() override {
        content.clear();
        return 0;
    }
    // Succeeds as a whole even when a tag is not there, so the caller has to look at the type of
    // each returned entry. The array and its strings are released through the allocator's
    // FreeProps.
    LONG GetProps(ULONG count, const ULONG* tags, vsapi::PropValue** out) override {
        auto* v = static_cast<vsapi::PropValue*>(std::calloc(count, sizeof(vsapi::PropValue)));
        for (ULONG i = 0; i < count; ++i) {
            auto it = texts.find(tags[i]);
            if (it != texts.end()) {
                v[i].ulPropTag = tags[i];
                // One extra unit of zeroed memory provides the terminator, as the copy below takes
                // only the characters.
                auto* s = static_cast<WCHAR*>(std::calloc(it->second.size() + 1, 2));
                std::memcpy(s, it->second.c_str(), it->second.size() * 2);
                v[i].Value.lpszW = s;
            } else if (tags[i] == 0x00090003) {
                // This tag is answered from the content, so the size follows every write without
                // the test setting it.
                v[i].ulPropTag = tags[i];
                v[i].Value.l = LONG(content.size());
            } else {
                // Keeps the identity of the tag and swaps its type for the error type, which also
                // tells FreeProps that there is no string here.
                v[i].ulPropTag = (tags[i] & 0xFFFF0000u) | vsapi::PT_ERROR;
            }
        }
        *out = v;
        return 0;
    }
    // Takes the value as a wide string whatever the tag's type says, so it is fit for text
    // properties only. The text is copied, and the caller keeps its own.
    LONG SetProp(const vsapi::PropValue* value) override {
        texts[value->ulPropTag] = value->Value.lpszW;
        return 0;
    }
};

// --- Fakes of the service's side ---

class [[gnu::visibility("hidden")]] FakeScanner
    : public platform::ComObject<FakeScanner, IScannerMgr> {
public:
    HRESULT ScanAsync(GUID, IUnknown*, DWORD, DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    // The order of the checks matters: a refused call is counted and its arguments are recorded,
    // refusals are used up before the set answer counts, and a failing call leaves the result
    // structure untouched.
    HRESULT Scan(GUID, DWORD flags, DWORD timeLimit, ScanResultT * result) override {
        ++calls;
        lastFlags = flags;
        lastLimit = timeLimit;
        if (refusals > 0) {
            --refusals;
            return E_OUTOFMEMORY;  // the queue is full
        }
        if (FAILED(answer)) return answer;
        result->dwStatus = status;
        // No name is passed as a null BSTR, not as an empty one. A non-null name is a fresh
        // allocation that goes to the caller.
        result->bsObjectName = name.empty() ? nullptr : SysAllocString(name.c_str());
        return S_OK;
    }
    HRESULT Reserved5(DWORD, DWORD, DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT Reserved6() override {
        return E_NOTIMPL;
    }
    // The answer for the next scans until a test changes it. The tests use 1 for clean, 3 for
    // infected, 4 for suspicious and 9 for a scan that ran out of time.
    DWORD status = 1;
    std::u16string name;
    HRESULT answer = S_OK;
    int refusals = 0;
    int calls = 0;
    DWORD lastFlags = 0, lastLimit = 0;
};

// The replacement texts of the test's business rules.
constexpr char16_t kInfectedText[] =
    u"Virus %VIRUS_NAME%. File (%OBJECT_NAME%) was deleted by Quorvanta Mailward";
// Serves the suspicious and the damaged objects alike. It has no place for a virus name, unlike
// the text for infected ones.
constexpr char16_t kOtherText[] =
    u"Virus (possibly). File (%OBJECT_NAME%) was deleted by Quorvanta Mailward";

// The store-scan rules section with a scan time-out the test sets and the three
// texts (or none, when `texts` is false); everything else fails, so the rest keeps its
// defaults.
class [[gnu::visibility("hidden")]] RulesSection
    : public platform::ComObject<RulesSection, IBr4vsapiCfg> {
public:
    // The time-out is in seconds here, while the scanner is given milliseconds: 30 arrives there
    // as 30000.
    RulesSection(DWORD timeout, bool texts) : m_timeout(timeout), m_texts(texts) {}
    HRESULT GetTypeInfoCount(UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override {
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT getScanTimeout(DWORD * v) override {
        *v = m_timeout;
        return S_OK;
    }
    HRESULT setScanTimeout(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getNoScanTypeListEnabled(DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT setNoScanTypeListEnabled(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getNoScanTypeList(DWORD*, DWORD**) override {
        return E_NOTIMPL;
    }
    HRESULT setNoScanTypeList(DWORD, DWORD*) override {
        return E_NOTIMPL;
    }
    // Failing leaves the default in force, which the tests see as bit 0x1 in the flags the scanner
    // receives.
    HRESULT getTryToCure(DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT setTryToCure(DWORD) override {
        return E_NOTIMPL;
    }
    // An empty matrix is reported as a failure, so the default actions stay. Otherwise the caller
    // gets its own copy in COM task memory and has to free it.
    HRESULT getActionMatrix(DWORD * count, ActionMatrixItem * *items) override {
        if (matrix.empty()) return E_NOTIMPL;
        *items = static_cast<ActionMatrixItem*>(
            CoTaskMemAlloc(matrix.size() * sizeof(ActionMatrixItem)));
        std::copy(matrix.begin(), matrix.end(), *items);
        *count = DWORD(matrix.size());
        return S_OK;
    }
    HRESULT setActionMatrix(DWORD, ActionMatrixItem*) override {
        return E_NOTIMPL;
    }
    HRESULT getActionOnInfectedText(BSTR * v) override {
        return Text(kInfectedText, v);
    }
    HRESULT setActionOnInfectedText(BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT getActionOnSuspiciosText(BSTR * v) override {
        return Text(kOtherText, v);
    }
    HRESULT setActionOnSuspiciosText(BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT getActionOnDamagedText(BSTR * v) override {
        return Text(kOtherText, v);
    }
    HRESULT setActionOnDamagedText(BSTR) override {
        return E_NOTIMPL;
    }
    // The limit has to be on for the time-out above to show up in the scanner's time limit.
    HRESULT getScanTimeoutEnable(DWORD * v) override {
        *v = 1;
        return S_OK;
    }
    HRESULT setScanTimeoutEnable(DWORD) override {
        return E_NOTIMPL;
    }
    // Left to the default, under which the vault still gets a copy before an action that changes
    // the object.
    HRESULT getBackupBeforeAction(DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT setBackupBeforeAction(DWORD) override {
        return E_NOTIMPL;
    }

    std::vector<ActionMatrixItem> matrix;

private:
    // Without texts the call fails with E_NOTIMPL, and that same code comes out as the result of
    // reading the rules.
    HRESULT Text(const char16_t* text, BSTR* v) {
        if (!m_texts) return E_NOTIMPL;
        *v = SysAllocString(text);
        return *v ? S_OK : E_OUTOFMEMORY;
    }
    DWORD m_timeout;
    bool m_texts;
};

// A manager that holds the rules section (when it is "in the configuration") and its
// change registrations, and tells the registered sinks of a change as the real one
// does (through the slot after IUnknown). Like the real one it registers only sections
// that are in the configuration.
class [[gnu::visibility("hidden")]] RulesConfig : public platform::ComObject<RulesConfig, ICfgMgr> {
public:
    // Counts each request, failed ones included, so an unchanged count proves that the rules came
    // from the cache. Only the store scan rules can be had; a request for another section fails.
    HRESULT RequestObject(BSTR, REFIID iid, BOOL, IUnknown * *out, FILETIME*) override {
        ++requests;
        if (iid != IID_IBr4vsapiCfg || !rulesThere) return E_FAIL;
        // Each request makes a new section from the current values. One handed out earlier does
        // not follow a later change, so the reader has to ask again to see it.
        RulesSection* section = nullptr;
        HRESULT hr = RulesSection::CreateObject(&section, timeout, textsThere);
        if (section) section->matrix = matrix;
        *out = static_cast<IBr4vsapiCfg*>(section);
        return hr;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override {
        return E_FAIL;
    }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override {
        return E_FAIL;
    }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override {
        return E_FAIL;
    }
    // Only the rules section can be refused. Registrations for the other sections succeed, which
    // is why a watching cache ends up with four sinks, or three while the rules are missing.
    HRESULT RegNotification(BSTR, REFIID subset, IUnknown * sink, DWORD * cookie) override {
        if (subset == IID_IBr4vsapiCfg && (!rulesThere || refuseRules)) return E_FAIL;
        // Cookies count up from 1 and are not used again. The map holds a reference to the sink
        // until its cookie is unregistered.
        sinks[++lastCookie] = ComPtr<IUnknown>(sink);
        *cookie = lastCookie;
        return S_OK;
    }
    HRESULT UnregNotification(DWORD cookie) override {
        return sinks.erase(cookie) ? S_OK : S_FALSE;
    }
    // Calls every registered sink and names the rules section to each, whatever section it
    // registered for. A sink must not unregister from inside the call, because erasing its entry
    // would invalidate the loop's iterator. Setting the time-out field directly changes the value
    // without telling anyone, and some tests rely on that difference.
    void Change(DWORD newTimeout) {
        timeout = newTimeout;
        FILETIME now{};
        for (auto& [cookie, sink] : sinks)
            reinterpret_cast<ICfgChangeSink*>(sink.get())
                ->OnCfgChange(nullptr, IID_IBr4vsapiCfg, &now);
    }
    DWORD timeout = 30;
    std::vector<ActionMatrixItem> matrix;
    int requests = 0;
    bool rulesThere = true;
    bool textsThere = true;
    // The section can be read but not watched, as opposed to rulesThere, which removes it
    // altogether.
    bool refuseRules = false;
    DWORD lastCookie = 0;
    std::map<DWORD, ComPtr<IUnknown>> sinks;
};

class [[gnu::visibility("hidden")]] IdleWatchdog
    : public platform::ComObject<IdleWatchdog, IWatchdog> {
public:
    HRESULT Reserved(DWORD, DWORD) override {
        return E_NOTIMPL;
    }
// Failing getters are enough, because the fixture's Refs() puts the service references in place
// directly and does not get them from the watchdog.
#define NOPE(name)                      \
    HRESULT name(IUnknown**) override { \
        return E_NOTIMPL;               \
    }
    NOPE(GetScanKeeper);
    NOPE(GetConfig);
    NOPE(GetUpdaterFacade);
    NOPE(GetServiceLog);
    NOPE(GetLogFacade);
    NOPE(GetStatMgr);
    NOPE(GetReportMgr);
    NOPE(GetReportFacade);
    NOPE(GetBackup);
    NOPE(GetUpdater);
    NOPE(GetTasker);
    NOPE(GetNotifierFacade);
    NOPE(GetNotifier);
    NOPE(GetOutbreakPreventer);
    NOPE(GetEventBroker);
#undef NOPE
    HRESULT NoOp(DWORD) override {
        return S_OK;
    }
};

// The class body opens at the end of the base list and runs to the lone semicolon; Init, Term and
// Notify are all its members. Each one succeeds and does nothing, so notifying has no part in a
// test's outcome.
class [[gnu::visibility("hidden")]] SilentNotifier
    : public platform::ComObject<SilentNotifier, INotifier>{public : HRESULT Init(IUnknown*)
                                                                override{return S_OK;
}  // namespace
HRESULT Term() override {
    return S_OK;
}
HRESULT Notify(DWORD, BSTR, BSTR, BSTR, BSTR) override {
    return S_OK;
}
}
;

// Keeps what each put was given in parallel vectors: entry n of each belongs to the n-th put. The
// ids are those of objects in the blob store, so a test can open the copy that was handed over.
class [[gnu::visibility("hidden")]] RecordingVault
    : public platform::ComObject<RecordingVault, IVaultPut> {
public:
    // Records before it answers, so a put that fails still leaves its id behind for the test to
    // look up. The name is copied because the test reads it after the call has ended.
    HRESULT Put(GUID id, const BackupItem* item) override {
        ids.push_back(id);
        statuses.push_back(item->status);
        types.push_back(item->item_type);
        names.push_back(item->source_file_name ? item->source_file_name : u"");
        return answer;
    }
    std::vector<GUID> ids;
    std::vector<DWORD> statuses, types;
    std::vector<std::u16string> names;
    HRESULT answer = S_OK;
};

// Makes a COM object and takes over the one reference it is created with; the false keeps the
// pointer from adding a second, which would leak the object. The interfaces must be the same list
// the class passes to its ComObject base.
template <class T, class... I>
ComPtr<T> New() {
    T* p = nullptr;
    EXPECT_EQ((platform::ComObject<T, I...>::CreateObject(&p)), S_OK);
    return ComPtr<T>(p, false);
}

// Puts the blob store library at its install path and lets it register itself, so that
// CoCreateInstance can find the class by its id afterwards.
void RegisterBlobStore() {
    fs::path dir = platform::ToHostPath(u"C:\\Program Files\\TVG");
    fs::create_directories(dir);
    fs::path lib = dir / "libBlobStore.so";
    // A plain copy_file fails when the target exists, so a copy made earlier under the same root
    // is used again.
    if (!fs::exists(lib))
        fs::copy_file(fs::path(platform::testing::BinDir()) / "libBlobStore.so", lib);
    HMODULE m = LoadLibraryW(platform::FromHostPath(lib.string()).c_str());
    // A failed assertion leaves only this helper, not the SetUp that called it; there the creation
    // of the store is what fails next.
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
}

TEST(StoreScan, FileTypesFromTheFirstBytes) {
    // The table covers both sides of a match. Two bytes are enough for PK and MZ, a single M is
    // too short, and GIF87a stays unknown although GIF89a is known.
    struct Case {
        // A std::string and not a plain literal, because one signature begins with zero bytes and
        // needs its length of 4 given explicitly.
        std::string bytes;
        DWORD type;
    } cases[] = {
        {"GIF89a..", 1},
        {"GIF87a..", kUnknownFileType},
        {"PKanything", 8},
        {"MZ", 6},
        {"M", kUnknownFileType},
        {std::string("\0\0\1\xBA", 4), 14},
        {"%PDF-1.4", 5},
        {"\x89PNG\r\n", 4},
        {"Rar!", 9},
        {"", kUnknownFileType},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            DetectFileType(reinterpret_cast<const BYTE*>(c.bytes.data()), DWORD(c.bytes.size())),
            c.type)
            << c.bytes;
    // A null pointer must give the unknown type even when the length claims there are bytes to
    // read.
    EXPECT_EQ(DetectFileType(nullptr, 4), kUnknownFileType);
    // The status texts are compared exactly as produced, spelling included, so a change of wording
    // shows up here.
    EXPECT_STREQ(reinterpret_cast<const char*>(platform::ToUtf8(ScanStatusToString(2)).c_str()),
                 "sresultAvCurred");
    EXPECT_EQ(platform::ToUtf8(ScanStatusToString(12)), "conversion_error");
}

// Holds the fakes, the real blob store and one request that points at the fixture's own members.
// Tests change the fakes, call Run and look at the result, the object and the vault.
class ObjectScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        RegisterBlobStore();
        ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_ALL, IID_IBlobStore,
                                   m_store.put_void()),
                  S_OK);
        m_scanner = New<FakeScanner, IScannerMgr>();
        m_config = New<RulesConfig, ICfgMgr>();
        // Differs from the fake's own 30 seconds, so a limit of 180000 at the scanner shows that
        // the configured value was used.
        m_config->timeout = 180;
        m_watchdog = New<IdleWatchdog, IWatchdog>();
        m_notifier = New<SilentNotifier, INotifier>();
        m_vault = New<RecordingVault, IVaultPut>();
        m_request.hostObject = &m_object;
        m_request.allocator = &m_allocator;
        m_request.result = &m_result;
        m_request.hostValue2 = 1;
    }
    // The store's code lives in a library COM has loaded, so the reference has to go before COM is
    // shut down. The other members are objects of this binary and may end with the fixture.
    void TearDown() override {
        m_store.reset();
        CoUninitialize();
    }
    // The service's references the plug-in holds, with `config` as the configuration.
    ServiceRefs Refs(ICfgMgr* config) {
        // These pointers add references of their own, so the fakes outlive the scanner that uses
        // them and can be examined after it is gone.
        ServiceRefs refs;
        refs.watchdog = ComPtr<IWatchdog>(m_watchdog.get());
        refs.store = m_store;
        refs.config = ComPtr<ICfgMgr>(config);
        refs.scanner = ComPtr<IScannerMgr>(m_scanner.get());
        refs.notifier = ComPtr<INotifier>(m_notifier.get());
        refs.backup = ComPtr<IVaultPut>(m_vault.get());
        return refs;
    }
    // Makes a new scanner each time, which reads the rules anew; a time-out changed between two
    // runs is in force at once. When Init fails, the request is not processed and m_status keeps
    // the value of the run before.
    HRESULT Run() {
        ServiceRefs refs = Refs(m_config.get());
        CVsapiObjectScanner s;
        HRESULT hr = s.Init(refs);
        if (FAILED(hr)) return hr;
        hr = s.Process(m_request);
        m_status = s.status();
        return hr;
    }
    // Having a name is what makes the object an attachment; without one it is handled as a message
    // body. Only the name and the content are replaced: a content type or other text set earlier
    // stays unless the test erases it.
    void Attachment(const char16_t* name, std::string content) {
        m_object.texts[0x3707001F] = name;
        m_object.content = std::move(content);
    }

    HostAlloc m_allocator;
    FakeObject m_object;
    // No verdict the tests expect is -1, so a value still at -1 means the scan has not written
    // one.
    LONG m_result = -1;
    VsapiScanRequest m_request;
    DWORD m_status = 0;
    ComPtr<IBlobStore> m_store;
    ComPtr<FakeScanner> m_scanner;
    ComPtr<RulesConfig> m_config;
    ComPtr<IdleWatchdog> m_watchdog;
    ComPtr<SilentNotifier> m_notifier;
    ComPtr<RecordingVault> m_vault;
};

TEST_F(ObjectScannerTest, CleanAttachmentIsLeftAlone) {
    Attachment(u"report.pdf", "%PDF harmless");
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kLeave);
    EXPECT_EQ(m_object.content, "%PDF harmless");
    // Business rules that hold no cure setting: try to cure.
    EXPECT_EQ(m_scanner->lastFlags, 0x1u);
    EXPECT_EQ(m_scanner->lastLimit, 180000u);
}

TEST_F(ObjectScannerTest, InfectedAttachmentIsReplacedByTheNoticeText) {
    Attachment(u"setup.exe", "MZ bad bytes");
    m_scanner->status = 3;
    m_scanner->name = u"Win32:Trojan";
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kChanged);
    // Made from the infected text: %VIRUS_NAME% takes the scanner's name with its colon turned
    // into a dot, %OBJECT_NAME% takes setup.exe, and two line ends are added.
    std::string expected =
        "Virus Win32.Trojan. File (setup.exe) was deleted by Quorvanta Mailward\r\n\r\n";
    EXPECT_EQ(m_object.content, expected);
    // The content is now a plain text notice, so type and name change with it. Both name
    // properties get the same new name, leaving no trace of setup.exe as the file's own name.
    EXPECT_EQ(m_object.texts[0x370E001F], u"text/plain");
    std::u16string name =
        u"Malicious object Win32.Trojan. File (setup.exe) was deleted by Quorvanta Mailward.txt";
    EXPECT_EQ(m_object.texts[0x3707001F], name);
    EXPECT_EQ(m_object.texts[0x3001001F], name);
    // The unchanged object went to the backup first, and its copy stays for it.
    ASSERT_EQ(m_vault->ids.size(), 1u);
    // The vault's status is on a scale of its own: 1 is recorded for what the scanner reported as
    // 3.
    EXPECT_EQ(m_vault->statuses[0], 1u);
    EXPECT_EQ(m_vault->types[0], 1u);
    EXPECT_EQ(m_vault->names[0], u"setup.exe");
    // Opening the copy by the id the vault was given shows that it holds the bytes from before the
    // replacement.
    ComPtr<IBlobStream> kept;
    ASSERT_EQ(m_store->OpenObject(m_vault->ids[0], kept.put()), S_OK);
    ComPtr<IStream> bytes;
    ASSERT_EQ(kept.As(&bytes), S_OK);
    char buf[64] = {};
    ULONG n = 0;
    bytes->Read(buf, sizeof buf, &n);
    EXPECT_EQ(std::string(buf, n), "MZ bad bytes");
    // After a successful put the scanner leaves the copy in the store. The fake vault deletes
    // nothing, so the test has to.
    m_store->DeleteObject(m_vault->ids[0]);
}

TEST_F(ObjectScannerTest, BackupOnlyWhenTheActionChangesTheObject) {
    // Clean: nothing to keep. A failed put deletes its copy and the action goes on.
    Attachment(u"ok.txt", "fine");
    EXPECT_EQ(Run(), S_OK);
    EXPECT_TRUE(m_vault->ids.empty());
    m_vault->answer = E_FAIL;
    Attachment(u"bad.exe", "MZ...");
    m_scanner->status = 3;
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kChanged);
    // The fake notes the id even though it refuses the put, and with that id the test can check
    // that no orphaned copy is left in the store.
    ASSERT_EQ(m_vault->ids.size(), 1u);
    ComPtr<IBlobStream> gone;
    EXPECT_NE(m_store->OpenObject(m_vault->ids[0], gone.put()), S_OK);
}

TEST_F(ObjectScannerTest, SuspiciousAttachmentIsRenamedOnceAndTimeoutsAreNeverClean) {
    Attachment(u"doc.zip", "PK....");
    m_scanner->status = 4;
    m_scanner->name = u"Heuristic";
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kChanged);
    // A suspicious object keeps its content and changes only its name; the result is still
    // kChanged, since the host has to take over the new name.
    std::u16string renamed =
        u"Malicious object (possibly Heuristic). File (doc.zip) was renamed by Quorvanta "
        u"Mailward.txt";
    EXPECT_EQ(m_object.texts[0x3707001F], renamed);
    EXPECT_EQ(m_object.content, "PK....");
    // The renamed notice scanned again keeps its name.
    m_result = -1;
    m_object.texts.erase(0x3001001F);
    // The scanner still answers suspicious, so only the mark that the first run stored among the
    // object's texts keeps the name from being wrapped again.
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_object.texts[0x3707001F], renamed);

    // A sender who names an attachment like a notice gains nothing: without the mark
    // it is an ordinary finding and renamed again.
    FakeObject forged;
    forged.texts[0x3707001F] = renamed;
    forged.content = "PK....";
    m_request.hostObject = &forged;
    EXPECT_EQ(Run(), S_OK);
    // Shows the nesting a missing mark leads to: the whole earlier notice name, .txt included,
    // takes the place of the original file name.
    EXPECT_EQ(forged.texts[0x3707001F], u"Malicious object (possibly Heuristic). File (" + renamed +
                                            u") was renamed by Quorvanta Mailward.txt");
    // Nor does a mark copied from another notice: it binds name and content.
    FakeObject copied;
    // Copies the mark along with the name, so the content is the only thing that differs from the
    // real notice.
    copied.texts = m_object.texts;
    copied.content = "PK..other";
    m_request.hostObject = &copied;
    EXPECT_EQ(Run(), S_OK);
    EXPECT_NE(copied.texts[0x3707001F], renamed);
    // The request must stop pointing at the local object before the next part fills and scans the
    // fixture's own.
    m_request.hostObject = &m_object;

    // A scan that ran out of time goes the way of an object that was not scanned.
    Attachment(u"big.rar", "Rar!....");
    // The mark of the earlier notice is still among the texts, but name and content have both
    // changed, so it no longer applies.
    m_scanner->status = 9;
    m_scanner->name.clear();
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kChanged);
    EXPECT_NE(m_object.texts[0x3707001F].find(u"The attached file big.rar was renamed"),
              std::u16string::npos);
}

TEST_F(ObjectScannerTest, FailuresAndShortcuts) {
    // A scanner failure ends as scan error, which no action takes.
    Attachment(u"a.bin", "data");
    m_scanner->answer = E_FAIL;
    // The scanner's own error code comes back from the run, and the status is set to 7 as well.
    EXPECT_EQ(Run(), E_FAIL);
    EXPECT_EQ(m_status, 7u);
    m_scanner->answer = S_OK;

    // An empty object is clean without a scan; a partial message damaged without one.
    int calls = m_scanner->calls;
    Attachment(u"empty.txt", "");
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_status, 1u);
    // Attachment() leaves the type alone, so it also holds for part.eml. It has to be erased
    // further down, or evil.exe would count as a partial message and not be scanned.
    m_object.texts[0x370E001F] = u"message/partial; id=\"x\"";
    Attachment(u"part.eml", "Subject: part");
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_status, 5u);
    EXPECT_EQ(m_scanner->calls, calls);
    m_object.texts.erase(0x370E001F);

    // A failed write of the replacement blocks the object.
    Attachment(u"evil.exe", "MZ");
    m_scanner->status = 3;
    m_object.failWrites = true;
    // The run itself succeeds although the write failed; the trouble shows only in the verdict,
    // which blocks the object.
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kBlock);
}

TEST_F(ObjectScannerTest, AScanTheFullQueueRefusesIsAskedAgainWithinItsTimeLimit) {
    // Refused a few times, then scanned: the object is handled as if it had waited.
    Attachment(u"setup.exe", "MZ bad bytes");
    m_scanner->status = 3;
    m_scanner->refusals = 3;
    EXPECT_EQ(Run(), S_OK);
    // Three refusals and the scan that goes through make four calls, since the fake counts refused
    // ones too.
    EXPECT_EQ(m_scanner->calls, 4);
    EXPECT_EQ(m_status, 3u);
    EXPECT_EQ(m_result, vsapi::kChanged);

    // Refused until the time limit ran out: a scan error, never clean.
    m_config->timeout = 1;
    m_scanner->status = 1;
    // More refusals than could be used up within one second, so the time limit alone ends the
    // asking.
    m_scanner->refusals = 1 << 30;
    Attachment(u"a.bin", "data");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), E_FAIL);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m_status, 7u);
    // The lower bound is 100 ms under the limit of one second, so giving up slightly early still
    // passes. The upper one is loose and only catches a wait that goes on far beyond the limit.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(30));
}

// What the action for an object that was not looked at whole destroys is kept first:
// a body or an attachment whose scan ran out of time, and a partial message.
TEST_F(ObjectScannerTest, EveryDestructiveActionKeepsTheOriginalFirst) {
    // The statuses are what the scanner would answer. The partial message has 1, so a clean answer
    // would not explain its being changed: its content type decides.
    struct Case {
        const char16_t* name;  // null: a message body
        const char16_t* type;
        DWORD status;
    } cases[] = {
        {nullptr, u"text/plain", 9},
        {u"big.rar", u"application/octet-stream", 9},
        {u"part.eml", u"message/partial; id=\"x\"; number=1", 1},
    };
    for (const Case& c : cases) {
        // Assigning a new object clears texts, marks and content of the case before, while the
        // address the request points to stays the same.
        m_object = FakeObject();
        if (c.name) m_object.texts[0x3707001F] = c.name;
        m_object.texts[0x370E001F] = c.type;
        m_object.content = "the original bytes";
        m_scanner->status = c.status;
        m_scanner->name.clear();
        const size_t before = m_vault->ids.size();
        m_result = -1;
        EXPECT_EQ(Run(), S_OK);
        // The cases end differently, some with new content and some with only a verdict or a new
        // name, so either sign counts as a changed object.
        const bool destroyed =
            m_result != vsapi::kLeave || m_object.content != "the original bytes";
        EXPECT_TRUE(destroyed) << platform::ToUtf8(c.type);
        // Exactly one more put for each case: a missing copy fails here, and so does a second one.
        ASSERT_EQ(m_vault->ids.size(), before + 1) << platform::ToUtf8(c.type);
        ComPtr<IBlobStream> kept;
        ASSERT_EQ(m_store->OpenObject(m_vault->ids.back(), kept.put()), S_OK);
        ComPtr<IStream> bytes;
        ASSERT_EQ(kept.As(&bytes), S_OK);
        char buf[64] = {};
        ULONG n = 0;
        bytes->Read(buf, sizeof buf, &n);
        EXPECT_EQ(std::string(buf, n), "the original bytes") << platform::ToUtf8(c.type);
        m_store->DeleteObject(m_vault->ids.back());
    }
}

TEST_F(ObjectScannerTest, InfectedHtmlBodyIsWrapped) {
    m_object.content = "<p>bad</p>";
    m_object.texts[0x370E001F] = u"text/html";
    m_scanner->status = 3;
    m_scanner->name = u"EICAR-Test-File";
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(m_result, vsapi::kChanged);
    // The 0x1 is the same bit a clean attachment gets; 0x1000 comes on top for an object without a
    // name.
    EXPECT_EQ(m_scanner->lastFlags, 0x1001u);  // a body with cure allowed
    // A body has no file name, so the brackets after File stay empty. The notice is the same as
    // for an attachment, put inside HTML to fit the type.
    EXPECT_EQ(
        m_object.content,
        "<HTML><BODY><PRE>Virus EICAR-Test-File. File () was deleted by Quorvanta Mailward\r\n\r\n"
        "</PRE></BODY></HTML>\r\n");
    // The type stays as it was, unlike that of an attachment, which becomes text/plain.
    EXPECT_EQ(m_object.texts[0x370E001F], u"text/html");
}

TEST_F(ObjectScannerTest, RulesAreReadOnceAndAgainAfterTheirSectionChanged) {
    // Declared outside the blocks below, so it outlives each cache that registers with it. Its
    // time-out starts at 30 seconds, not at the fixture's 180.
    auto config = New<RulesConfig, ICfgMgr>();
    Attachment(u"a.txt", "text");
    // Takes one object through the cache: rules first, then a scanner that is given them and reads
    // none itself. When there are no rules it returns before a scanner exists, so the fake's call
    // count cannot move.
    auto scan = [&](CStoreScanRulesCache& cache) -> HRESULT {
        ServiceRefs refs = Refs(config.get());
        auto rules = cache.Get(config.get());
        if (!rules) {
            refs.Release();
            return rules.error();
        }
        CVsapiObjectScanner s;
        HRESULT hr = s.Init(refs, *rules);
        if (FAILED(hr)) return hr;
        EXPECT_EQ(s.Process(m_request), S_OK);
        return hr;
    };
    {
        CStoreScanRulesCache cache;
        ASSERT_EQ(cache.Watch(config.get()), S_OK);
        EXPECT_TRUE(cache.Watching());
        EXPECT_EQ(config->sinks.size(), 4u);  // the rules' four sections
        for (int i = 0; i < 3; ++i) EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(m_scanner->lastLimit, 30000u);
        EXPECT_EQ(cache.Reads(), 1u);
        const int requests = config->requests;
        EXPECT_EQ(scan(cache), S_OK);
        // The count of requests covers all sections, not only the rules, so the whole scan got by
        // on what the cache held.
        EXPECT_EQ(config->requests, requests);  // nothing asked of the manager

        // A change reaches the next object without a new connection, and is read once.
        config->Change(45);
        EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(m_scanner->lastLimit, 45000u);
        EXPECT_EQ(scan(cache), S_OK);
        // Two scans followed the change but only one more read: the first scan fetched the new
        // rules and the second used them again.
        EXPECT_EQ(cache.Reads(), 2u);

        // The end of the connection ends the registrations and forgets the rules.
        cache.Unwatch();
        EXPECT_FALSE(cache.Watching());
        EXPECT_TRUE(config->sinks.empty());
        // Set without Change(), so no sink hears of it. The new limit can reach the scanner only
        // because Unwatch dropped the rules held so far.
        config->timeout = 60;
        EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(m_scanner->lastLimit, 60000u);
    }
    {
        // The rules' section is not in the configuration: the others are watched, it is
        // asked for on every object, which is not scanned meanwhile (no rules of the
        // plug-in's own), and once it is there it is read and watched.
        config->rulesThere = false;
        CStoreScanRulesCache cache;
        ASSERT_EQ(cache.Watch(config.get()), S_OK);
        // One less than the four above, as the manager refuses to register a section that is not
        // there.
        EXPECT_EQ(config->sinks.size(), 3u);
        const int scans = m_scanner->calls;
        EXPECT_EQ(scan(cache), STORESCAN_E_NO_RULES);
        EXPECT_EQ(scan(cache), STORESCAN_E_NO_RULES);
        EXPECT_EQ(m_scanner->calls, scans);
        EXPECT_EQ(cache.Reads(), 2u);  // a failed read is never kept
        config->rulesThere = true;
        config->timeout = 75;
        EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(m_scanner->lastLimit, 75000u);
        // The scan that found the section also registered it, so from here on the cache may keep
        // what it has read.
        EXPECT_EQ(config->sinks.size(), 4u);
        const int requests = config->requests;
        EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(config->requests, requests);
        // Two failed reads and one successful one; the scan after that was served from the cache.
        EXPECT_EQ(cache.Reads(), 3u);
    }
    {
        // A section that is there but cannot be registered keeps nothing: every object
        // reads, so a change is never missed.
        config->refuseRules = true;
        CStoreScanRulesCache cache;
        ASSERT_EQ(cache.Watch(config.get()), S_OK);
        EXPECT_EQ(scan(cache), S_OK);
        // Again changed without a notice: only a cache that reads for each object can pick up 90.
        config->timeout = 90;
        EXPECT_EQ(scan(cache), S_OK);
        EXPECT_EQ(m_scanner->lastLimit, 90000u);
        EXPECT_EQ(cache.Reads(), 2u);
    }
}

TEST_F(ObjectScannerTest, WithoutItsBusinessRulesNothingIsScannedAndTheFailureIsReported) {
    struct Case {
        bool section, texts;
        HRESULT error;
    };
    // The two ways of having no rules: the section is missing, or it is there but its texts cannot
    // be read. The second passes on the section's own error code.
    for (const Case& c : {Case{false, true, STORESCAN_E_NO_RULES}, Case{true, false, E_NOTIMPL}}) {
        m_config->rulesThere = c.section;
        m_config->textsThere = c.texts;
        Attachment(u"setup.exe", "MZ bad bytes");
        m_scanner->status = 3;
        m_scanner->name = u"Win32:Trojan";
        const int scans = m_scanner->calls;
        m_result = -1;
        std::vector<std::pair<DWORD, std::vector<std::u16string>>> events;
        logevent::EventObserver observer = [&](DWORD id, const std::vector<std::u16string>& a) {
            events.emplace_back(id, a);
        };
        // The observer is a local object handed over by address, so it must be taken out again
        // before the loop body ends. The check between the two calls is an EXPECT for that reason:
        // an ASSERT would return with the pointer still set.
        logevent::SetEventObserverForTesting(&observer);
        EXPECT_EQ(Run(), c.error);
        logevent::SetEventObserverForTesting(nullptr);
        // Not scanned, not changed, not reported clean, not backed up: the host keeps
        // the object for a later try.
        EXPECT_EQ(m_scanner->calls, scans);
        EXPECT_EQ(m_object.content, "MZ bad bytes");
        EXPECT_EQ(m_result, -1);
        EXPECT_TRUE(m_vault->ids.empty());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, evs::kRulesUnreadable);
        ASSERT_EQ(events[0].second.size(), 1u);
        // The event carries the error as signed decimal text: E_NOTIMPL, 0x80004001, is written as
        // -2147467263.
        EXPECT_EQ(events[0].second[0], platform::ToUtf16(std::to_string(long(c.error))));
    }
    // The settings read on their own give the same answer.
    m_config->rulesThere = false;
    CStoreScanSettings settings;
    CVsapiObjectInfo info;
    // The texts are still switched off from the last case, yet the missing section is the error
    // reported, because without it there are no texts to ask for.
    EXPECT_EQ(settings.Init(m_config.get(), &info), STORESCAN_E_NO_RULES);
    // No configuration manager at all must give a failed result and not a crash.
    EXPECT_FALSE(ReadStoreScanRules(nullptr));
}

// --- The exports, through the built plug-in ---

class PluginExports : public ::testing::Test {
protected:
    // Loads the library as a host would and looks the three functions up by name, so a missing or
    // renamed export fails here before a test body runs.
    void SetUp() override {
        m_module = LoadLibraryW(
            platform::FromHostPath(platform::testing::BinDir() + "/libtvg4evs25.so").c_str());
        ASSERT_NE(m_module, nullptr);
        m_init =
            reinterpret_cast<vsapi::VirusScanInit2Fn>(GetProcAddress(m_module, "VirusScanInit2"));
        m_scan = reinterpret_cast<vsapi::VirusScanAndClean2Fn>(
            GetProcAddress(m_module, "VirusScanAndClean2"));
        m_term =
            reinterpret_cast<vsapi::VirusScanTerm2Fn>(GetProcAddress(m_module, "VirusScanTerm2"));
        ASSERT_TRUE(m_init && m_scan && m_term);
    }
    void TearDown() override { FreeLibrary(m_module); }
    // Reads the whole log of this source each time. Records add up during a test, so the test
    // compares counts or looks at the newest one.
    std::vector<platform::eventlog::Record> Events() {
        platform::eventlog::Filter f;
        f.source = u"ZTR";
        return platform::eventlog::Read(f);
    }
    HMODULE m_module = nullptr;
    vsapi::VirusScanInit2Fn m_init = nullptr;
    vsapi::VirusScanAndClean2Fn m_scan = nullptr;
    vsapi::VirusScanTerm2Fn m_term = nullptr;
    HostAlloc m_allocator;
};

TEST_F(PluginExports, HostVersionAndVendorText) {
    char vendor[40];
    ULONG version = 1;
    void* context = nullptr;
    // One below the lowest version accepted, 0x25000. The context stays null, so there is nothing
    // to terminate after a refusal.
    EXPECT_EQ(m_init(0, 0x24FFF, &m_allocator, sizeof vendor, vendor, &version, &context),
              HRESULT(0x80040110));
    EXPECT_EQ(context, nullptr);
    auto events = Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().eventId, 0xC1060002u);
    ASSERT_EQ(events.back().strings.size(), 1u);
    // The event's single string is the code kHostTooOld written in hexadecimal with small letters.
    EXPECT_EQ(events.back().strings[0], u"0xcc811005");

    char small[8];
    // The vendor text is cut to fit: 8 bytes hold 7 characters and the terminator, and the start
    // itself still succeeds.
    ASSERT_EQ(m_init(0, 0x25000, &m_allocator, sizeof small, small, &version, &context), S_OK);
    EXPECT_STREQ(small, "Quorvan");
    EXPECT_EQ(m_term(context), S_OK);
    ASSERT_EQ(m_init(0, 0x25000, &m_allocator, sizeof vendor, vendor, &version, &context), S_OK);
    EXPECT_STREQ(vendor, "Quorvanta Labs");
    EXPECT_EQ(Events().size(), events.size() + 3);  // initialised, terminated, initialised

    // No service installed counts as disabled; the next try within 20 s is refused
    // without going near the service.
    FakeObject object;
    LONG result = -1;
    // The code of the event doubles as the return value: this is kServiceDisabled, and the call
    // right after it gets kTooSoon. The second check depends on following within the 20 seconds.
    EXPECT_EQ(m_scan(context, &object, &result, 0, 1), HRESULT(0xCC81002C));
    EXPECT_EQ(Events().back().eventId, 0x81060007u);
    EXPECT_EQ(m_scan(context, &object, &result, 0, 1), HRESULT(0xCC81002A));
    EXPECT_EQ(Events().back().eventId, 0x81060006u);
    // The missing context is answered first; otherwise this call, too, would come back as too
    // soon.
    EXPECT_EQ(m_scan(nullptr, &object, &result, 0, 1), E_INVALIDARG);
    EXPECT_EQ(m_term(context), S_OK);
    EXPECT_EQ(m_term(nullptr), S_OK);
    EXPECT_EQ(Events().back().eventId, 0x01060004u);
}

}  // namespace

namespace {

// Reads the rules straight from the configuration, without cache or scanner, to check how a matrix
// becomes one action for each object type.
TEST(StoreScanRules, TheFirstRuleOfAnObjectTypeIsTheOneApplied) {
    auto config = New<RulesConfig, ICfgMgr>();
    // A borrowed pointer; the smart pointer above keeps the object alive. The matrix has to be
    // filled before the read, because the section gets its copy of it when it is requested.
    RulesConfig* made = config.get();
    // What the console edits is the first item of a type; a second one stays behind.
    made->matrix = {{aotInfected, atDropMessage},
                    {aotSuspitious, atJustSkip},
                    {aotInfected, atReplaceWithText}};
    auto read = ReadStoreScanRules(made);
    ASSERT_TRUE(read);
    StoreScanRulesPtr rules = read.value();
    ASSERT_TRUE(rules);
    // Infected objects are listed twice, first with atDropMessage and later with
    // atReplaceWithText; the later one must not overwrite the first. The at() call throws when a
    // type has no entry, so the default for damaged objects must really be in the map.
    EXPECT_EQ(rules->matrix.at(aotInfected), DWORD(atDropMessage));
    EXPECT_EQ(rules->matrix.at(aotSuspitious), DWORD(atJustSkip));
    // The types the section does not name keep their defaults.
    EXPECT_EQ(rules->matrix.at(aotDamaged), DWORD(atRenameAndSkip));
}

}  // namespace
