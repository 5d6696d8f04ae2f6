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

#include "platform/hresult.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace platform::detail {

using platform::sqlite::DropKeptStatements;
using platform::sqlite::Transaction;

namespace {
// Long enough for another process's bulk write (an installer registering every
// class) to finish; short enough that a wedged peer shows up as an error.
constexpr int kBusyTimeoutMs = 30000;
// The process id as last taken: getpid() is a system call, and every session asks
// whether the process has forked since its connection was opened. A child of fork()
// takes its own id before anything else runs in it.
std::atomic<pid_t> g_pid{0};
void TakePid() {
    g_pid.store(getpid(), std::memory_order_relaxed);
}

}  // namespace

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
    const auto since1970 =
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return std::int64_t(
        platform::TicksFromUnix(since1970 / 1'000'000'000, since1970 % 1'000'000'000));
}

FILETIME ToFileTime(std::int64_t ticks) {
    auto u = static_cast<std::uint64_t>(ticks);
    return FILETIME{DWORD(u & 0xFFFFFFFFu), DWORD(u >> 32)};
}

std::string FoldName(std::string_view utf8) {
    return platform::AsciiLower(utf8);
}

}  // namespace platform::detail
