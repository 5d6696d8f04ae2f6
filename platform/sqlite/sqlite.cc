// The system's SQLite layer: kept statements, transactions, owned connections.
#include "platform/sqlite.h"

#include <cctype>
#include <mutex>
#include <unordered_map>

namespace platform::sqlite {

namespace {

// `lent` is true while a live Statement uses the entry. `single` stores what OnlySpaces found at
// the first prepare, as a later borrower has no tail to look at.
struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    bool single = true;
};
using KeptBySql = std::unordered_map<std::string, Kept>;

// Every connection's entries are only used under its owner's lock; the table's lock
// guards the table itself.
std::mutex g_keptMu;
// Allocated once and never destroyed, so the table can still be used while other statics are torn
// down.
std::unordered_map<sqlite3*, KeptBySql>& KeptStatements() {
    static auto* table = new std::unordered_map<sqlite3*, KeptBySql>();
    return *table;
}

// Tells whether a text held one statement: the tail of "SELECT 1; " passes, that of "SELECT 1;
// SELECT 2" does not. A null tail passes; a trailing comment does not.
bool OnlySpaces(const char* p) {
    for (; p && *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}
}  // namespace

// With Keep::Yes a free kept statement is borrowed, and an unknown text is prepared and kept while
// there is room. If two Statements with the same text are alive at once, the first holds the kept
// one and the second gets a private one.
Statement::Statement(sqlite3* db, const char* sql, Keep keep) {
    if (!db || !sql) {
        rc_ = SQLITE_MISUSE;
        return;
    }
    const char* tail = nullptr;
    if (keep == Keep::Yes) {
        std::lock_guard lock(g_keptMu);
        KeptBySql& kept = KeptStatements()[db];
        auto it = kept.find(sql);
        if (it != kept.end() && !it->second.lent) {
            it->second.lent = true;
            stmt_ = it->second.stmt;
            single_ = it->second.single;
            kept_ = true;
            return;
        }
        if (it == kept.end() && kept.size() < kMaxKeptStatements) {
            rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
            Check(rc_);
            if (stmt_) {
                single_ = OnlySpaces(tail);
                kept.emplace(sql, Kept{stmt_, true, single_});
                kept_ = true;
            }
            return;
        }
    }
    // Reached without Keep::Yes, when the kept statement is lent, or when the table is full; the
    // destructor finalizes such a statement.
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, &tail);
    Check(rc_);
    if (stmt_) single_ = OnlySpaces(tail);
}

// A text without a statement prepares "successfully" to no statement at all.
void Statement::Check(int rc) {
    if (rc == SQLITE_OK && !stmt_) rc_ = SQLITE_MISUSE;
}

