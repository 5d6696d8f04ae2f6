// The event log in <machine root>/eventlog.db: one row per ReportEventW.
#include "platform/eventlog.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/computer.h"
#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sqlite_store.h"

using platform::detail::Database;
using platform::detail::FoldName;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

// What one row counts against the maximum size: its texts and data and a fixed part
// for the numbers, as the platform's log counts a record's whole length. (A macro, so
// that the statements that use it stay literals.)
constexpr std::int64_t kRecordOverhead = 64;
#define ROW_SIZE_SQL "length(CAST(source AS BLOB)) + length(strings) + length(data) + 64"

// Error and audit-failure records (a crash, a failed check) outlive the others: a
// share of the maximum size is theirs, which no other record pushes out; past it
// they go oldest first with the rest. Without it a busy hour of information records
// took the store host's crash records with it.
#define KEPT_SQL "(type IN (1, 16))"
constexpr std::int64_t kKeptShareDivisor = 4;  // a quarter of the maximum size
bool Kept(WORD type) {
    return type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE;
}

// Pages the log's write-ahead file may grow to before its changes are copied into
// the database. Every checkpoint flushes both files to disk; a record writes three
// pages, so SQLite's default (1,000) would make that every few hundred records. The
// file is cut back to a quarter of that once it has been copied.
constexpr int kCheckpointPages = 4000;

int InitEventLogSchema(sqlite3* db) {
    sqlite3_wal_autocheckpoint(db, kCheckpointPages);
    return sqlite3_exec(db,
                        "PRAGMA journal_size_limit = 4194304;"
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
                        "INSERT OR IGNORE INTO events_size(id, total) "
                        " SELECT 1, COALESCE(SUM(" ROW_SIZE_SQL
                        "), 0) FROM events;"
                        // Error and audit-failure records, and their share of the size.
                        "CREATE TABLE IF NOT EXISTS events_kept_size("
                        " id INTEGER PRIMARY KEY CHECK(id = 1),"
                        " total INTEGER NOT NULL);"
                        "INSERT OR IGNORE INTO events_kept_size(id, total) "
                        " SELECT 1, COALESCE(SUM(" ROW_SIZE_SQL
                        "), 0) FROM events"
                        " WHERE " KEPT_SQL
                        ";"
                        "CREATE INDEX IF NOT EXISTS events_kept ON events(record) WHERE " KEPT_SQL
                        ";"
                        "CREATE INDEX IF NOT EXISTS events_ordinary ON events(record)"
                        " WHERE NOT " KEPT_SQL ";",
                        nullptr, nullptr, nullptr);
}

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
// commit needs it, and reading it costs more than writing the records.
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

Database& EventLogDb() {
    static Database* db = new Database("eventlog.db", &InitEventLogSchema);
    return *db;
}

class EventSource : public platform::KernelObject {
public:
    explicit EventSource(std::string source)
        : source_(std::move(source)), fold_(FoldName(source_)) {}
    const char* Kind() const noexcept override { return "event source"; }
    const std::string& source() const { return source_; }
    const std::string& fold() const { return fold_; }

private:
    std::string source_, fold_;
};

// One ReportEventW waiting for the commit that holds its record. Everything it points
// to belongs to the reporting thread, which waits until `done`.
struct Pending {
    const EventSource* source = nullptr;
    WORD type = 0, category = 0, numStrings = 0;
    DWORD eventId = 0;
    std::string packed;
    const void* data = nullptr;
    DWORD dataSize = 0;
    std::int64_t size = 0;  // what the record counts against the maximum size
    DWORD error = ERROR_SUCCESS;
    bool done = false;
};

// Reporters of one process share commits: the commit is most of a record's cost, and
// a thread that arrives while another one's commit runs would otherwise wait for the
// write lock anyway. The first reporter to find no commit running leads: it takes
// every record queued so far, writes them in one transaction and wakes their
// reporters; records that arrived meanwhile form the next batch, led by one of their
// own reporters. Every reporter returns only after the commit holding its record, so
// what it reported is in the log for every reader once it returns, and a thread's
// records keep their order.
struct Queue {
    std::mutex mu;
    std::condition_variable done;
    std::vector<Pending*> waiting;
    bool writing = false;
};

// A child of fork() has none of the parent's other threads: their queued records and
// a commit they were leading are not its own, and a condition variable that had
// waiters must not be used there. The child renews the queue in place: nothing may
// allocate in the child of a process with threads, since another thread may have held
// the allocator's lock at the fork.
std::atomic<Queue*> g_queue{nullptr};

