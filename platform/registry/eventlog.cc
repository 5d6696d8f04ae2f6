// The event log in <machine root>/eventlog.db: one row per ReportEventW.
#include "platform/eventlog.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/computer.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sqlite_store.h"

using platform::detail::Database;
using platform::detail::FoldName;
using platform::detail::Statement;
using platform::detail::Transaction;

namespace {

int InitSchema(sqlite3* db) {
    return sqlite3_exec(db,
                        "CREATE TABLE IF NOT EXISTS events("
                        " record INTEGER PRIMARY KEY AUTOINCREMENT,"
                        " source TEXT NOT NULL,"
                        " source_fold TEXT NOT NULL,"
                        " type INTEGER NOT NULL,"
                        " category INTEGER NOT NULL,"
                        " event_id INTEGER NOT NULL,"
                        " num_strings INTEGER NOT NULL,"
                        " strings BLOB NOT NULL,"  // UTF-8 texts, each ended by a NUL
                        " data BLOB NOT NULL,"
                        " time INTEGER NOT NULL,"
                        " pid INTEGER NOT NULL);"
                        // The log's size as the limit counts it, kept beside the rows
                        // so that a report does not sum the whole log.
                        "CREATE TABLE IF NOT EXISTS events_size("
                        " id INTEGER PRIMARY KEY CHECK(id = 1),"
                        " total INTEGER NOT NULL);"
                        "INSERT OR IGNORE INTO events_size(id, total) SELECT 1, "
                        " COALESCE(SUM(length(CAST(source AS BLOB)) + length(strings) +"
                        " length(data) + 64), 0) FROM events;",
                        nullptr, nullptr, nullptr);
}

// What one row counts against the maximum size: its texts and data and a fixed part
// for the numbers, as the platform's log counts a record's whole length.
constexpr std::int64_t kRecordOverhead = 64;
constexpr const char* kRowSize =
    "length(CAST(source AS BLOB)) + length(strings) + length(data) + 64";

// The platform's limit on one insertion string, in characters.
constexpr std::size_t kMaxStringChars = 31839;
inline constexpr DWORD kRpcInvalidBound = 1734;  // RPC_S_INVALID_BOUND

std::int64_t ReadMaxLogSize() {
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::eventlog::kSettingsKey, 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        LSTATUS rc = RegQueryValueExW(key, u"MaxSize", nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || type != REG_DWORD) value = 0;
    }
    if (value == 0) return platform::eventlog::kDefaultMaxSize;
    return std::max<std::int64_t>(value, platform::eventlog::kMinMaxSize);
}

// The setting as last read, read again whenever the registry may have changed: every
// record needs it, and reading it costs more than writing the record.
std::int64_t MaxLogSize() {
    static std::mutex mu;
    static std::uint64_t stamp = 0;
    static std::int64_t value = 0;
    const std::uint64_t now = platform::reg::ChangeStamp();
    {
        std::lock_guard lock(mu);
        if (stamp == now) return value;
    }
    const std::int64_t read = ReadMaxLogSize();
    std::lock_guard lock(mu);
    stamp = now;
    value = read;
    return read;
}

// Deletes the oldest rows until the log fits `max` again. Inside the caller's write
// transaction.
int TrimToMaxSize(sqlite3* db, std::int64_t max) {
    Statement total(db, "SELECT total FROM events_size WHERE id = 1");
    if (total.Step() != SQLITE_ROW) return SQLITE_CORRUPT;
    std::int64_t excess = total.Int(0) - max;
    if (excess <= 0) return SQLITE_DONE;
    std::string sql = std::string("SELECT record, ") + kRowSize + " FROM events ORDER BY record";
    Statement oldest(db, sql.c_str());
    std::int64_t last = 0, freed = 0;
    while (freed < excess && oldest.Step() == SQLITE_ROW) {
        last = oldest.Int(0);
        freed += oldest.Int(1);
    }
    oldest.Reset();
    if (last == 0) return SQLITE_DONE;
    Statement del(db, "DELETE FROM events WHERE record <= ?1");
    del.Bind(1, last);
    if (int rc = del.Step(); rc != SQLITE_DONE) return rc;
    Statement upd(db, "UPDATE events_size SET total = total - ?1 WHERE id = 1");
    upd.Bind(1, freed);
    return upd.Step();
}

Database& Db() {
    static Database* db = new Database("eventlog.db", &InitSchema);
    return *db;
}

class EventSource : public platform::KernelObject {
public:
    explicit EventSource(std::string source) : source_(std::move(source)) {}
    const char* Kind() const noexcept override { return "event source"; }
    const std::string& source() const { return source_; }

private:
    std::string source_;
};

bool IsThisComputer(std::u16string_view server) {
    while (!server.empty() && server.front() == u'\\') server.remove_prefix(1);
    if (server.empty()) return true;
    for (COMPUTER_NAME_FORMAT f :
         {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        WCHAR name[256];
        DWORD size = DWORD(std::size(name));
        if (GetComputerNameExW(f, name, &size) &&
            platform::EqualsNoCase(server, std::u16string_view(name, size)))
            return true;
    }
    return server == u"." || platform::EqualsNoCase(server, u"localhost");
}

}  // namespace

HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    if (!source || !*source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (server && !IsThisComputer(server)) {
        SetLastError(ERROR_BAD_NETPATH);
        return nullptr;
    }
    return platform::MakeHandle(new EventSource(platform::ToUtf8(source)));
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    platform::ObjectRef<EventSource> src(platform::ReferenceHandleAs<EventSource>(eventLog));
    if (!src) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    src.reset();
    return CloseHandle(eventLog);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID user,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData) {
    platform::ObjectRef<EventSource> src(platform::ReferenceHandleAs<EventSource>(eventLog));
    if (!src) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((numStrings && !strings) || (dataSize && !rawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string packed;
    for (WORD i = 0; i < numStrings; ++i) {
        if (strings[i] && platform::WideLength(strings[i]) > kMaxStringChars) {
            SetLastError(kRpcInvalidBound);
            return FALSE;
        }
        packed += platform::ToUtf8(strings[i]);  // a null string is recorded empty
        packed.push_back('\0');
    }
    const std::int64_t max = MaxLogSize();
    const std::int64_t size =
        std::int64_t(src->source().size() + packed.size() + dataSize) + kRecordOverhead;
    // A record the whole log could not hold would take every other entry with it.
    if (size > max) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto session = Db().Open();
    if (session.error() != ERROR_SUCCESS) {
        SetLastError(session.error());
        return FALSE;
    }
    // The oldest entries make room for the new one: the log keeps to its maximum size
    // and overwrites as needed.
    Transaction tx(session.db(), true);
    if (tx.Begun() != SQLITE_OK) {
        SetLastError(platform::detail::ErrorFromSqlite(tx.Begun(), true));
        return FALSE;
    }
    Statement ins(session.db(),
                  "INSERT INTO events(source, source_fold, type, category, event_id, "
                  "num_strings, strings, data, time, pid) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    ins.Bind(1, src->source()).Bind(2, FoldName(src->source()));
    ins.Bind(3, std::int64_t(type)).Bind(4, std::int64_t(category));
    ins.Bind(5, std::int64_t(eventId)).Bind(6, std::int64_t(numStrings));
    ins.BindBlob(7, packed.data(), packed.size()).BindBlob(8, rawData, dataSize);
    ins.Bind(9, platform::detail::NowFileTime()).Bind(10, std::int64_t(getpid()));
    int rc = ins.Step();
    if (rc == SQLITE_DONE) {
        Statement grow(session.db(), "UPDATE events_size SET total = total + ?1 WHERE id = 1");
        grow.Bind(1, size);
        rc = grow.Step();
    }
    if (rc == SQLITE_DONE) rc = TrimToMaxSize(session.db(), max);
    if (rc == SQLITE_DONE) {
        int committed = tx.Commit();
        if (committed != SQLITE_OK) rc = committed;
    }
    if (rc != SQLITE_DONE) {
        SetLastError(platform::detail::ErrorFromSqlite(rc, true));
        return FALSE;
    }
    return TRUE;
}

namespace platform::eventlog {

std::vector<Record> Read(const Filter& filter) {
    std::vector<Record> out;
    auto session = Db().Open();
    if (session.error() != ERROR_SUCCESS) {
        SetLastError(session.error());
        return out;
    }
    Statement sel(session.db(),
                  "SELECT record, source, type, category, event_id, num_strings, strings, "
                  "data, time, pid FROM events "
                  "WHERE record > ?1 AND (?2 IS NULL OR source_fold = ?2) "
                  "AND (?3 IS NULL OR event_id = ?3) AND (?4 IS NULL OR type = ?4) "
                  "ORDER BY record LIMIT ?5");
    sel.Bind(1, filter.afterRecord);
    if (filter.source)
        sel.Bind(2, FoldName(ToUtf8(*filter.source)));
    else
        sel.BindNull(2);
    if (filter.eventId)
        sel.Bind(3, std::int64_t(*filter.eventId));
    else
        sel.BindNull(3);
    if (filter.type)
        sel.Bind(4, std::int64_t(*filter.type));
    else
        sel.BindNull(4);
    sel.Bind(5, filter.limit ? std::int64_t(filter.limit) : std::int64_t(-1));
    int rc;
    while ((rc = sel.Step()) == SQLITE_ROW) {
        Record r;
        r.recordNumber = sel.Int(0);
        r.source = ToUtf16(sel.Text(1));
        r.type = WORD(sel.Int(2));
        r.category = WORD(sel.Int(3));
        r.eventId = DWORD(sel.Int(4));
        std::int64_t n = sel.Int(5);
        std::string_view packed = sel.Blob(6);
        for (std::int64_t i = 0; i < n && !packed.empty(); ++i) {
            std::size_t end = packed.find('\0');
            if (end == std::string_view::npos) end = packed.size();
            r.strings.push_back(ToUtf16(packed.substr(0, end)));
            packed.remove_prefix(std::min(end + 1, packed.size()));
        }
        std::string_view data = sel.Blob(7);
        r.data.assign(data.begin(), data.end());
        r.timeWritten = detail::ToFileTime(sel.Int(8));
        r.processId = DWORD(sel.Int(9));
        out.push_back(std::move(r));
    }
    SetLastError(rc == SQLITE_DONE ? ERROR_SUCCESS : detail::ErrorFromSqlite(rc, false));
    return out;
}

std::string TypeName(WORD type) {
    switch (type) {
        case EVENTLOG_SUCCESS:
            return "success";
        case EVENTLOG_ERROR_TYPE:
            return "error";
        case EVENTLOG_WARNING_TYPE:
            return "warning";
        case EVENTLOG_INFORMATION_TYPE:
            return "information";
        case EVENTLOG_AUDIT_SUCCESS:
            return "audit success";
        case EVENTLOG_AUDIT_FAILURE:
            return "audit failure";
        default:
            return std::to_string(type);
    }
}

}  // namespace platform::eventlog