Statement::~Statement() {
    // Also covers a failed prepare, since finalizing null does nothing.
    if (!kept_) {
        sqlite3_finalize(stmt_);
        return;
    }
    // Reset ends the statement's read of the database; the next borrower binds anew.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // The entry stays lent up to here, so no one can borrow the statement before it is reset and
    // its bindings are cleared.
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

// With `finalize`, lent statements are finalized too, so no Statement with a kept entry on this
// connection may still be alive.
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

bool Statement::ReadOnly() const {
    return stmt_ && sqlite3_stmt_readonly(stmt_);
}

// The Bind methods keep only the first error, and Step returns it instead of running. With two
// parameters, binding index 9 makes Step return SQLITE_RANGE, even if later binds succeed.
Statement& Statement::Bind(int index, std::int64_t value) {
    if (stmt_) {
        int rc = sqlite3_bind_int64(stmt_, index, value);
        if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
    if (stmt_) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the call.
        int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    return *this;
}

Statement& Statement::BindDouble(int index, double value) {
    if (stmt_) {
        int rc = sqlite3_bind_double(stmt_, index, value);
        if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    return *this;
}

Statement& Statement::BindBlob(int index, const void* data, std::size_t size) {
    if (!stmt_) return *this;
    // A null pointer would bind SQL NULL; an empty value is a zero-length blob.
    int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                       : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    return *this;
}

Statement& Statement::BindNull(int index) {
    if (stmt_) {
        int rc = sqlite3_bind_null(stmt_, index);
        if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
    }
    return *this;
}

// An unknown name gives 0, which is no valid index: binding to it fails, and Step reports that.
int Statement::ParameterIndex(const char* name) const {
    return stmt_ && name ? sqlite3_bind_parameter_index(stmt_, name) : 0;
}

int Statement::Step() {
    if (!stmt_) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    if (bindRc_ != SQLITE_OK) return bindRc_;
    return sqlite3_step(stmt_);
}

// Steps to the end and discards the rows, turning SQLITE_DONE into SQLITE_OK; any other code is
// returned as it is.
int Statement::Run() {
    for (;;) {
        int rc = Step();
        if (rc == SQLITE_DONE) return SQLITE_OK;
        if (rc != SQLITE_ROW) return rc;
    }
}

// Drops the values and the remembered bind error too, so parameters must be bound again before the
// next Step.
void Statement::Reset() {
    if (stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    bindRc_ = SQLITE_OK;
}

int Statement::ColumnCount() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

const char* Statement::ColumnName(int col) const {
    return stmt_ ? sqlite3_column_name(stmt_, col) : nullptr;
}

const char* Statement::ColumnDeclType(int col) const {
    return stmt_ ? sqlite3_column_decltype(stmt_, col) : nullptr;
}

int Statement::Type(int col) const {
    return stmt_ ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
}

std::int64_t Statement::Int(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

double Statement::Double(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::Text(int col) const {
    // The text call comes first because it may convert the value, and the byte count must be that
    // of the converted text. SQL NULL gives an empty string; Type tells the two apart.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), std::size_t(n)) : std::string();
}

// The view points into SQLite's own memory and ends with the next Step, Reset or conversion of the
// column.
std::string_view Statement::Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(static_cast<const char*>(p), std::size_t(n)) : std::string_view();
}

namespace {
int RunStatement(sqlite3* db, const char* sql) {
    Statement st(db, sql);
    return st.Run();
}
}  // namespace

// BEGIN IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
// write. If BEGIN fails, as it does inside a running transaction, open_ stays false and the
// destructor leaves the outer one alone.
Transaction::Transaction(sqlite3* db, bool write) : db_(db) {
    rc_ = RunStatement(db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = rc_ == SQLITE_OK;
}

Transaction::~Transaction() {
    if (open_) RunStatement(db_, "ROLLBACK");
}

// A failed COMMIT leaves open_ set, so it can be tried again or is rolled back by the destructor.
// A second Commit after success returns SQLITE_MISUSE.
int Transaction::Commit() {
    if (!open_) return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    int rc = RunStatement(db_, "COMMIT");
    if (rc == SQLITE_OK) open_ = false;
    return rc;
}

// Runs all statements of the script up to the first error, whereas a Statement compiles only the
// first one in its text.
int Exec(sqlite3* db, const char* script) {
    if (!db || !script) return SQLITE_MISUSE;
    return sqlite3_exec(db, script, nullptr, nullptr, nullptr);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

// The old connection is closed first, so a failed open leaves this one closed. SQLite can hand out
// a handle even on failure, hence the close on that path.
int Connection::Open(const std::string& path, int flags, int busyTimeoutMs) {
    Close();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return rc;
    }
    sqlite3_busy_timeout(db, busyTimeoutMs);
    db_ = db;
    return SQLITE_OK;
}

void Connection::Close() {
    if (!db_) return;
    // Must come before the close: unfinalized statements would keep the connection alive inside
    // SQLite, and a later connection at the same address would find the old entries.
    DropKeptStatements(db_, true);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

}  // namespace platform::sqlite
