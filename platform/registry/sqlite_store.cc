// The per-process SQLite connection shared by the registry and the event log.
#include "sqlite_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/hresult.h"
#include "platform/root.h"

namespace platform::detail {

namespace {
// Long enough for another process's bulk write (an installer registering every
// class) to finish; short enough that a wedged peer shows up as an error.
constexpr int kBusyTimeoutMs = 30000;
// Statements kept per connection; the code has a few dozen distinct texts, so the
// bound only matters if a caller ever builds its SQL from data.
constexpr std::size_t kMaxKeptStatements = 128;

struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
};
using KeptBySql = std::unordered_map<std::string, Kept>;

// Connections of both databases share the table; each connection's entries are only
// used under its own session, the table's lock guards the table itself.
std::mutex g_keptMu;
std::unordered_map<sqlite3*, KeptBySql>& KeptStatements() {
    static auto* table = new std::unordered_map<sqlite3*, KeptBySql>();
    return *table;
}

// The process id as last taken: getpid() is a system call, and every session asks
// whether the process has forked since its connection was opened. A child of fork()
// takes its own id before anything else runs in it.
std::atomic<pid_t> g_pid{0};
void TakePid() {
    g_pid.store(getpid(), std::memory_order_relaxed);
}

int RunStatement(sqlite3* db, const char* sql) {
    Statement st(db, sql);
    int rc = st.Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}
}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
    if (!db || !sql) {
        rc_ = SQLITE_MISUSE;
        return;
    }
    {
        std::lock_guard lock(g_keptMu);
        KeptBySql& kept = KeptStatements()[db];
        auto it = kept.find(sql);
        if (it != kept.end() && !it->second.lent) {
            it->second.lent = true;
            stmt_ = it->second.stmt;
            kept_ = true;
            return;
        }
        if (it == kept.end() && kept.size() < kMaxKeptStatements) {
            rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
            if (rc_ == SQLITE_OK && stmt_) {
                kept.emplace(sql, Kept{stmt_, true});
                kept_ = true;
            }
            return;
        }
    }
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
}

Statement::~Statement() {
    if (!kept_) {
        sqlite3_finalize(stmt_);
        return;
    }
    // Reset ends the statement's read of the database; the next borrower binds anew.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    std::lock_guard lock(g_keptMu);
    auto& table = KeptStatements();
    auto conn = table.find(sqlite3_db_handle(stmt_));
    if (conn == table.end()) return;
    for (auto& [sql, k] : conn->second)
        if (k.stmt == stmt_) {
            k.lent = false;
            return;
        }
}

void DropKeptStatements(sqlite3* db, bool finalize) {
    std::lock_guard lock(g_keptMu);
    auto& table = KeptStatements();
    auto conn = table.find(db);
    if (conn == table.end()) return;
    if (finalize)
        for (auto& [sql, k] : conn->second) sqlite3_finalize(k.stmt);
    table.erase(conn);
}

std::size_t KeptStatementCount(sqlite3* db) {
    std::lock_guard lock(g_keptMu);
    auto& table = KeptStatements();
    auto conn = table.find(db);
    return conn == table.end() ? 0 : conn->second.size();
}

Statement& Statement::Bind(int index, std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, std::size_t size) {
    if (!stmt_) return *this;
    // A null pointer would bind SQL NULL; an empty value is a zero-length blob.
    if (size == 0)
        sqlite3_bind_zeroblob(stmt_, index, 0);
    else
        sqlite3_bind_blob(stmt_, index, data, int(size), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (stmt_) sqlite3_bind_null(stmt_, index);
    return *this;
}

int Statement::Step() {
    if (!stmt_) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    return sqlite3_step(stmt_);
}

void Statement::Reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
}

std::int64_t Statement::Int(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(n)) : std::string();
}

std::string_view Statement::Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(static_cast<const char*>(p), std::size_t(n)) : std::string_view();
}

Transaction::Transaction(sqlite3* db, bool write) : db_(db) {
    rc_ = RunStatement(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == SQLITE_OK;
}

Transaction::~Transaction() {
    if (open_) RunStatement(db_, "ROLLBACK");
}

int Transaction::Commit() {
    if (!open_) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    int rc = RunStatement(db_, "COMMIT");
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

pid_t ProcessId() {
    static const bool taken = [] {
        TakePid();
        pthread_atfork(nullptr, nullptr, &TakePid);
        return true;
    }();
    (void)taken;
    return g_pid.load(std::memory_order_relaxed);
}

namespace {
// The registry and the event log hold what the system saw (senders, recipients,
// subjects, attachment names, verdicts): the owner's alone. SQLite gives its
// write-ahead and shared-memory files the database's mode; files an earlier
// installation made readable are narrowed as they are opened.
void OwnOnly(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
            ::chmod(file.c_str(), st.st_mode & 0700);
    }
}
}  // namespace

Database::Session Database::Open() {
    Session s(mu_);
    s.error_ = Connect();
    s.db_ = db_;
    s.generation_ = generation_;
    return s;
}

DWORD Database::Connect() {
    const char* env = std::getenv("TVG_ROOT");
    std::string setting = env ? env : "";
    pid_t pid = ProcessId();
    if (db_ && pid != pid_) {
        // Inherited across fork(): SQLite forbids using or even closing it here,
        // since that would release the parent's locks. Dropped on purpose.
        DropKeptStatements(db_, false);
        db_ = nullptr;
    }
    if (db_ && setting != rootSetting_) {
        DropKeptStatements(db_, true);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        ++generation_;
    }
    if (db_) return ERROR_SUCCESS;

    std::string path = MachineRoot() + "/" + fileName_;
    OwnOnly(path);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return ERROR_CANTOPEN;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);

    // Switching to WAL and creating the schema need the write lock; a peer that is
    // doing the same at this moment can answer BUSY without the busy handler, so
    // retry for as long as the busy time-out allows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                          nullptr, nullptr);
        if (rc == SQLITE_OK) {
            Transaction tx(db, true);
            rc = tx.Begun();
            if (rc == SQLITE_OK) rc = init_(db);
            if (rc == SQLITE_OK) rc = tx.Commit();
        }
        if (rc == SQLITE_OK) break;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
            std::chrono::steady_clock::now() > deadline) {
            DropKeptStatements(db, true);
            sqlite3_close_v2(db);
            return ERROR_CANTOPEN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    db_ = db;
    pid_ = pid;
    rootSetting_ = setting;
    return ERROR_SUCCESS;
}

DWORD ErrorFromSqlite(int rc, bool writing) {
    if (rc == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    if (rc == SQLITE_FULL) return ERROR_DISK_FULL;
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return ERROR_REGISTRY_CORRUPT;
    return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
}

std::int64_t NowFileTime() {
    using namespace std::chrono;
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return since1970 / 100 + 116444736000000000LL;
}

FILETIME ToFileTime(std::int64_t ticks) {
    auto u = static_cast<std::uint64_t>(ticks);
    return FILETIME{DWORD(u & 0xFFFFFFFFu), DWORD(u >> 32)};
}

std::string FoldName(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace platform::detail
