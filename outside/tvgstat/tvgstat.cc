// Stand-in for the outside statistics manager: keeps the two statistics tables
// (store scanning results in "scanstat", SMTP filter results in "asscanstat") in
// a SQLite database below the common application-data folder, fed by the
// service's statistics sink, and names the file to the report generators.
// Every statement is parameterised.
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "platform/comobj.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "tvgstat/istatmgr.h"

namespace {

std::string Utf8(BSTR b) {
    return b ? platform::ToUtf8(std::u16string_view(b, SysStringLen(b))) : "";
}

ULONGLONG Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

class CStatMgr;

class CScanRecord : public platform::ComObject<CScanRecord, IScanStatRecord> {
public:
    HRESULT Clear() override {
        m = {};
        return S_OK;
    }
    HRESULT SetObjectName(BSTR v) override { return Set(&m.object, v); }
    HRESULT SetFolder(BSTR v) override { return Set(&m.folder, v); }
    HRESULT SetStatus(LONG v) override { return Set(&m.status, v); }
    HRESULT SetDetected(BSTR v) override { return Set(&m.detected, v); }
    HRESULT SetValue7(LONG v) override { return Set(&m.value7, v); }
    HRESULT SetValue6(LONG v) override { return Set(&m.value6, v); }
    HRESULT SetAction(LONG v) override { return Set(&m.action, v); }
    struct Fields {
        std::string object, folder, detected;
        LONG status = 0, action = 0, value6 = 0, value7 = 0;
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

class CSpamRecord : public platform::ComObject<CSpamRecord, ISpamStatRecord> {
public:
    HRESULT Clear() override {
        m = {};
        return S_OK;
    }
    HRESULT SetSender(BSTR v) override { return Set(&m.sender, v); }
    HRESULT SetSubject(BSTR v) override { return Set(&m.subject, v); }
    HRESULT SetCategory(LONG v) override { return Set(&m.category, v); }
    HRESULT SetAction(LONG v) override { return Set(&m.action, v); }
    HRESULT SetValue4(LONG v) override { return Set(&m.value4, v); }
    HRESULT SetValue5(LONG v) override { return Set(&m.value5, v); }
    struct Fields {
        std::string sender, subject;
        LONG category = 0, action = 0, value4 = 0, value5 = 0;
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

class CStatMgr : public platform::ComObject<CStatMgr, IStatMgr, IStatCollector, IStatDatabase> {
public:
    ~CStatMgr() override { Term(); }

    HRESULT Init(IUnknown* cfg, IUnknown* tasker) override {
        if (!cfg || !tasker) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (m_db) return E_UNEXPECTED;
        auto folder = platform::SpecialFolder(CSIDL_COMMON_APPDATA);
        if (!folder) return E_FAIL;
        std::u16string dir = *folder + u"\\TVG4Exchange";
        CreateDirectoryPath(dir);
        m_path = dir + u"\\tvgstat.db";
        std::string host = platform::ToHostPath(m_path);
        if (sqlite3_open_v2(host.c_str(), &m_db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            return E_FAIL;
        }
        sqlite3_busy_timeout(m_db, 5000);
        const char* schema =
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE IF NOT EXISTS scanstat(time INTEGER NOT NULL, object TEXT, folder TEXT,"
            " detected TEXT, status INTEGER, action INTEGER, value6 INTEGER, value7 INTEGER);"
            "CREATE TABLE IF NOT EXISTS asscanstat(time INTEGER NOT NULL, sender TEXT,"
            " subject TEXT, category INTEGER, action INTEGER, value4 INTEGER, value5 INTEGER);"
            "CREATE INDEX IF NOT EXISTS scanstat_time ON scanstat(time);"
            "CREATE INDEX IF NOT EXISTS asscanstat_time ON asscanstat(time);";
        if (sqlite3_exec(m_db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
            return E_FAIL;
        }
        return S_OK;
    }
    HRESULT Term() override {
        std::lock_guard lock(m_mu);
        if (!m_db) return S_FALSE;
        sqlite3_close(m_db);
        m_db = nullptr;
        return S_OK;
    }
    HRESULT CountRows(BSTR table, ULONGLONG from, ULONGLONG to, DWORD* count) override {
        if (!count) return E_POINTER;
        std::string t = Utf8(table);
        // Table names cannot be bound; only the two known ones are accepted.
        if (t != "scanstat" && t != "asscanstat") return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        std::string sql = "SELECT COUNT(*) FROM " + t + " WHERE time >= ?1 AND time < ?2";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return E_FAIL;
        sqlite3_bind_int64(st, 1, sqlite3_int64(from));
        sqlite3_bind_int64(st, 2, sqlite3_int64(to));
        HRESULT hr = E_FAIL;
        if (sqlite3_step(st) == SQLITE_ROW) {
            *count = DWORD(sqlite3_column_int64(st, 0));
            hr = S_OK;
        }
        sqlite3_finalize(st);
        return hr;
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
        platform::ComPtr<IUnknown> r(record);
        platform::ComPtr<IScanStatRecord> scan;
        platform::ComPtr<ISpamStatRecord> spam;
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        sqlite3_stmt* st = nullptr;
        if (SUCCEEDED(r.As(&scan))) {
            // Our own record class: the object behind the interface is a CScanRecord.
            const auto& f = static_cast<CScanRecord*>(scan.get())->m;
            if (sqlite3_prepare_v2(m_db, "INSERT INTO scanstat VALUES(?1,?2,?3,?4,?5,?6,?7,?8)", -1,
                                   &st, nullptr) != SQLITE_OK)
                return E_FAIL;
            sqlite3_bind_int64(st, 1, sqlite3_int64(Now()));
            sqlite3_bind_text(st, 2, f.object.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, f.folder.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, f.detected.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, f.status);
            sqlite3_bind_int(st, 6, f.action);
            sqlite3_bind_int(st, 7, f.value6);
            sqlite3_bind_int(st, 8, f.value7);
        } else if (SUCCEEDED(r.As(&spam))) {
            const auto& f = static_cast<CSpamRecord*>(spam.get())->m;
            if (sqlite3_prepare_v2(m_db, "INSERT INTO asscanstat VALUES(?1,?2,?3,?4,?5,?6,?7)", -1,
                                   &st, nullptr) != SQLITE_OK)
                return E_FAIL;
            sqlite3_bind_int64(st, 1, sqlite3_int64(Now()));
            sqlite3_bind_text(st, 2, f.sender.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, f.subject.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 4, f.category);
            sqlite3_bind_int(st, 5, f.action);
            sqlite3_bind_int(st, 6, f.value4);
            sqlite3_bind_int(st, 7, f.value5);
        } else {
            return E_INVALIDARG;
        }
        int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE ? S_OK : E_FAIL;
    }

    HRESULT GetDatabasePath(BSTR* path) override {
        if (!path) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (!m_db) return E_UNEXPECTED;
        *path = SysAllocString(m_path.c_str());
        return *path ? S_OK : E_OUTOFMEMORY;
    }

private:
    static void CreateDirectoryPath(const std::u16string& dir) {
        std::string host = platform::ToHostPath(dir);
        std::string cur;
        for (std::size_t i = 1; i <= host.size(); ++i) {
            if (i == host.size() || host[i] == '/') {
                cur = host.substr(0, i);
                ::mkdir(cur.c_str(), 0700);
            }
        }
    }

    std::mutex m_mu;
    sqlite3* m_db = nullptr;
    std::u16string m_path;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_StatMgr, &platform::NewFactory<CStatMgr>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
