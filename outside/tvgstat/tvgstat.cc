// The outside statistics component: keeps the statistics tables in a SQLite
// database (the file named by the "StatMgr" section), fills them from the records
// the service's statistics sink submits, deletes what is older than the configured
// storage period, and gives report generators a read-only connection to it.
// Every statement is parameterised.
//
// Submitted records are written by a thread of the component's own, all that came
// meanwhile in one transaction: the service submits them from its log thread, which
// must not wait for the database's flush to the disk once per record. Commits come
// kHoldFor apart at most often: a record that comes sooner after one waits for the
// next, with those that follow it (under load a commit per message was most of the
// service's writes to the disk and of its file locks). Everything that reads or
// deletes records, and Term, first has what was submitted before written at once.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adoimpl.h"
#include "common/calendartime.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reports/reporter.h"
#include "statdb.h"
#include "tvgstat/istatmgr.h"
#include "tvgstat/tvgstat_rpc.h"

namespace {

using platform::ComPtr;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

// Storage period units of the "StatMgr" section.
enum : DWORD { kDay = 0, kWeek = 1, kMonth = 2, kYear = 3 };

constexpr ULONGLONG kPurgeInterval = 3600ull * platform::kTicksPerSecond;

std::string Utf8(BSTR b) {
    return b ? platform::ToUtf8(std::u16string_view(b, SysStringLen(b))) : "";
}

// Local time now, whole seconds, as an OLE date: the records' timestamper.
DATE LocalStamp() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    st.wMilliseconds = 0;
    DATE d = 0;
    SystemTimeToVariantTime(&st, &d);
    return d;
}

class CScanRecord final : public platform::ComObject<CScanRecord, IScanStatRecord> {
public:
    HRESULT Clear() override {
        m = {};
        return S_OK;
    }
    HRESULT SetRecipients(BSTR v) override { return Set(&m.recipients, v); }
    HRESULT SetSender(BSTR v) override { return Set(&m.sender, v); }
    HRESULT SetStatus(LONG v) override { return Set(&m.status, v); }
    HRESULT SetVirusName(BSTR v) override { return Set(&m.virus, v); }
    HRESULT SetReserved(LONG) override { return S_OK; }
    HRESULT SetContentSize(LONG v) override { return Set(&m.size, v); }
    HRESULT SetBackedUp(LONG v) override { return Set(&m.saved, v); }
    struct Fields {
        std::string recipients, sender, virus;
        LONG status = 0, saved = 0, size = 0;
    } m;

private:
    static HRESULT Set(std::string* f, BSTR v) {
        *f = Utf8(v);
        return S_OK;
    }
    static HRESULT Set(LONG* f, LONG v) {
        *f = v;
        return S_OK;
    }
};

class CSpamRecord final : public platform::ComObject<CSpamRecord, ISpamStatRecord> {
public:
    HRESULT Clear() override {
        m = {};
        return S_OK;
    }
    HRESULT SetRecipients(BSTR v) override { return Set(&m.recipients, v); }
    HRESULT SetSender(BSTR v) override { return Set(&m.sender, v); }
    HRESULT SetCategory(LONG v) override { return Set(&m.category, v); }
    HRESULT SetContentSize(LONG v) override { return Set(&m.size, v); }
    HRESULT SetAction(LONG v) override { return Set(&m.action, v); }
    HRESULT SetBackedUp(LONG v) override { return Set(&m.saved, v); }
    struct Fields {
        std::string recipients, sender;
        LONG category = 0, size = 0, action = 0, saved = 0;
    } m;

private:
    static HRESULT Set(std::string* f, BSTR v) {
        *f = Utf8(v);
        return S_OK;
    }
    static HRESULT Set(LONG* f, LONG v) {
        *f = v;
        return S_OK;
    }
};

