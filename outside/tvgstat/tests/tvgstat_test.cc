// The statistics component as the service and the report manager use it: records
// land in their tables (their texts as data), old records go after the storage
// period, everything goes on request, the database follows its setting, and a
// report generator gets a connection that answers the reports' queries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reports/reporter.h"
#include "testing/temp_root.h"
#include "tvgstat/adofacade.h"
#include "tvgstat/istatmgr.h"

namespace {

using platform::ComPtr;

struct StatSettings {
    std::u16string path;
    DWORD restricted = 1, unit = 0;
    LONG count = 1;
};

class StatSection : public platform::ComObject<StatSection, IStatMgrCfg> {
public:
    explicit StatSection(StatSettings* s) : m_s(s) {}
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT getPath2Db(BSTR* v) override {
        *v = SysAllocString(m_s->path.c_str());
        return S_OK;
    }
    HRESULT setPath2Db(BSTR) override { return E_NOTIMPL; }
    HRESULT getStorageRestrictionsEnabled(DWORD* v) override {
        *v = m_s->restricted;
        return S_OK;
    }
    HRESULT setStorageRestrictionsEnabled(DWORD) override { return E_NOTIMPL; }
    HRESULT getStoragePeriod(DWORD* v) override {
        *v = m_s->unit;
        return S_OK;
    }
    HRESULT setStoragePeriod(DWORD) override { return E_NOTIMPL; }
    HRESULT getStoragePeriodCount(LONG* v) override {
        *v = m_s->count;
        return S_OK;
    }
    HRESULT setStoragePeriodCount(LONG) override { return E_NOTIMPL; }

private:
    StatSettings* m_s;
};

class Cfg : public platform::ComObject<Cfg, ICfgMgr> {
public:
    HRESULT RequestObject(BSTR ns, REFIID subset, BOOL, IUnknown** section, FILETIME*) override {
        if (subset != IID_IStatMgrCfg || std::u16string(ns) != u"local") return E_FAIL;
        StatSection* s = nullptr;
        StatSection::CreateObject(&s, &settings);
        *section = static_cast<IStatMgrCfg*>(s);
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
    StatSettings settings;
};

// A generator that keeps the connection it is given.
class Reporter : public platform::ComObject<Reporter, IReporter> {
public:
    HRESULT Init(IUnknown* c) override {
        if (!c) return E_INVALIDARG;
        connection.reset();
        return ComPtr<IUnknown>(c).As(&connection) == S_OK ? S_OK : E_INVALIDARG;
    }
    HRESULT Start(ReportStartSettings) override { return S_OK; }
    HRESULT Run() override { return S_OK; }
    HRESULT Cancel() override { return S_OK; }
    HRESULT GetStatus(LONG* s) override {
        *s = kReporterIdle;
        return S_OK;
    }
    ComPtr<_Connection> connection;
};

class StatTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HMODULE lib =
            LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/libtvgstat.so").c_str());
        ASSERT_NE(lib, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        Cfg* c = nullptr;
        Cfg::CreateObject(&c);
        cfg = ComPtr<Cfg>(c, false);
        // Each case its own file, also when the cases share one process.
        cfg->settings.path =
            u"C:\\stat\\" +
            platform::ToUtf16(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            u".dat";
        ASSERT_EQ(
            CoCreateInstance(CLSID_StatMgr, nullptr, CLSCTX_ALL, IID_IStatMgr, stat.put_void()),
            S_OK);
        ASSERT_EQ(stat.As(&collector), S_OK);
    }
    void TearDown() override { platform::SetClockForTesting(nullptr); }

    void SetLocal(int y, int mo, int d, int h) {
        SYSTEMTIME st{};
        st.wYear = WORD(y);
        st.wMonth = WORD(mo);
        st.wDay = WORD(d);
        st.wHour = WORD(h);
        FILETIME lf, uf;
        SystemTimeToFileTime(&st, &lf);
        LocalFileTimeToFileTime(&lf, &uf);
        clock.Set(platform::FileTimeToTicks(uf));
        platform::SetClockForTesting(&clock);
    }

    void Scan(const char16_t* sender, LONG verdict) {
        ComPtr<IUnknown> rec;
        ASSERT_EQ(collector->CreateRecord(1, rec.put()), S_OK);
        ComPtr<IScanStatRecord> r;
        ASSERT_EQ(rec.As(&r), S_OK);
        BSTR s = SysAllocString(sender), v = SysAllocString(u"EICAR-Test-File");
        r->SetSender(s);
        r->SetVirusName(v);
        r->SetStatus(verdict);
        SysFreeString(s);
        SysFreeString(v);
        ASSERT_EQ(collector->Submit(rec.get()), S_OK);
    }
    void Spam(LONG category) {
        ComPtr<IUnknown> rec;
        ASSERT_EQ(collector->CreateRecord(2, rec.put()), S_OK);
        ComPtr<ISpamStatRecord> r;
        ASSERT_EQ(rec.As(&r), S_OK);
        r->SetCategory(category);
        ASSERT_EQ(collector->Submit(rec.get()), S_OK);
    }
    DWORD Count(const char16_t* table) {
        BSTR t = SysAllocString(table);
        DWORD n = 0;
        EXPECT_EQ(stat->CountRows(t, 0, 1e6, &n), S_OK);
        SysFreeString(t);
        return n;
    }

    platform::ManualClock clock;
    ComPtr<Cfg> cfg;
    ComPtr<IStatMgr> stat;
    ComPtr<IStatCollector> collector;
};

TEST_F(StatTest, RecordsLandInTheirTablesAndCanBeDeleted) {
    EXPECT_EQ(stat->Init(nullptr, cfg.get()), E_POINTER);
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    EXPECT_EQ(stat->Init(cfg.get(), cfg.get()), E_UNEXPECTED);
    BSTR path = nullptr;
    ASSERT_EQ(stat->GetDatabasePath(&path), S_OK);
    EXPECT_EQ(std::u16string(path), cfg->settings.path);
    SysFreeString(path);
    EXPECT_TRUE(std::filesystem::exists(platform::ToHostPath(cfg->settings.path)));

    Scan(u"x'); DROP TABLE scanstat; --", 3);
    Scan(u"b@x", 1);
    Spam(9);
    EXPECT_EQ(Count(u"scanstat"), 2u);
    EXPECT_EQ(Count(u"asscanstat"), 1u);
    DWORD n = 0;
    BSTR other = SysAllocString(u"sqlite_master");
    EXPECT_EQ(stat->CountRows(other, 0, 1e6, &n), E_INVALIDARG);
    SysFreeString(other);
    ComPtr<IUnknown> rec;
    EXPECT_EQ(collector->CreateRecord(3, rec.put()), E_INVALIDARG);
    EXPECT_EQ(collector->Submit(cfg.get()), E_INVALIDARG);

    ASSERT_EQ(stat->DeleteStatistics(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 0u);
    EXPECT_EQ(Count(u"asscanstat"), 0u);
    EXPECT_EQ(stat->Term(), S_OK);
    EXPECT_EQ(stat->Term(), S_FALSE);
    EXPECT_EQ(stat->DeleteStatistics(), E_UNEXPECTED);
}

// Records are written behind the caller: whatever several threads submitted is there
// for the next reader, and what is still queued when the component ends is written
// before it ends.
TEST_F(StatTest, SubmittedRecordsAreAllWrittenBeforeTheyAreReadOrTheComponentEnds) {
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < 50; ++i) Scan(u"a@x", 1);
            CoUninitialize();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count(u"scanstat"), 200u);

