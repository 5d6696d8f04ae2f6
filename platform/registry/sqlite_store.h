// Internal: the per-process SQLite connection behind the registry and the event log.
//
// One connection per database file and process, guarded by a mutex that is held for
// the whole of one operation (a Session). The connection is reopened when TVG_ROOT
// names another folder than the one it was opened in (Generation() then changes, so
// handles that refer to rows of the old database can be told apart) and when the
// process has forked since it was opened (a connection must not cross fork()).
// WAL mode and a busy time-out let several processes read and write the same file.
//
// Statements and transactions are the platform's (platform/sqlite.h): a registry read
// or an event record parses no SQL after the first time. The kept statements are
// finalized before their connection is closed.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/sqlite.h"
#include "platform/types.h"

namespace platform::detail {

class Database {
public:
    // init creates the schema; it runs inside a write transaction at every open.
    using InitFn = int (*)(sqlite3* db);
    Database(const char* fileName, InitFn init) : fileName_(fileName), init_(init) {}

    class Session {
    public:
        Session(Session&&) = default;
        sqlite3* db() const { return db_; }
        std::uint64_t generation() const { return generation_; }
        DWORD error() const { return error_; }  // ERROR_SUCCESS when db() is usable

    private:
        friend class Database;
        explicit Session(std::mutex& mu) : lock_(mu) {}
        std::unique_lock<std::mutex> lock_;
        sqlite3* db_ = nullptr;
        std::uint64_t generation_ = 0;
        DWORD error_ = 0;
    };

    Session Open();

private:
    DWORD Connect();

    const char* fileName_;
    InitFn init_;
    std::mutex mu_;
    sqlite3* db_ = nullptr;
    std::string rootSetting_;
    pid_t pid_ = 0;
    std::uint64_t generation_ = 1;
};

DWORD ErrorFromSqlite(int rc, bool writing);
// getpid(), without a system call.
pid_t ProcessId();
// Current time as a FILETIME count (100 ns since 1601-01-01 UTC).
std::int64_t NowFileTime();
FILETIME ToFileTime(std::int64_t ticks);
// ASCII letters lowered, every other byte kept: the key for name comparisons.
std::string FoldName(std::string_view utf8);

}  // namespace platform::detail