class CStatMgr final
    : public platform::ComObject<CStatMgr, IStatMgr, IStatCollector, IStatConnectionSource> {
public:
    ~CStatMgr() override { Term(); }

    HRESULT Init(IUnknown* cfg, IUnknown* tasker) override {
        if (!cfg || !tasker) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (m_db) return E_UNEXPECTED;
        // Without a configuration manager the defaults apply.
        ComPtr<IUnknown>(cfg).As(&m_cfg);
        ReadSettings();
        HRESULT hr = Open();
        if (SUCCEEDED(hr)) {
            PurgeLocked();
            StartWriter();
        }
        return hr;
    }
    HRESULT Term() override {
        StopWriter();
        std::lock_guard lock(m_mu);
        m_cfg.reset();
        if (!m_db) return S_FALSE;
        m_db.Close();
        return S_OK;
    }
    HRESULT CountRows(BSTR table, DATE from, DATE to, DWORD* count) override {
        if (!count) return E_POINTER;
        std::string t = Utf8(table);
        // Table names cannot be bound; only the two known ones are accepted.
        if (t != "scanstat" && t != "asscanstat") return E_INVALIDARG;
        Flush();
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        std::string sql =
            "SELECT COUNT(*) FROM " + t + " WHERE timestamper >= ?1 AND timestamper <= ?2";
        Statement st(m_db.get(), sql);
        if (st.BindDouble(1, from).BindDouble(2, to).Step() != SQLITE_ROW) return E_FAIL;
        *count = DWORD(st.Int(0));
        return S_OK;
    }
    HRESULT GetDatabasePath(BSTR* path) override {
        if (!path) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        *path = SysAllocString(m_path.c_str());
        return *path ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT DeleteStatistics() override {
        Flush();
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        Transaction tx(m_db.get(), true);
        if (tx.Begun() != SQLITE_OK) return E_FAIL;
        for (const char* sql : {"DELETE FROM scanstat", "DELETE FROM asscanstat"})
            if (Statement(m_db.get(), sql).Run() != SQLITE_OK) return E_FAIL;
        return tx.Commit() == SQLITE_OK ? S_OK : E_FAIL;
    }
    HRESULT PurgeExpired() override {
        Flush();
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        return PurgeLocked();
    }
    HRESULT ReloadSettings() override {
        Flush();
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        const std::u16string oldPath = m_path;
        ReadSettings();
        if (ResolvePath() != oldPath) {
            platform::sqlite::Connection old = std::move(m_db);
            HRESULT hr = Open();
            if (FAILED(hr)) {
                // Keep collecting into the database that works.
                m_db = std::move(old);
                m_path = oldPath;
                return hr;
            }
        }
        return PurgeLocked();
    }

    HRESULT ConnectReporter(IUnknown* generator) override {
        if (!generator) return E_INVALIDARG;
        ComPtr<IReporter> reporter;
        if (FAILED(ComPtr<IUnknown>(generator).As(&reporter))) return E_NOINTERFACE;
        std::string host;
        Flush();
        {
            std::lock_guard lock(m_mu);
            if (!m_db) return E_UNEXPECTED;
            host = platform::ToHostPath(m_path);
        }
        ComPtr<_Connection> connection;
        HRESULT hr = tvgstat::OpenAdoConnection(host, connection.put());
        if (FAILED(hr)) return hr;
        return reporter->Init(connection.get());
    }

    HRESULT CreateRecord(LONG kind, IUnknown** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (kind == 1) {
            CScanRecord* r = nullptr;
            HRESULT hr = CScanRecord::CreateObject(&r);
            if (SUCCEEDED(hr)) *out = static_cast<IScanStatRecord*>(r);
            return hr;
        }
        if (kind == 2) {
            CSpamRecord* r = nullptr;
            HRESULT hr = CSpamRecord::CreateObject(&r);
            if (SUCCEEDED(hr)) *out = static_cast<ISpamStatRecord*>(r);
            return hr;
        }
        return E_INVALIDARG;
    }
    HRESULT Submit(IUnknown* record) override {
        if (!record) return E_POINTER;
        ComPtr<IUnknown> r(record);
        ComPtr<IScanStatRecord> scan;
        ComPtr<ISpamStatRecord> spam;
        Row row;
        row.stamp = LocalStamp();
        // Only our own record classes are accepted; the objects behind the
        // interfaces are created by CreateRecord in this library.
        if (SUCCEEDED(r.As(&scan)) && dynamic_cast<CScanRecord*>(scan.get())) {
            row.scan = static_cast<CScanRecord*>(scan.get())->m;
        } else if (SUCCEEDED(r.As(&spam)) && dynamic_cast<CSpamRecord*>(spam.get())) {
            row.spam = static_cast<CSpamRecord*>(spam.get())->m;
            row.isSpam = true;
        } else {
            return E_INVALIDARG;
        }
        std::lock_guard lock(m_rowsMu);
        if (!m_writerRunning) return E_UNEXPECTED;
        try {
            m_rows.push_back(std::move(row));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The writer waits for the first row, or for its time to be up; a full batch
        // goes at once.
        if (m_rows.size() == 1 || m_rows.size() >= kMaxHeld) m_rowsCv.notify_one();
        return S_OK;
    }

    // Commits come this far apart at most often; rows held at once at most.
    static constexpr std::chrono::milliseconds kHoldFor{50};
    static constexpr std::size_t kMaxHeld = 1024;

private:
    struct Settings {
        std::u16string path;  // as configured; empty: the default
        DWORD restricted = 1;
        DWORD unit = kMonth;
        LONG count = 3;
    };

    void ReadSettings() {
        m_settings = Settings{};
        if (!m_cfg) return;
        ComPtr<IUnknown> unk;
        const platform::Bstr ns = platform::Bstr::Copy(u"local");
        HRESULT hr = m_cfg->RequestObject(ns.get(), IID_IStatMgrCfg, FALSE, unk.put(), nullptr);
        ComPtr<IStatMgrCfg> section;
        if (FAILED(hr) || !unk || FAILED(unk.As(&section))) return;
        platform::Bstr path;
        if (SUCCEEDED(section->getPath2Db(path.put())) && path.get()) m_settings.path = path.str();
        section->getStorageRestrictionsEnabled(&m_settings.restricted);
        section->getStoragePeriod(&m_settings.unit);
        section->getStoragePeriodCount(&m_settings.count);
    }

    // The configured file; a relative name lies in the folder of the program that
    // loaded the component (the product's folder, where the service runs). Without a
    // setting: the common application-data folder.
    std::u16string ResolvePath() const {
        const std::u16string& p = m_settings.path;
        if (p.empty()) {
            auto folder = platform::SpecialFolder(CSIDL_COMMON_APPDATA);
            return folder ? *folder + u"\\TVG4Exchange\\ztrstat.dat" : std::u16string();
        }
        bool absolute = (p.size() > 1 && p[1] == u':') || p[0] == u'\\' || p[0] == u'/';
        if (absolute) return p;
        WCHAR module[1024] = {};
        DWORD n = GetModuleFileNameW(nullptr, module, 1024);
        std::u16string folder(module, n);
        auto slash = folder.find_last_of(u"\\/");
        folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
        return folder + p;
    }

    HRESULT Open() {
        m_path = ResolvePath();
        if (m_path.empty()) return E_FAIL;
        std::string host = platform::ToHostPath(m_path);
        CreateParents(host);
        platform::sqlite::Connection db;
        if (db.Open(host, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    5000) != SQLITE_OK)
            return E_FAIL;
        // In the write-ahead log, commits need no flush of their own to keep the file
        // whole: what a power cut can cost is the last rows, never the database.
        if (platform::sqlite::Exec(db.get(), tvgstat::kStatSchema) != SQLITE_OK ||
            platform::sqlite::Exec(db.get(), "PRAGMA synchronous=NORMAL") != SQLITE_OK)
            return E_FAIL;
        ::chmod(host.c_str(), 0600);
        m_db = std::move(db);
        return S_OK;
    }

    HRESULT PurgeLocked() {
        m_lastPurge = platform::NowTicks();
        if (!m_settings.restricted || m_settings.count <= 0) return S_OK;
        SYSTEMTIME now;
        GetLocalTime(&now);
        now.wMilliseconds = 0;
        CSystemTime cutoff(now);
        const int n = m_settings.count;
        HRESULT hr = S_OK;
        switch (m_settings.unit) {
            case kDay:
                hr = cutoff.AddDays(-n);
                break;
            case kWeek:
                hr = n > 0x7FFFFFFF / 7 ? E_FAIL : cutoff.AddDays(-7 * n);
                break;
            case kMonth:
                hr = cutoff.AddMonths(-n);
                break;
            case kYear:
                hr = cutoff.AddYears(-n);
                break;
            default:
                return S_OK;
        }
        // A period reaching before the calendar keeps everything.
        if (FAILED(hr)) return S_OK;
        DATE limit = 0;
        if (!SystemTimeToVariantTime(&cutoff.Value(), &limit)) return S_OK;
        HRESULT result = S_OK;
        for (const char* sql : {"DELETE FROM scanstat WHERE timestamper < ?1",
                                "DELETE FROM asscanstat WHERE timestamper < ?1"}) {
            Statement st(m_db.get(), sql);
            if (st.Prepared() != SQLITE_OK) return E_FAIL;
            if (st.BindDouble(1, limit).Run() != SQLITE_OK) result = E_FAIL;
        }
        return result;
    }

    static void CreateParents(const std::string& host) {
        for (std::size_t i = 1; i < host.size(); ++i)
            if (host[i] == '/') ::mkdir(host.substr(0, i).c_str(), 0700);
    }

    struct Row {
        DATE stamp = 0;
        bool isSpam = false;
        CScanRecord::Fields scan;
        CSpamRecord::Fields spam;
    };

    // One row into its table; the caller holds m_mu with a transaction open. The two
    // inserts are kept prepared by the connection.
    bool InsertLocked(const Row& row) {
        Statement st(m_db.get(), row.isSpam ? "INSERT INTO asscanstat(timestamper, recipients,"
                                              " senderaddr, sclrate, msgsize, appliedaction,"
                                              " issaved) VALUES(?1,?2,?3,?4,?5,?6,?7)"
                                            : "INSERT INTO scanstat(timestamper, recipients,"
                                              " senderaddr, virusname, verdict, issaved, objsize)"
                                              " VALUES(?1,?2,?3,?4,?5,?6,?7)");
        st.BindDouble(1, row.stamp);
        if (!row.isSpam) {
            const auto& f = row.scan;
            st.Bind(2, std::string_view(f.recipients))
                .Bind(3, std::string_view(f.sender))
                .Bind(4, std::string_view(f.virus))
                .Bind(5, std::int64_t(f.status))
                .Bind(6, std::int64_t(f.saved))
                .Bind(7, std::int64_t(f.size));
        } else {
            const auto& f = row.spam;
            st.Bind(2, std::string_view(f.recipients))
                .Bind(3, std::string_view(f.sender))
                .Bind(4, std::int64_t(f.category))
                .Bind(5, std::int64_t(f.size))
                .Bind(6, std::int64_t(f.action))
                .Bind(7, std::int64_t(f.saved));
        }
        return st.Run() == SQLITE_OK;
    }

    // Writes the rows in one transaction; a row that fails is left out, the others
    // stay.
    void WriteRows(const std::vector<Row>& rows) {
        std::lock_guard lock(m_mu);
        if (!m_db) return;
        // Without the transaction each row commits alone.
        Transaction batch(m_db.get(), true);
        for (const Row& row : rows) InsertLocked(row);
        if (batch.Begun() == SQLITE_OK) batch.Commit();
        if (platform::NowTicks() - m_lastPurge >= kPurgeInterval) PurgeLocked();
    }

    void WriterLoop() {
        std::unique_lock lock(m_rowsMu);
        for (;;) {
            m_rowsCv.wait(lock, [&] { return !m_rows.empty() || m_stopWriter; });
            if (m_rows.empty()) return;
            // Someone who waits for the rows (a reader, a stop) has them written now.
            m_rowsCv.wait_until(lock, m_lastCommit + kHoldFor, [&] {
                return m_stopWriter || m_flushWanted > 0 || m_rows.size() >= kMaxHeld;
            });
            std::vector<Row> rows;
            rows.swap(m_rows);
            m_writing = true;
            m_lastCommit = Clock::now();
            lock.unlock();
            WriteRows(rows);
            lock.lock();
            m_writing = false;
            m_doneCv.notify_all();
        }
    }

    void StartWriter() {
        std::lock_guard lock(m_rowsMu);
        if (m_writerRunning) return;
        m_stopWriter = false;
        m_writer = std::jthread([this] { WriterLoop(); });
        m_writerRunning = true;
    }

    // Writes what is queued, then ends the thread; later submissions are refused.
    void StopWriter() {
        std::jthread writer;
        {
            std::lock_guard lock(m_rowsMu);
            if (!m_writerRunning) return;
            m_writerRunning = false;
            m_stopWriter = true;
            m_rowsCv.notify_all();
            writer.swap(m_writer);
        }
        writer.join();
    }

    // Has every row submitted before written, without waiting for the writer's time,
    // and waits until it is. Never called with m_mu held: the writer needs it.
    void Flush() {
        std::unique_lock lock(m_rowsMu);
        ++m_flushWanted;
        m_rowsCv.notify_one();
        m_doneCv.wait(lock, [&] { return (m_rows.empty() || !m_writerRunning) && !m_writing; });
        --m_flushWanted;
    }

    using Clock = std::chrono::steady_clock;
    std::mutex m_rowsMu;
    std::condition_variable m_rowsCv, m_doneCv;
    std::vector<Row> m_rows;
    std::jthread m_writer;
    bool m_writerRunning = false;
    bool m_stopWriter = false;
    bool m_writing = false;
    int m_flushWanted = 0;
    Clock::time_point m_lastCommit{};

    std::mutex m_mu;
    platform::sqlite::Connection m_db;
    std::u16string m_path;
    ComPtr<ICfgMgr> m_cfg;
    Settings m_settings;
    ULONGLONG m_lastPurge = 0;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_StatMgr, &platform::NewFactory<CStatMgr>},
    {&CLSID_AdoCommand,
     &platform::NewFactory<platform::MadeBy<_Command, &tvgstat::CreateAdoCommand>>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