void LockQueueForFork() {
    g_queue.load()->mu.lock();
}
void UnlockQueueAfterFork() {
    g_queue.load()->mu.unlock();
}
void RenewQueueInChild() {
    Queue* q = g_queue.load();
    new (&q->mu) std::mutex;
    new (&q->done) std::condition_variable;
    new (&q->waiting) std::vector<Pending*>;  // the parent's buffer stays, unfreed
    q->writing = false;
}

Queue& TheQueue() {
    static Queue* first = [] {
        auto* q = new Queue;
        g_queue.store(q);
        pthread_atfork(&LockQueueForFork, &UnlockQueueAfterFork, &RenewQueueInChild);
        return q;
    }();
    (void)first;
    return *g_queue.load(std::memory_order_acquire);
}

// A batch's rows go in kRowsPerInsert to a statement (the rest one by one): each
// statement's run costs SQLite its start, end and statement journal whatever it
// inserts, about a quarter of a row's cost alone.
constexpr std::size_t kRowsPerInsert = 16;
constexpr int kInsertColumns = 10;
constexpr std::size_t kInChunk = std::size_t(-1);  // a failed statement of several rows

const std::string& InsertSql(std::size_t rows) {
    static const auto make = [](std::size_t n) {
        std::string sql =
            "INSERT INTO events(source, source_fold, type, category, event_id, num_strings, "
            "strings, data, time, pid) VALUES";
        for (std::size_t i = 0; i < n; ++i)
            sql += i ? ",(?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?)";
        return sql;
    };
    static const std::string one = make(1), many = make(kRowsPerInsert);
    return rows == 1 ? one : many;
}

// Deletes rows, oldest first, until `excess` bytes are freed (or the log is empty):
// records of the kept kinds only while they hold more than `reserve` bytes (*kept,
// updated), unless nothing else is left. Answers the bytes freed, or -1 with *rc set.
// Inside the caller's write transaction.
std::int64_t TrimOldest(sqlite3* db, std::int64_t excess, std::int64_t reserve, std::int64_t* kept,
                        int* rc) {
    Statement ordinary(
        db, "SELECT record, " ROW_SIZE_SQL " FROM events WHERE NOT " KEPT_SQL " ORDER BY record");
    Statement keptRows(
        db, "SELECT record, " ROW_SIZE_SQL " FROM events WHERE " KEPT_SQL " ORDER BY record");
    struct Cursor {
        Statement& st;
        int rc = SQLITE_DONE;
        bool valid = false;
        std::int64_t record = 0, size = 0;
        void Next() {
            rc = st.Step();
            valid = rc == SQLITE_ROW;
            if (valid) {
                record = st.Int(0);
                size = st.Int(1);
            }
        }
    } o{ordinary}, k{keptRows};
    auto failed = [](const Cursor& c) { return c.rc != SQLITE_ROW && c.rc != SQLITE_DONE; };
    o.Next();
    k.Next();
    std::vector<std::int64_t> gone;
    std::int64_t freed = 0;
    bool shareYields = false;  // only kept records within their share are left
    while (freed < excess && !failed(o) && !failed(k)) {
        const bool keptMayGo = k.valid && (shareYields || *kept > reserve);
        if (o.valid && (!keptMayGo || o.record < k.record)) {
            gone.push_back(o.record);
            freed += o.size;
            o.Next();
        } else if (keptMayGo) {
            gone.push_back(k.record);
            freed += k.size;
            *kept -= k.size;
            k.Next();
        } else if (k.valid) {
            shareYields = true;  // a record larger than the rest of the log
        } else {
            break;
        }
    }
    if (failed(o) || failed(k)) {
        *rc = failed(o) ? o.rc : k.rc;
        return -1;
    }
    ordinary.Reset();
    keptRows.Reset();
    *rc = SQLITE_DONE;
    Statement del(db, "DELETE FROM events WHERE record = ?1");
    for (std::int64_t record : gone) {
        del.Bind(1, record);
        if (*rc = del.Step(); *rc != SQLITE_DONE) return -1;
        del.Reset();
    }
    return freed;
}