    for (int i = 0; i < 30; ++i) Spam(1);
    ASSERT_EQ(stat->Term(), S_OK);
    EXPECT_EQ(collector->Submit(nullptr), E_POINTER);
    ComPtr<IUnknown> late;
    ASSERT_EQ(collector->CreateRecord(2, late.put()), S_OK);
    EXPECT_EQ(collector->Submit(late.get()), E_UNEXPECTED);
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    EXPECT_EQ(Count(u"asscanstat"), 30u);
    EXPECT_EQ(Count(u"scanstat"), 200u);
}

// Rows read from the file itself, as an outside reader (the end-to-end tests, a
// support engineer) sees them; -1 when the file cannot be read.
long long RowsInFile(const std::string& file, const char* table) {
    platform::sqlite::Connection db;
    if (db.Open(file, SQLITE_OPEN_READONLY, 5000) != SQLITE_OK) return -1;
    platform::sqlite::Statement count(db.get(), std::string("SELECT COUNT(*) FROM ") + table,
                                      platform::sqlite::Keep::No);
    return count.Step() == SQLITE_ROW ? count.Int(0) : -1;
}

// The rows of a burst share commits, at most one per hold time, and a row nobody
// asks for still reaches the file a bounded time after it came. The write-ahead file
// shows the commits: each appends the pages it changed (a row alone changes three or
// four), and nothing copies them back while the component's connection is open and
// the file is far from its checkpoint size.
TEST_F(StatTest, RowsOfABurstShareCommitsAndReachTheFileSoonWithoutAReader) {
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    const std::string file = platform::ToHostPath(cfg->settings.path);
    Scan(u"first@x", 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RowsInFile(file, "scanstat") != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(RowsInFile(file, "scanstat"), 1);

    std::error_code ec;
    const auto walBefore = std::filesystem::file_size(file + "-wal", ec);
    ASSERT_FALSE(ec);
    constexpr int kRows = 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; ++i) {
        Scan(u"a@x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    EXPECT_EQ(Count(u"scanstat"), DWORD(kRows + 1));
    const auto walAfter = std::filesystem::file_size(file + "-wal", ec);
    ASSERT_FALSE(ec);
    const long long frames =
        (static_cast<long long>(walAfter) - static_cast<long long>(walBefore)) / (4096 + 24);
    // A commit per row would be some 300 frames; one per 50 ms (and the reader's) at
    // most eight pages each. On a machine so slow that the loop took seconds the bound
    // grows with it (and cannot tell the two apart any more).
    const long long commits = took / 50 + 2;
    EXPECT_LE(frames, 8 * commits) << "loop took " << took << " ms";
}

TEST_F(StatTest, RecordsOlderThanTheStoragePeriodGo) {
    cfg->settings.unit = 0;  // days
    cfg->settings.count = 2;
    SetLocal(2027, 3, 1, 12);
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    Scan(u"old@x", 3);
    Spam(9);
    SetLocal(2027, 3, 3, 11);
    Scan(u"new@x", 3);
    ASSERT_EQ(stat->PurgeExpired(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 2u);  // not yet two days
    SetLocal(2027, 3, 3, 13);
    ASSERT_EQ(stat->PurgeExpired(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 1u);
    EXPECT_EQ(Count(u"asscanstat"), 0u);

    // Without the restriction nothing goes.
    cfg->settings.restricted = 0;
    ASSERT_EQ(stat->ReloadSettings(), S_OK);
    SetLocal(2030, 1, 1, 0);
    ASSERT_EQ(stat->PurgeExpired(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 1u);
}

TEST_F(StatTest, ReloadMovesToTheConfiguredDatabase) {
    const std::u16string first = cfg->settings.path;
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    Scan(u"a@x", 3);
    cfg->settings.path = u"C:\\stat2\\other.dat";
    ASSERT_EQ(stat->ReloadSettings(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 0u);
    BSTR path = nullptr;
    ASSERT_EQ(stat->GetDatabasePath(&path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\stat2\\other.dat");
    SysFreeString(path);
    // Rows written after the move land in the new database, and only there.
    Scan(u"b@x", 1);
    Spam(9);
    EXPECT_EQ(Count(u"scanstat"), 1u);
    EXPECT_EQ(Count(u"asscanstat"), 1u);
    cfg->settings.path = first;
    ASSERT_EQ(stat->ReloadSettings(), S_OK);
    EXPECT_EQ(Count(u"scanstat"), 1u);
    EXPECT_EQ(Count(u"asscanstat"), 0u);
}

TEST_F(StatTest, GeneratorsGetAConnectionThatAnswersTheReportsQueries) {
    ASSERT_EQ(stat->Init(cfg.get(), cfg.get()), S_OK);
    Scan(u"a@x", 3);
    Scan(u"a@x", 3);
    Scan(u"b@x", 1);
    ComPtr<IStatConnectionSource> source;
    ASSERT_EQ(stat.As(&source), S_OK);
    EXPECT_EQ(source->ConnectReporter(nullptr), E_INVALIDARG);
    EXPECT_EQ(source->ConnectReporter(cfg.get()), E_NOINTERFACE);
    Reporter* r = nullptr;
    Reporter::CreateObject(&r);
    ComPtr<Reporter> reporter(r, false);
    ASSERT_EQ(source->ConnectReporter(static_cast<IReporter*>(reporter.get())), S_OK);
    ASSERT_TRUE(reporter->connection);

    // The command class is created by its ProgID, as the generators do.
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"ADODB.Command", &clsid), S_OK);
    ComPtr<_Command> command;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Command, command.put_void()),
        S_OK);
    ComPtr<Parameters> params;
    ASSERT_EQ(command->get_Parameters(params.put()), S_OK);
    for (auto [name, value] : {std::pair{u"prmDateTo", 1e6}, std::pair{u"prmDateFrom", 0.0}}) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DATE;
        v.date = value;
        BSTR n = SysAllocString(name);
        ComPtr<_Parameter> p;
        ASSERT_EQ(command->CreateParameter(n, adDate, adParamInput, 0, v, p.put()), S_OK);
        SysFreeString(n);
        ASSERT_EQ(params->Append(p.get()), S_OK);
    }
    BSTR text = SysAllocString(
        u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE (verdict =3 Or "
        u"verdict =2) And (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])");
    command->put_CommandText(text);
    SysFreeString(text);
    ASSERT_EQ(command->putref_ActiveConnection(reporter->connection.get()), S_OK);
    ComPtr<_Recordset> rs;
    ASSERT_EQ(command->Execute(nullptr, nullptr, adCmdText, rs.put()), S_OK);
    ComPtr<Fields> fields;
    ASSERT_EQ(rs->get_Fields(fields.put()), S_OK);
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_BSTR;
    index.bstrVal = SysAllocString(u"processedfiles");
    ComPtr<Field> f;
    ASSERT_EQ(fields->get_Item(index, f.put()), S_OK);
    VariantClear(&index);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(f->get_Value(&v), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 2);
}

}  // namespace
