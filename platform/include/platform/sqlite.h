// The one SQLite layer of the system: a connection that owns its handle, prepared
// statements, transactions and a checked script runner. The registry, the event log,
// the backup storage and the statistics component all go through it, so a step's
// result code is never dropped and a transaction is never left open by an early
// return.
//
// Statements are prepared once per connection and text and kept: a Statement borrows
// the connection's prepared statement for its SQL and resets it when it goes, so a
// statement run again parses no SQL after the first time. A statement already
// borrowed (the same SQL twice at once) is prepared afresh for the second user. At
// most kMaxKeptStatements texts are kept per connection; beyond that, and for texts
// that are run once (Keep::No), the statement is finalized when it goes. The kept
// statements are finalized before their connection is closed (Connection does it;
// code that owns a raw handle calls DropKeptStatements).
//
// Thread-safety: one statement is used by one thread at a time; statements of one
// connection are used under the lock its owner keeps for it (or a FULLMUTEX handle).
// The table of kept statements has a lock of its own.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::sqlite {

inline constexpr std::size_t kMaxKeptStatements = 128;

enum class Keep { Yes, No };

// A prepared statement; steps report SQLite result codes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql, Keep keep = Keep::Yes);
    Statement(sqlite3* db, const std::string& sql, Keep keep = Keep::Yes)
        : Statement(db, sql.c_str(), keep) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_OK when the text was prepared; a text that holds no statement (only
    // spaces or comments) is SQLITE_MISUSE.
    int Prepared() const { return rc_; }
    explicit operator bool() const { return stmt_ != nullptr; }
    // Nothing but spaces follows the first statement of the text.
    bool Single() const { return single_; }
    bool ReadOnly() const;

    // A failed bind is remembered and reported by the next Step.
    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, std::string_view text);
    Statement& BindDouble(int index, double value);
    Statement& BindBlob(int index, const void* data, std::size_t size);
    Statement& BindNull(int index);
    // 0 when the statement has no parameter of that name (":name" form included).
    int ParameterIndex(const char* name) const;

    int Step();  // SQLITE_ROW, SQLITE_DONE or an error code
    // Steps a statement that returns no rows (or whose rows do not matter) to its end:
    // SQLITE_OK, or the error code.
    int Run();
    void Reset();

    int ColumnCount() const;
    const char* ColumnName(int col) const;
    const char* ColumnDeclType(int col) const;
    int Type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool IsNull(int col) const { return Type(col) == SQLITE_NULL; }
    std::int64_t Int(int col) const;
    double Double(int col) const;
    std::string Text(int col) const;
    std::string_view Blob(int col) const;  // valid until the next Step or Reset

private:
    void Check(int rc);

    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    int bindRc_ = SQLITE_OK;
    bool kept_ = false;  // returned to the connection's statements, not finalized
    bool single_ = true;
};

// Finalizes the statements kept for db (before it is closed), or only forgets them
// when db must not be touched (a connection inherited across fork()).
void DropKeptStatements(sqlite3* db, bool finalize);
// How many statements are kept for db (for tests).
std::size_t KeptStatementCount(sqlite3* db);

// BEGIN (IMMEDIATE for writers, so that two writers never deadlock on upgrading a
// read lock) ... COMMIT; rolls back when destroyed uncommitted.
class Transaction {
public:
    Transaction(sqlite3* db, bool write);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    int Begun() const { return rc_; }
    int Commit();

private:
    sqlite3* db_;
    int rc_;
    bool open_ = false;
};

// Runs a script of several statements (a schema): SQLITE_OK or the first error code.
int Exec(sqlite3* db, const char* script);

// An owned connection: closed, with its kept statements finalized, when it goes.
class Connection {
public:
    Connection() = default;
    // Takes over a handle opened elsewhere (null is an empty connection).
    explicit Connection(sqlite3* adopted) : db_(adopted) {}
    ~Connection() { Close(); }
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // sqlite3_open_v2 with flags, then the busy time-out; SQLITE_OK or the error code,
    // the connection left empty on failure.
    int Open(const std::string& path, int flags, int busyTimeoutMs);
    void Close();
    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace platform::sqlite