// Writes the records in one transaction: all of them, or none with the SQLite result
// (and in *failed the index of the record whose row could not be written, if it was
// one record's).
//
// No statement here has a RETURNING clause: SQLite runs such a statement (inside a
// transaction) with a journal of its own for undoing it alone, whose buffers of some
// 100 KiB are allocated and freed again for every run, which cost more than the rest
// of the record's write.
// With `together` the rows go in statements of several rows; a record whose row fails
// there is not known (*failed is kInChunk), and the caller writes again one by one.
int WriteRecords(sqlite3* db, const std::vector<Pending*>& records, std::int64_t max,
                 std::size_t* failed, bool together) {
    *failed = records.size();
    Transaction tx(db, true);
    if (tx.Begun() != SQLITE_OK) return tx.Begun();
    Statement one(db, InsertSql(1));
    std::optional<Statement> many;
    if (together && records.size() >= kRowsPerInsert) many.emplace(db, InsertSql(kRowsPerInsert));
    const std::int64_t pid = platform::detail::ProcessId();
    std::int64_t added = 0, addedKept = 0;
    for (std::size_t i = 0; i < records.size();) {
        const std::size_t n = many && records.size() - i >= kRowsPerInsert ? kRowsPerInsert : 1;
        Statement& ins = n == 1 ? one : *many;
        for (std::size_t r = 0; r < n; ++r) {
            const Pending& p = *records[i + r];
            const int at = int(r) * kInsertColumns;
            ins.Bind(at + 1, p.source->source()).Bind(at + 2, p.source->fold());
            ins.Bind(at + 3, std::int64_t(p.type)).Bind(at + 4, std::int64_t(p.category));
            ins.Bind(at + 5, std::int64_t(p.eventId)).Bind(at + 6, std::int64_t(p.numStrings));
            ins.BindBlob(at + 7, p.packed.data(), p.packed.size());
            ins.BindBlob(at + 8, p.data, p.dataSize);
            ins.Bind(at + 9, platform::detail::NowFileTime()).Bind(at + 10, pid);
            added += p.size;
            if (Kept(p.type)) addedKept += p.size;
        }
        if (int rc = ins.Step(); rc != SQLITE_DONE) {
            *failed = n == 1 ? i : kInChunk;
            return rc;
        }
        ins.Reset();
        i += n;
    }
    std::int64_t total = 0, kept = 0;
    for (auto [table, out] :
         {std::pair{"events_size", &total}, std::pair{"events_kept_size", &kept}}) {
        Statement sel(
            db, std::string("SELECT total FROM ").append(table).append(" WHERE id = 1").c_str());
        int rc = sel.Step();
        if (rc == SQLITE_DONE) return SQLITE_CORRUPT;  // the total's row is gone
        if (rc != SQLITE_ROW) return rc;
        *out = sel.Int(0);
    }
    // The oldest entries make room for the new ones: the log keeps to its maximum
    // size and overwrites as needed. The kept totals change once for both.
    std::int64_t freed = 0, keptAfter = kept + addedKept;
    if (total + added > max) {
        int rc = SQLITE_DONE;
        freed = TrimOldest(db, total + added - max, max / kKeptShareDivisor, &keptAfter, &rc);
        if (freed < 0) return rc;
    }
    {
        Statement upd(db, "UPDATE events_size SET total = total + ?1 WHERE id = 1");
        upd.Bind(1, added - freed);
        if (int rc = upd.Step(); rc != SQLITE_DONE) return rc;
    }
    if (keptAfter != kept) {
        Statement upd(db, "UPDATE events_kept_size SET total = ?1 WHERE id = 1");
        upd.Bind(1, keptAfter);
        if (int rc = upd.Step(); rc != SQLITE_DONE) return rc;
    }
    int rc = tx.Commit();
    return rc == SQLITE_OK ? SQLITE_DONE : rc;
}

// Done by the leader of a batch, without the queue's lock: every record gets its
// result. A record whose row cannot be written fails alone; the others of its batch
// are written again without it.
void WriteBatch(const std::vector<Pending*>& batch) {
    const std::int64_t max = MaxLogSize();
    std::vector<Pending*> todo;
    todo.reserve(batch.size());
    for (Pending* p : batch) {
        // A record the whole log could not hold would take every other entry with it.
        if (p->size > max)
            p->error = ERROR_INVALID_PARAMETER;
        else
            todo.push_back(p);
    }
    if (todo.empty()) return;
    auto session = EventLogDb().Open();
    if (session.error() != ERROR_SUCCESS) {
        for (Pending* p : todo) p->error = session.error();
        return;
    }
    bool together = true;
    while (!todo.empty()) {
        std::size_t failed = 0;
        int rc = WriteRecords(session.db(), todo, max, &failed, together);
        if (rc == SQLITE_DONE) return;
        if (failed == kInChunk) {
            together = false;  // which record it was shows one by one
            continue;
        }
        const DWORD error = platform::detail::ErrorFromSqlite(rc, true);
        if (failed >= todo.size() || todo.size() == 1) {
            for (Pending* p : todo) p->error = error;
            return;
        }
        todo[failed]->error = error;
        todo.erase(todo.begin() + std::ptrdiff_t(failed));
    }
}

// Queues the records, in their order, and returns once the commits holding them have
// written them (or failed to). Batches are written in the order they were queued, so
// the last record's commit is the last one of them.
void Submit(const std::vector<Pending*>& records) {
    if (records.empty()) return;
    Queue& q = TheQueue();
    std::unique_lock lock(q.mu);
    q.waiting.insert(q.waiting.end(), records.begin(), records.end());
    const Pending& last = *records.back();
    while (!last.done) {
        if (q.writing) {
            q.done.wait(lock);
            continue;
        }
        q.writing = true;
        std::vector<Pending*> batch;
        batch.swap(q.waiting);
        lock.unlock();
        try {
            WriteBatch(batch);
        } catch (const std::bad_alloc&) {
            // The waiting reporters must still be woken: none of them can lead
            // while this batch counts as being written.
            for (Pending* b : batch)
                if (b->error == ERROR_SUCCESS) b->error = ERROR_NOT_ENOUGH_MEMORY;
        }
        lock.lock();
        for (Pending* b : batch) b->done = true;
        q.writing = false;
        q.done.notify_all();
    }
}

// Fills in a record of the source; ERROR_SUCCESS, or the error ReportEventW gives for
// such arguments.
DWORD Prepare(Pending& p, const EventSource* source, WORD type, WORD category, DWORD eventId,
              WORD numStrings, LPCWSTR* strings, DWORD dataSize, const void* rawData) {
    if ((numStrings && !strings) || (dataSize && !rawData)) return ERROR_INVALID_PARAMETER;
    for (WORD i = 0; i < numStrings; ++i) {
        if (strings[i] && platform::WideLength(strings[i]) > kMaxStringChars)
            return kRpcInvalidBound;
        p.packed += platform::ToUtf8(strings[i]);  // a null string is recorded empty
        p.packed.push_back('\0');
    }
    p.source = source;
    p.type = type;
    p.category = category;
    p.numStrings = numStrings;
    p.eventId = eventId;
    p.data = rawData;
    p.dataSize = dataSize;
    p.size = std::int64_t(source->source().size() + p.packed.size() + dataSize) + kRecordOverhead;
    return ERROR_SUCCESS;
}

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
    Pending p;
    DWORD error =
        Prepare(p, src.get(), type, category, eventId, numStrings, strings, dataSize, rawData);
    if (error == ERROR_SUCCESS) {
        Submit({&p});
        error = p.error;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

namespace platform::eventlog {

BOOL ReportEvents(HANDLE eventLog, const Entry* entries, std::size_t count) {
    platform::ObjectRef<EventSource> src(platform::ReferenceHandleAs<EventSource>(eventLog));
    if (!src) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (count && !entries) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<Pending> records(count);
    std::vector<Pending*> queued;
    queued.reserve(count);
    DWORD first = ERROR_SUCCESS;
    std::vector<LPCWSTR> texts;
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        texts.clear();
        for (const std::u16string& t : e.strings) texts.push_back(t.c_str());
        DWORD error = e.strings.size() > 0xFFFF
                          ? ERROR_INVALID_PARAMETER
                          : Prepare(records[i], src.get(), e.type, e.category, e.eventId,
                                    WORD(texts.size()), texts.data(), 0, nullptr);
        if (error == ERROR_SUCCESS)
            queued.push_back(&records[i]);
        else if (first == ERROR_SUCCESS)
            first = error;
    }
    Submit(queued);
    for (const Pending* p : queued)
        if (p->error != ERROR_SUCCESS && first == ERROR_SUCCESS) first = p->error;
    if (first != ERROR_SUCCESS) {
        SetLastError(first);
        return FALSE;
    }
    return TRUE;
}

std::vector<Record> Read(const Filter& filter) {
    std::vector<Record> out;
    auto session = EventLogDb().Open();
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
