// The registry: keys and typed values in <machine root>/registry.db.
//
// Schema: keys(id, parent, name, fold, class, written) with one row per key (the
// three roots have fixed ids and parent 0) and vals(key, name, fold, type, data).
// Names keep the case they were created with; `fold` (ASCII letters lowered) is the
// lookup and ordering key. Key ids are never reused (AUTOINCREMENT), so a handle
// whose row has gone knows its key was deleted. Every statement is parameterised.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/hresult.h"
#include "platform/root.h"
#include "platform/text.h"
#include "sqlite_store.h"

using platform::detail::Database;
using platform::detail::FoldName;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

namespace {

// These ids are stored in the database as the rows of the three roots, and every top-level key
// names one of them as its parent. Changing a number would cut existing keys off from their root.
constexpr std::int64_t kLocalMachine = 1;
constexpr std::int64_t kCurrentUser = 2;
constexpr std::int64_t kUsers = 3;
// Counted in UTF-16 units without a terminator, so a buffer of 256 units holds the longest name
// SplitPath lets through. SubKeys sizes its buffer from this.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;

// These four bits are requests rather than rights. NormalizeAccess adds the specific KEY_ bits
// they stand for, because the checks in the calls below test only specific bits.
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

// Written so that it can run again on a database that is already filled: tables are created only
// if absent and rows are inserted with OR IGNORE, so existing keys keep their names and write
// times. Returns SQLITE_OK or the first SQLite code that was not the expected one.
int InitSchema(sqlite3* db) {
    // UNIQUE(parent, fold) does two jobs: it stops two names that differ only in ASCII case from
    // living under one key, and its index serves both the lookup in Child and the ordering in
    // RegEnumKeyExW. The primary key of vals does the same for values. No foreign key ties vals to
    // keys, so whoever deletes a key must delete its values too, as DeleteBelow does.
    int rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS keys("
                          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                          " parent INTEGER NOT NULL,"
                          " name TEXT NOT NULL,"
                          " fold TEXT NOT NULL,"
                          " class TEXT NOT NULL DEFAULT '',"
                          " written INTEGER NOT NULL,"
                          " UNIQUE(parent, fold));"
                          "CREATE TABLE IF NOT EXISTS vals("
                          " key INTEGER NOT NULL,"
                          " name TEXT NOT NULL,"
                          " fold TEXT NOT NULL,"
                          " type INTEGER NOT NULL,"
                          " data BLOB NOT NULL,"
                          " PRIMARY KEY(key, fold)) WITHOUT ROWID;",
                          nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    struct Root {
        std::int64_t id;
        const char* name;
    };
    static constexpr Root roots[] = {{kLocalMachine, "HKEY_LOCAL_MACHINE"},
                                     {kCurrentUser, "HKEY_CURRENT_USER"},
                                     {kUsers, "HKEY_USERS"}};
    std::int64_t now = platform::detail::NowFileTime();
    for (const Root& r : roots) {
        // Parent 0 is no key's id, which makes it the mark of a root: ParentOf returns 0 for these
        // rows and the delete calls refuse to remove them. The explicit ids also push the
        // AUTOINCREMENT counter past 3, so keys created later cannot collide with a root.
        Statement st(db,
                     "INSERT OR IGNORE INTO keys(id, parent, name, fold, written) "
                     "VALUES(?1, 0, ?2, ?3, ?4)");
        st.Bind(1, r.id).Bind(2, r.name).Bind(3, FoldName(r.name)).Bind(4, now);
        rc = st.Step();
        if (rc != SQLITE_DONE) return rc;
    }
    // HKEY_CLASSES_ROOT is a view of HKLM\Software\Classes, which therefore always exists.
    std::int64_t parent = kLocalMachine;
    // Each turn goes one level down: Software is placed under the local machine root, then Classes
    // under Software. In a new database they get ids 4 and 5.
    for (const char* name : {"Software", "Classes"}) {
        Statement ins(db,
                      "INSERT OR IGNORE INTO keys(parent, name, fold, written) "
                      "VALUES(?1, ?2, ?3, ?4)");
        ins.Bind(1, parent).Bind(2, name).Bind(3, FoldName(name)).Bind(4, now);
        rc = ins.Step();
        if (rc != SQLITE_DONE) return rc;
        // The id is looked up instead of taken from the last insert, because an ignored insert
        // adds no row and would leave the rowid of some earlier statement.
        Statement sel(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        sel.Bind(1, parent).Bind(2, FoldName(name));
        if (sel.Step() != SQLITE_ROW) return SQLITE_ERROR;
        parent = sel.Int(0);
    }
    return SQLITE_OK;
}

// The function-local static is initialised once even if several threads arrive here first
// together.
Database& Db() {
    // Never destroyed: key handles may still be closed from static destructors.
    static Database* db = new Database("registry.db", &InitSchema);
    return *db;
}

// The change stamp and what it was last made from; guarded by the database's session.
struct Stamp {
    // Only a difference between two stamps carries meaning. One write may move the value by more
    // than one: Commit adds one, and the next ChangeStamp adds another when it sees that the count
    // has moved.
    std::uint64_t value = 1;
    std::uint64_t generation = 0;
    // Starts at -1, which ChangeStamp also uses for a version it could not read, so the first real
    // version always differs from it.
    std::int64_t dataVersion = -1;
    std::uint64_t writes = 0;
    bool counted = false;  // made from the write count, not from the data version
};
Stamp g_stamp;

// Every committed write, in any process, adds one to a count kept in a file beside
// the database and mapped shared by every process that opens the registry. A reader
// that finds the count where it was when it last read keeps what it read, so reading
// a value that has not changed takes neither a lock nor a statement (the service and
// the hosts read the same settings for every message). A writer counts after its
// commit: a reader that still finds the old count then reads while the write is
// under way (either answer is right), and what it read before the commit is tagged
// with a count that the commit moves.
constexpr const char* kWriteCountFile = "/registry.db-count";
constexpr std::size_t kWriteCountBytes = sizeof(std::uint64_t);

// The mapped count of the session's machine root; guarded by the database's session.
struct WriteCount {
    std::uint64_t generation = 0;
    std::uint64_t* word = nullptr;  // null: not mapped, nothing is kept
    // Set once mapping has been attempted for this generation, whether or not it worked. A failure
    // is thus remembered and not retried on each call; only a new generation leads to another
    // attempt.
    bool tried = false;
};
WriteCount g_writes;

// Returns the count for the given generation, mapping it on first use and replacing the mapping
// when the generation changes. Null means that no count can be had: reads then go without the
// cache and ChangeStamp falls back to the data version. The pointer is good only until a call with
// another generation unmaps it.
std::uint64_t* WriteCountFor(std::uint64_t generation) {
    if (g_writes.tried && g_writes.generation == generation) return g_writes.word;
    if (g_writes.word) ::munmap(g_writes.word, kWriteCountBytes);
    // Recorded before the file is opened, so that each early return below leaves a remembered
    // failure with a null word.
    g_writes = WriteCount{generation, nullptr, true};
    const std::string path = platform::MachineRoot() + kWriteCountFile;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and mode 0600
    // gives a newly created file to its owner alone. O_CLOEXEC keeps the descriptor from passing
    // to a program started meanwhile.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Growing the file never clears a count another process has already made: it
    // only ever grows to this size.
    const bool sized =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size >= off_t(kWriteCountBytes) || ::ftruncate(fd, off_t(kWriteCountBytes)) == 0);
    void* mapped =
        sized ? ::mmap(nullptr, kWriteCountBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
              : MAP_FAILED;
    ::close(fd);
    // The descriptor is already closed here; a mapping stays valid without it.
    if (mapped == MAP_FAILED) return nullptr;
    g_writes.word = static_cast<std::uint64_t*>(mapped);
    return g_writes.word;
}

std::uint64_t LoadWrites(std::uint64_t* word) {
    // Acquire pairs with the release half of the increment in CountWrite. The mapping begins on a
    // page boundary, which gives the word the alignment atomic_ref requires.
    return std::atomic_ref<std::uint64_t>(*word).load(std::memory_order_acquire);
}

// Call it after the commit. If the count moved first, a reader could load the new count, read the
// old rows and keep them under a count that no longer changes for this write. The increment is
// atomic because other processes add to the same word, so two writers at once move it by two.
void CountWrite(std::uint64_t generation) {
    if (std::uint64_t* word = WriteCountFor(generation))
        std::atomic_ref<std::uint64_t>(*word).fetch_add(1, std::memory_order_acq_rel);
}

// What reads found since the write count last moved; guarded by the database's
// session. Writes never use it: they decide on rows inside their own transaction.
// Kept for a second at most, so that a writer that died between its commit and its
// count is seen all the same; bounded in size against a reader that walks the tree.
constexpr auto kReadCacheLife = std::chrono::seconds(1);
// 1048576 bytes, compared with the estimate that Make keeps rather than with memory really
// allocated.
constexpr std::size_t kReadCacheBytes = 1 << 20;
// 16384 bytes. A larger value is still returned to the caller but is read from the database each
// time, so a few big values cannot keep flushing the small ones.
constexpr std::size_t kMaxCachedValueBytes = 16 << 10;

// Holds findings of three kinds, all belonging to one pair of write count and generation. Absence
// is kept as well as presence: an id of 0 in children and an empty optional in values both mean
// that the database was asked and had no such row.
struct ReadCache {
    bool valid = false;
    std::uint64_t writes = 0, generation = 0;
    std::chrono::steady_clock::time_point taken;
    std::unordered_set<std::int64_t> live;                   // keys that exist
    std::unordered_map<std::string, std::int64_t> children;  // (parent, fold): id, 0 none
    std::unordered_map<std::string, std::optional<std::pair<DWORD, std::string>>> values;
    std::size_t bytes = 0;

    // Drops the entries but leaves valid, writes, generation and taken alone, so after a flush for
    // size the cache still belongs to the same count and its one second goes on running.
    void Clear() {
        live.clear();
        children.clear();
        values.clear();
        bytes = 0;
    }
    // Room for an entry of about `size` bytes: everything goes when the bound is hit.
    void Make(std::size_t size) {
        // The 64 is a flat allowance per entry for the container's own overhead. With 1048500
        // bytes counted and an entry of 100, the sum is 1048664, over the bound of 1048576, so all
        // goes and the count restarts at 164. Call this before inserting: the other way round, a
        // flush would throw out the new entry while still counting it. A flush also invalidates
        // iterators into the maps.
        bytes += size + 64;
        if (bytes > kReadCacheBytes) {
            Clear();
            bytes = size + 64;
        }
    }
};
ReadCache g_cache;

// Joins the raw eight bytes of the id and the folded name. As the id part has a fixed width, two
// different pairs cannot give the same key; id 4 with "software" makes 16 bytes. The bytes are in
// host order, which is enough for a key that stays in this process.
std::string CacheKey(std::int64_t id, std::string_view fold) {
    std::string key(sizeof id, '\0');
    std::memcpy(key.data(), &id, sizeof id);
    key.append(fold);
    return key;
}

// The cache for a read of the session, emptied when the write count moved or the
// machine root changed; null when the count cannot be mapped.
ReadCache* CacheFor(std::uint64_t generation) {
    std::uint64_t* word = WriteCountFor(generation);
    if (!word) return nullptr;
    // Loaded before the caller starts its transaction. If a write lands between this load and the
    // read, the entry is filed under the older count, and the moved count empties the cache on the
    // next call.
    const std::uint64_t writes = LoadWrites(word);
    const auto now = std::chrono::steady_clock::now();
    if (!g_cache.valid || g_cache.writes != writes || g_cache.generation != generation ||
        now - g_cache.taken > kReadCacheLife) {
        g_cache.Clear();
        g_cache.valid = true;
        g_cache.writes = writes;
        g_cache.generation = generation;
        // Set only when the cache is emptied, not when it is used, so constant reading cannot
        // stretch the lifetime beyond a second.
        g_cache.taken = now;
    }
    return &g_cache;
}

// What an opened HKEY points to. The id says which row, access what the opener asked for, and
// generation which machine root the id belongs to, since the same number can be a different key in
// another database.
struct KeyHandle {
    std::int64_t id;
    REGSAM access;
    std::uint64_t generation;
};

// Guards the set of open handles and is separate from the database session, so RegCloseKey needs
// no session. NewHandle takes it while an Op is alive; code holding it must therefore not open a
// session, or the two orders could deadlock.
std::mutex g_handlesMu;
std::unordered_set<KeyHandle*>& Handles() {
    static auto* set = new std::unordered_set<KeyHandle*>();
    return *set;
}

// Turns the generic bits into specific ones and leaves the bits already set in place. Maximum
// allowed is treated like generic all. A request with no specific or generic bits stays without
// rights, and a handle opened with it fails the access checks.
REGSAM NormalizeAccess(REGSAM sam) {
    if (sam & (kGenericAll | kMaximumAllowed)) sam |= KEY_ALL_ACCESS;
    if (sam & kGenericRead) sam |= KEY_READ;
    if (sam & kGenericWrite) sam |= KEY_WRITE;
    return sam;
}

// Predefined keys are fixed handle values, not pointers to a KeyHandle, so this test must come
// before any cast of an HKEY or search of the handle set.
bool IsPredefined(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

std::string Utf8(LPCWSTR s) {
    // Null becomes the empty string. For value names this makes null and "" the same row, the
    // key's default value.
    return s ? platform::ToUtf8(std::u16string_view(s)) : std::string();
}

// Splits "a\b\c" into UTF-8 names; empty pieces (doubled or trailing separators)
// are skipped, as registration scripts sometimes produce them.
LSTATUS SplitPath(std::u16string_view path, std::vector<std::string>* parts) {
    std::size_t start = 0;
    // The test is <= so that an empty last piece is still visited, and end + 1 then steps past the
    // size and ends the loop. "a\b\" has size 4: the pieces are "a", "b" and an empty one at 4,
    // and start becomes 5. An empty path yields no parts and succeeds, which makes Find return the
    // key itself.
    while (start <= path.size()) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view piece = path.substr(start, end - start);
        // Measured in UTF-16 units before conversion, since the UTF-8 form may be longer. On this
        // return, parts may already hold the earlier pieces.
        if (piece.size() > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        if (!piece.empty()) parts->push_back(platform::ToUtf8(piece));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// One registry call. A write holds its transaction from the start; a read begins one
// only when the cache cannot answer (Begin).
class Op {
public:
    // Opening the session comes first, as the cache, the write count and the stamp are all guarded
    // by it. Callers must check status() before anything else. A write never gets a cache, so its
    // lookups come from its own transaction; a read without a cache begins its transaction at
    // once.
    explicit Op(bool write) : session_(Db().Open()), write_(write) {
        if (session_.error() != ERROR_SUCCESS) {
            status_ = session_.error();
            return;
        }
        if (!write) cache_ = CacheFor(session_.generation());
        if (write || !cache_) Begin();
    }
    LSTATUS status() const { return status_; }
    // The transaction, begun now if it was not; ERROR_SUCCESS or why it could not be.
    LSTATUS Begin() {
        // Makes repeated calls cheap and harmless: a transaction already begun is kept, and an
        // earlier failure is returned again instead of being retried.
        if (status_ != ERROR_SUCCESS || tx_) return status_;
        tx_.emplace(session_.db(), write_);
        if (tx_->Begun() != SQLITE_OK)
            status_ = platform::detail::ErrorFromSqlite(tx_->Begun(), write_);
        return status_;
    }
    sqlite3* db() const { return session_.db(); }
    ReadCache* cache() const { return cache_; }
    std::uint64_t generation() const { return session_.generation(); }
    LSTATUS Fail(int rc) const { return platform::detail::ErrorFromSqlite(rc, write_); }
    // Needs a transaction that has begun, because tx_ is dereferenced without a test. The stamp
    // and the shared count move only after SQLite reports success, so a failed commit leaves other
    // readers' caches in place.
    LSTATUS Commit() {
        int rc = tx_->Commit();
        // The connection's data version only moves for other connections' writes.
        if (rc == SQLITE_OK && write_) {
            ++g_stamp.value;
            CountWrite(generation());
        }
        return rc == SQLITE_OK ? ERROR_SUCCESS : Fail(rc);
    }

    // The key a handle stands for (walking the HKEY_CLASSES_ROOT prefix), with the
    // access the handle was opened with.
    LSTATUS Resolve(HKEY key, std::int64_t* id, REGSAM* access) {
        // On success *id is a key of the current database. For an opened handle, the order is: is
        // it a handle we gave out, is it of this generation, does its row still exist. The three
        // fixed roots are answered without touching the database.
        if (!key) return ERROR_INVALID_HANDLE;
        if (IsPredefined(key)) {
            *access = KEY_ALL_ACCESS;
            if (key == HKEY_LOCAL_MACHINE) *id = kLocalMachine;
            if (key == HKEY_CURRENT_USER) *id = kCurrentUser;
            if (key == HKEY_USERS) *id = kUsers;
            if (key == HKEY_CLASSES_ROOT) {
                std::int64_t cur = kLocalMachine;
                for (const char* name : {"Software", "Classes"}) {
                    bool found = false;
                    // Passing cur both as the parent and as the result works because Child takes
                    // the parent by value. In a read, both steps can come from the cache.
                    LSTATUS st = Child(cur, name, &cur, &found);
                    if (st != ERROR_SUCCESS) return st;
                    if (!found) return ERROR_FILE_NOT_FOUND;
                }
                *id = cur;
            }
            return ERROR_SUCCESS;
        }
        KeyHandle h;
        {
            // The pointer is looked up in the set before it is dereferenced, so a closed or
            // made-up handle gives ERROR_INVALID_HANDLE. The contents are copied while the lock is
            // held, because another thread may close and free the handle as soon as it is
            // released.
            std::lock_guard<std::mutex> lock(g_handlesMu);
            auto* kh = reinterpret_cast<KeyHandle*>(key);
            if (!Handles().count(kh)) return ERROR_INVALID_HANDLE;
            h = *kh;
        }
        // A handle from a machine root that is no longer current refers to rows of
        // another database.
        if (h.generation != generation()) return ERROR_KEY_DELETED;
        *access = h.access;
        if (cache_ && cache_->live.count(h.id)) {
            *id = h.id;
            return ERROR_SUCCESS;
        }
        if (LSTATUS begun = Begin(); begun != ERROR_SUCCESS) return begun;
        Statement st(db(), "SELECT 1 FROM keys WHERE id = ?1");
        st.Bind(1, h.id);
        int rc = st.Step();
        // Ids are not reused, so a missing row can only mean deletion; a new key of the same name
        // has another id and does not revive the handle.
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return Fail(rc);
        if (cache_) {
            cache_->Make(sizeof h.id);
            cache_->live.insert(h.id);
        }
        *id = h.id;
        return ERROR_SUCCESS;
    }

    // Looks for one direct subkey, without regard to ASCII case. A missing name is not an error:
    // the result is ERROR_SUCCESS with *found false and *id unchanged. The cache is asked first,
    // and the transaction starts only on a miss.
    LSTATUS Child(std::int64_t parent, const std::string& name, std::int64_t* id, bool* found) {
        const std::string fold = FoldName(name);
        std::string key;
        if (cache_) {
            key = CacheKey(parent, fold);
            if (auto it = cache_->children.find(key); it != cache_->children.end()) {
                *found = it->second != 0;
                if (*found) *id = it->second;
                return ERROR_SUCCESS;
            }
        }
        if (LSTATUS begun = Begin(); begun != ERROR_SUCCESS) return begun;
        Statement st(db(), "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
        st.Bind(1, parent).Bind(2, fold);
        int rc = st.Step();
        *found = rc == SQLITE_ROW;
        if (rc == SQLITE_ROW) *id = st.Int(0);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc);
        if (cache_) {
            // key.size() is read here, before the next statement moves the string away.
            cache_->Make(key.size());
            cache_->children.emplace(std::move(key), *found ? *id : 0);
        }
        return ERROR_SUCCESS;
    }

    // Resolves key plus an optional relative path; ERROR_FILE_NOT_FOUND when a
    // piece is missing.
    LSTATUS Find(HKEY key, LPCWSTR subKey, std::int64_t* id, REGSAM* access) {
        LSTATUS st = Resolve(key, id, access);
        if (st != ERROR_SUCCESS) return st;
        std::vector<std::string> parts;
        if (subKey && (st = SplitPath(subKey, &parts)) != ERROR_SUCCESS) return st;
        // Walks down one piece at a time, with *id as the current position, so after a failure *id
        // may be a key partway along the path. The access returned is that of the starting handle;
        // no piece below changes it.
        for (const std::string& p : parts) {
            bool found = false;
            if ((st = Child(*id, p, id, &found)) != ERROR_SUCCESS) return st;
            if (!found) return ERROR_FILE_NOT_FOUND;
        }
        return ERROR_SUCCESS;
    }

    // Runs within the caller's transaction, so the new write time and the change it records are
    // committed together. It needs a transaction already begun.
    LSTATUS Touch(std::int64_t id) {
        Statement st(db(), "UPDATE keys SET written = ?2 WHERE id = ?1");
        st.Bind(1, id).Bind(2, platform::detail::NowFileTime());
        int rc = st.Step();
        return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
    }

    std::int64_t ParentOf(std::int64_t id) {
        Statement st(db(), "SELECT parent FROM keys WHERE id = ?1");
        st.Bind(1, id);
        // 0 stands for a root, and also for an id without a row or a failed statement; the delete
        // calls treat each of these as a key that may not be removed.
        return st.Step() == SQLITE_ROW ? st.Int(0) : 0;
    }

    LSTATUS CountChildren(std::int64_t id, std::int64_t* n) {
        Statement st(db(), "SELECT count(*) FROM keys WHERE parent = ?1");
        st.Bind(1, id);
        int rc = st.Step();
        if (rc != SQLITE_ROW) return Fail(rc);
        *n = st.Int(0);
        return ERROR_SUCCESS;
    }

    // Deletes the values and subkeys below id, and id itself when withRoot.
    LSTATUS DeleteBelow(std::int64_t id, bool withRoot) {
        // The recursive query collects id and everything beneath it through the parent links.
        // Values have to go first: the walk reads the keys table, so once the keys were deleted
        // nothing would lead to the values of the subkeys.
        Statement vals(db(),
                       "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
                       " SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
                       "DELETE FROM vals WHERE key IN t");
        vals.Bind(1, id);
        int rc = vals.Step();
        if (rc != SQLITE_DONE) return Fail(rc);
        Statement keys(db(),
                       "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
                       " SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
                       "DELETE FROM keys WHERE id IN t AND (?2 OR id <> ?1)");
        // With ?2 at 0 the condition id <> ?1 spares the top key, which is left empty. Its values
        // are gone in both cases, as the first statement has no such exception.
        keys.Bind(1, id).Bind(2, std::int64_t(withRoot ? 1 : 0));
        rc = keys.Step();
        return rc == SQLITE_DONE ? ERROR_SUCCESS : Fail(rc);
    }

private:
    // Members are destroyed in reverse order, so the transaction in tx_ ends before the session it
    // runs on is released. Keep session_ declared ahead of tx_.
    Database::Session session_;
    bool write_;
    ReadCache* cache_ = nullptr;
    std::optional<Transaction> tx_;
    LSTATUS status_ = ERROR_SUCCESS;
};

// The handle is owned by the set from here until RegCloseKey removes and deletes it. Every call
// makes a new one, so opening a key twice needs two closes.
HKEY NewHandle(std::int64_t id, REGSAM access, std::uint64_t generation) {
    auto* h = new KeyHandle{id, access, generation};
    std::lock_guard<std::mutex> lock(g_handlesMu);
    Handles().insert(h);
    return reinterpret_cast<HKEY>(h);
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Callers often pass a string's length without its terminator; readers rely on
// finding one, so string data are stored terminated (doubly for REG_MULTI_SZ).
std::string NormalizeData(DWORD type, const BYTE* data, DWORD cb) {
    std::string bytes(reinterpret_cast<const char*>(data), data ? cb : 0);
    // Data of an odd length cannot be whole UTF-16 units, so they are stored as given, like data
    // of other types.
    if (!IsStringType(type) || bytes.size() % 2 != 0) return bytes;
    // Reads a 16-bit unit counted from the end, low byte first; unitAt(1) is the last one.
    auto unitAt = [&](std::size_t fromEnd) {
        std::size_t i = bytes.size() - 2 * fromEnd;
        return WCHAR(BYTE(bytes[i]) | (BYTE(bytes[i + 1]) << 8));
    };
    // Counts the zero units already at the end, up to the number needed, and adds the rest. REG_SZ
    // "ab" passed as 4 bytes becomes 6, and passed as 6 stays 6. REG_MULTI_SZ "a" with one
    // terminator is 4 bytes and becomes 6. Empty REG_SZ data become a single terminator of 2
    // bytes.
    std::size_t need = type == REG_MULTI_SZ ? 2 : 1;
    std::size_t zeros = 0;
    while (zeros < need && bytes.size() >= 2 * (zeros + 1) && unitAt(zeros + 1) == 0) ++zeros;
    if (type == REG_MULTI_SZ && bytes.size() == 2 && zeros == 1) return bytes;  // empty list
    bytes.append(2 * (need - zeros), '\0');
    return bytes;
}

// *cchName is the buffer size with the terminator on entry and the length without it on return. A
// name of 3 units needs 4 on entry and gives back 3. When the buffer is too small nothing is
// copied, and the caller must allow for one unit more than the length reported.
LSTATUS CopyName(const std::string& utf8, LPWSTR name, DWORD* cchName) {
    std::u16string n = platform::ToUtf16(utf8);
    if (n.size() + 1 > *cchName) {
        *cchName = DWORD(n.size());
        return ERROR_MORE_DATA;
    }
    std::copy(n.begin(), n.end(), name);
    name[n.size()] = 0;
    *cchName = DWORD(n.size());
    return ERROR_SUCCESS;
}

// The size is always reported when cbData is given, so passing null data asks for the size alone
// and succeeds. A buffer that is too small gets ERROR_MORE_DATA with the needed size and no
// partial copy.
LSTATUS CopyData(std::string_view bytes, BYTE* data, DWORD* cbData) {
    if (!cbData) return ERROR_SUCCESS;
    DWORD have = *cbData;
    *cbData = DWORD(bytes.size());
    if (!data) return ERROR_SUCCESS;
    if (have < bytes.size()) return ERROR_MORE_DATA;
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Op op(false);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Find(key, subKey, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    *result = NewHandle(id, NormalizeAccess(sam), op.generation());
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options,
                        REGSAM sam, LPSECURITY_ATTRIBUTES sa, PHKEY result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::string> parts;
    // HKCR with "CLSID\X" becomes HKLM with the parts Software, Classes, CLSID and X. The loop
    // below then creates any of them that is absent, whereas Resolve would fail if Classes were
    // gone.
    if (key == HKEY_CLASSES_ROOT) {
        // Through the view, so that the classes key comes back if it was removed.
        key = HKEY_LOCAL_MACHINE;
        parts = {"Software", "Classes"};
    }
    if (subKey) {
        LSTATUS st = SplitPath(subKey, &parts);
        if (st != ERROR_SUCCESS) return st;
    }
    Op op(true);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    bool created = false;
    std::string className = Utf8(cls);
    for (const std::string& p : parts) {
        bool found = false;
        std::int64_t child = 0;
        if ((st = op.Child(id, p, &child, &found)) != ERROR_SUCCESS) return st;
        if (!found) {
            // The right is checked at the first missing piece only. Later pieces lie under a key
            // this call has just made, so the caller's handle has no more say there. A path that
            // exists in full needs no right to create.
            if (!created && !(access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            Statement ins(op.db(),
                          "INSERT INTO keys(parent, name, fold, class, written) "
                          "VALUES(?1, ?2, ?3, ?4, ?5)");
            ins.Bind(1, id).Bind(2, p).Bind(3, FoldName(p)).Bind(4, className);
            ins.Bind(5, platform::detail::NowFileTime());
            int rc = ins.Step();
            if (rc != SQLITE_DONE) return op.Fail(rc);
            // Taken on the same connection right after the insert, so it is the id of this new
            // key. The next piece is then looked for beneath it.
            child = sqlite3_last_insert_rowid(op.db());
            if ((st = op.Touch(id)) != ERROR_SUCCESS) return st;
            created = true;
        }
        id = child;
    }
    // If every piece existed there is nothing to commit, so the write count stays put and other
    // readers keep their caches. The handle is made only after a successful commit, so a failed
    // one leaves no handle to an id that was never stored.
    if (created && (st = op.Commit()) != ERROR_SUCCESS) return st;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(id, NormalizeAccess(sam), op.generation());
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (IsPredefined(key)) return ERROR_SUCCESS;
    auto* kh = reinterpret_cast<KeyHandle*>(key);
    {
        std::lock_guard<std::mutex> lock(g_handlesMu);
        // Erasing under the lock decides who closes the handle: of two threads closing the same
        // one, just one sees a count of 1 and goes on to delete it, and the other gets
        // ERROR_INVALID_HANDLE.
        if (!key || Handles().erase(kh) == 0) return ERROR_INVALID_HANDLE;
    }
    delete kh;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* cbData) {
    if (reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
    Op op(false);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string fold = FoldName(Utf8(name));
    ReadCache* cache = op.cache();
    std::string cacheKey;
    if (cache) {
        cacheKey = CacheKey(id, fold);
        // A repeated read ends here without a statement. An entry with an empty optional records
        // that the value was absent at the last look and gives the same error as the database
        // would.
        if (auto it = cache->values.find(cacheKey); it != cache->values.end()) {
            if (!it->second) return ERROR_FILE_NOT_FOUND;
            if (type) *type = it->second->first;
            return CopyData(it->second->second, data, cbData);
        }
    }
    // Resolve may have been answered from the cache, so the transaction may not have begun yet.
    if ((st = op.Begin()) != ERROR_SUCCESS) return st;
    Statement sel(op.db(), "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    sel.Bind(1, id).Bind(2, fold);
    int rc = sel.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return op.Fail(rc);
    if (rc == SQLITE_DONE) {
        if (cache) {
            cache->Make(cacheKey.size());
            // The miss is kept too, so polling for a setting that nobody has made costs one
            // statement per life of the cache.
            cache->values.emplace(std::move(cacheKey), std::nullopt);
        }
        return ERROR_FILE_NOT_FOUND;
    }
    // A view into the statement's current row, valid while sel is neither stepped nor destroyed.
    // The cache therefore stores its own copy, and CopyData runs before the return.
    const std::string_view bytes = sel.Blob(1);
    if (cache && bytes.size() <= kMaxCachedValueBytes) {
        cache->Make(cacheKey.size() + bytes.size());
        cache->values.emplace(std::move(cacheKey),
                              std::make_pair(DWORD(sel.Int(0)), std::string(bytes)));
    }
    if (type) *type = DWORD(sel.Int(0));
    return CopyData(bytes, data, cbData);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD cbData) {
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    // Counted in UTF-16 units without the terminator, before the name is converted.
    if (name && platform::WideLength(name) > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
    std::string bytes = NormalizeData(type, data, cbData);
    std::string n = Utf8(name);
    Op op(true);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // The name keeps the case of its first writer, like a key's.
    Statement up(op.db(),
                 "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
                 "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, "
                 "data = excluded.data");
    up.Bind(1, id).Bind(2, n).Bind(3, FoldName(n)).Bind(4, std::int64_t(type));
    up.BindBlob(5, bytes.data(), bytes.size());
    int rc = up.Step();
    if (rc != SQLITE_DONE) return op.Fail(rc);
    // Setting a value changes the write time of the key that holds it, not that of its parent.
    if ((st = op.Touch(id)) != ERROR_SUCCESS) return st;
    return op.Commit();
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name) {
    Op op(true);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    Statement del(op.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
    del.Bind(1, id).Bind(2, FoldName(Utf8(name)));
    int rc = del.Step();
    if (rc != SQLITE_DONE) return op.Fail(rc);
    // Must be read before Touch, whose UPDATE would replace the number of changed rows. Returning
    // here skips Commit, so a delete that found nothing moves neither the key's write time nor the
    // write count.
    if (sqlite3_changes(op.db()) == 0) return ERROR_FILE_NOT_FOUND;
    if ((st = op.Touch(id)) != ERROR_SUCCESS) return st;
    return op.Commit();
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (!subKey) return ERROR_INVALID_PARAMETER;
    Op op(true);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Find(key, subKey, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    std::int64_t parent = op.ParentOf(id);
    std::int64_t children = 0;
    if ((st = op.CountChildren(id, &children)) != ERROR_SUCCESS) return st;
    // Only a leaf can be removed this way; a key with subkeys needs RegDeleteTreeW. Parent 0 keeps
    // the fixed roots from being deleted.
    if (parent == 0 || children > 0) return ERROR_ACCESS_DENIED;
    // HKEY_CLASSES_ROOT resolves to the ordinary Classes key, whose parent is Software and not 0,
    // so the root test above does not cover it.
    if (key == HKEY_CLASSES_ROOT && platform::WideLength(subKey) == 0) return ERROR_ACCESS_DENIED;
    if ((st = op.DeleteBelow(id, true)) != ERROR_SUCCESS) return st;
    if ((st = op.Touch(parent)) != ERROR_SUCCESS) return st;
    return op.Commit();
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    Op op(true);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Find(key, subKey, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    std::int64_t parent = op.ParentOf(id);
    // A null or empty subKey clears the key itself; roots can only be cleared.
    bool whole = subKey && platform::WideLength(subKey) > 0 && parent != 0;
    if ((st = op.DeleteBelow(id, whole)) != ERROR_SUCCESS) return st;
    // When the whole key was deleted its own row is gone, so the change is recorded on the parent;
    // otherwise the cleared key is the one that changed.
    if ((st = op.Touch(whole ? parent : id)) != ERROR_SUCCESS) return st;
    return op.Commit();
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD* reserved,
                      LPWSTR cls, DWORD* cchClass, FILETIME* lastWrite) {
    if (!name || !cchName || reserved) return ERROR_INVALID_PARAMETER;
    Op op(false);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    if ((st = op.Begin()) != ERROR_SUCCESS) return st;
    // The index is a position in the order of folded names, worked out anew on each call. Creating
    // or deleting a subkey between calls shifts the positions after it, so a caller that deletes
    // while listing should not simply count upwards.
    Statement sel(op.db(),
                  "SELECT name, class, written FROM keys WHERE parent = ?1 "
                  "ORDER BY fold LIMIT 1 OFFSET ?2");
    sel.Bind(1, id).Bind(2, std::int64_t(index));
    int rc = sel.Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return op.Fail(rc);
    if ((st = CopyName(sel.Text(0), name, cchName)) != ERROR_SUCCESS) return st;
    // The class is returned only if both its buffer and its size are given. If it does not fit the
    // call fails, although name and *cchName have already been written.
    if (cls && cchClass && (st = CopyName(sel.Text(1), cls, cchClass)) != ERROR_SUCCESS) return st;
    if (lastWrite) *lastWrite = platform::detail::ToFileTime(sel.Int(2));
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* cchName, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* cbData) {
    if (!name || !cchName || reserved || (data && !cbData)) return ERROR_INVALID_PARAMETER;
    Op op(false);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if ((st = op.Begin()) != ERROR_SUCCESS) return st;
    Statement sel(op.db(),
                  "SELECT name, type, data FROM vals WHERE key = ?1 "
                  "ORDER BY fold LIMIT 1 OFFSET ?2");
    sel.Bind(1, id).Bind(2, std::int64_t(index));
    int rc = sel.Step();
    // Running past the last value is the normal end of a listing and has its own code, apart from
    // the errors that Fail translates.
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return op.Fail(rc);
    if ((st = CopyName(sel.Text(0), name, cchName)) != ERROR_SUCCESS) return st;
    if (type) *type = DWORD(sel.Int(1));
    // Name and type are already filled in by now, so with ERROR_MORE_DATA from here the caller
    // still learns which value needs the larger buffer.
    return CopyData(sel.Blob(2), data, cbData);
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR cls, DWORD* cchClass, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLen, DWORD* maxClassLen, DWORD* values,
                         DWORD* maxValueNameLen, DWORD* maxValueLen, DWORD* securityDescriptor,
                         FILETIME* lastWrite) {
    if (reserved) return ERROR_INVALID_PARAMETER;
    Op op(false);
    if (op.status() != ERROR_SUCCESS) return op.status();
    std::int64_t id = 0;
    REGSAM access = 0;
    LSTATUS st = op.Resolve(key, &id, &access);
    if (st != ERROR_SUCCESS) return st;
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // All three queries below run in this one transaction, so the counts and maximum lengths
    // describe the same state of the key.
    if ((st = op.Begin()) != ERROR_SUCCESS) return st;

    Statement self(op.db(), "SELECT class, written FROM keys WHERE id = ?1");
    self.Bind(1, id);
    int rc = self.Step();
    // The row can be missing even though Resolve succeeded, because Resolve may have trusted a
    // cached id whose deletion had not been counted yet.
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : op.Fail(rc);
    if (cls && cchClass && (st = CopyName(self.Text(0), cls, cchClass)) != ERROR_SUCCESS) return st;
    if (lastWrite) *lastWrite = platform::detail::ToFileTime(self.Int(1));

    // Lengths are in UTF-16 units, so they are measured here rather than in SQL.
    DWORD nKeys = 0, maxKey = 0, maxCls = 0;
    Statement ks(op.db(), "SELECT name, class FROM keys WHERE parent = ?1");
    ks.Bind(1, id);
    while ((rc = ks.Step()) == SQLITE_ROW) {
        ++nKeys;
        // Excludes the terminator, as CopyName reports it; a buffer for RegEnumKeyExW must be one
        // unit larger.
        maxKey = std::max<DWORD>(maxKey, DWORD(platform::ToUtf16(ks.Text(0)).size()));
        maxCls = std::max<DWORD>(maxCls, DWORD(platform::ToUtf16(ks.Text(1)).size()));
    }
    if (rc != SQLITE_DONE) return op.Fail(rc);
    DWORD nVals = 0, maxName = 0, maxData = 0;
    Statement vs(op.db(), "SELECT name, length(data) FROM vals WHERE key = ?1");
    vs.Bind(1, id);
    while ((rc = vs.Step()) == SQLITE_ROW) {
        ++nVals;
        maxName = std::max<DWORD>(maxName, DWORD(platform::ToUtf16(vs.Text(0)).size()));
        // length() of a blob is its size in bytes, so this maximum is in bytes and, for strings,
        // includes the terminators that NormalizeData stored.
        maxData = std::max<DWORD>(maxData, DWORD(vs.Int(1)));
    }
    if (rc != SQLITE_DONE) return op.Fail(rc);
    if (subKeys) *subKeys = nKeys;
    if (maxSubKeyLen) *maxSubKeyLen = maxKey;
    if (maxClassLen) *maxClassLen = maxCls;
    if (values) *values = nVals;
    if (maxValueNameLen) *maxValueNameLen = maxName;
    if (maxValueLen) *maxValueLen = maxData;
    if (securityDescriptor) *securityDescriptor = 0;
    return ERROR_SUCCESS;
}

namespace platform::reg {

namespace {
// Closes its handle at the end of the scope, so the helpers below can return from anywhere. The
// handle stays null if the open failed, and nothing is closed then. Use out() for one open only,
// as a second would overwrite a handle still held.
class Key {
public:
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    HKEY* out() { return &h_; }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

std::optional<std::pair<DWORD, std::string>> ReadValue(HKEY root, std::u16string_view path,
                                                       std::u16string_view name) {
    Key k;
    // The views need not end in a zero, which the Reg calls expect, so both are copied into
    // strings that do.
    std::u16string p(path), n(name);
    if (RegOpenKeyExW(root, p.c_str(), 0, KEY_QUERY_VALUE, k.out()) != ERROR_SUCCESS)
        return std::nullopt;
    // Asks for the size, then for the data. These are two separate calls, and another writer may
    // replace the value between them: if it grew, the loop starts again with the new size; if it
    // shrank, resize below cuts the buffer to what was really read.
    for (;;) {
        DWORD type = 0, cb = 0;
        if (RegQueryValueExW(k.get(), n.c_str(), nullptr, &type, nullptr, &cb) != ERROR_SUCCESS)
            return std::nullopt;
        std::string bytes(cb, '\0');
        LSTATUS st = RegQueryValueExW(k.get(), n.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(bytes.data()), &cb);
        if (st == ERROR_MORE_DATA) continue;  // grew in between
        if (st != ERROR_SUCCESS) return std::nullopt;
        bytes.resize(cb);
        return std::make_pair(type, std::move(bytes));
    }
}

LSTATUS WriteValue(HKEY root, std::u16string_view path, std::u16string_view name, DWORD type,
                   const void* data, DWORD cb) {
    Key k;
    std::u16string p(path), n(name);
    // Creates each missing key along the path, then writes through a handle that has only the
    // right to set values. These are two commits, so if the second call fails the new keys remain.
    LSTATUS st = RegCreateKeyExW(root, p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, k.out(), nullptr);
    if (st != ERROR_SUCCESS) return st;
    return RegSetValueExW(k.get(), n.c_str(), 0, type, static_cast<const BYTE*>(data), cb);
}
}  // namespace

std::optional<std::u16string> GetString(HKEY root, std::u16string_view path,
                                        std::u16string_view name) {
    auto v = ReadValue(root, path, name);
    // A value of another type counts as absent. REG_EXPAND_SZ is returned as stored, with its
    // variables not expanded.
    if (!v || (v->first != REG_SZ && v->first != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string s(v->second.size() / 2, u'\0');
    std::memcpy(s.data(), v->second.data(), s.size() * 2);
    // Cuts at the first zero unit, which removes the stored terminator and anything after it. "ab"
    // is stored as 6 bytes, giving 3 units, and is returned with 2.
    std::size_t end = s.find(u'\0');
    if (end != std::u16string::npos) s.resize(end);
    return s;
}

std::optional<DWORD> GetDword(HKEY root, std::u16string_view path, std::u16string_view name) {
    auto v = ReadValue(root, path, name);
    // The size is checked as well as the type, since RegSetValueExW stores REG_DWORD data of
    // whatever length it is handed.
    if (!v || v->first != REG_DWORD || v->second.size() != sizeof(DWORD)) return std::nullopt;
    DWORD d = 0;
    std::memcpy(&d, v->second.data(), sizeof d);
    return d;
}

LSTATUS SetString(HKEY root, std::u16string_view path, std::u16string_view name,
                  std::u16string_view value) {
    std::u16string v(value);
    // The + 1 counts the terminator that c_str() guarantees, so "ab" is written as 6 bytes and an
    // empty string as 2.
    return WriteValue(root, path, name, REG_SZ, v.c_str(), DWORD((v.size() + 1) * sizeof(WCHAR)));
}

LSTATUS SetDword(HKEY root, std::u16string_view path, std::u16string_view name, DWORD value) {
    return WriteValue(root, path, name, REG_DWORD, &value, sizeof value);
}

std::vector<std::u16string> SubKeys(HKEY root, std::u16string_view path) {
    std::vector<std::u16string> out;
    Key k;
    std::u16string p(path);
    if (RegOpenKeyExW(root, p.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, k.out()) != ERROR_SUCCESS)
        return out;
    // Room for the longest permitted name and its terminator.
    WCHAR name[kMaxKeyNameChars + 1];
    for (DWORD i = 0;; ++i) {
        // Reset on each turn, because the call replaces the buffer size with the length of the
        // name it returned.
        DWORD cch = DWORD(std::size(name));
        if (RegEnumKeyExW(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        out.emplace_back(name, cch);
    }
    return out;
}

// Tells a caller whether the registry may have changed: an equal stamp means no change was
// noticed, a different one means read again. The shared count is used if it is mapped, otherwise
// SQLite's data version together with the increments Commit makes for this process's own writes.
std::uint64_t ChangeStamp() {
    auto session = Db().Open();
    if (session.error() != ERROR_SUCCESS) return ++g_stamp.value;  // nothing can be told
    if (std::uint64_t* word = WriteCountFor(session.generation())) {
        const std::uint64_t writes = LoadWrites(word);
        // Moves the stamp when the count differs, when the machine root changed, or when the last
        // stamp was not made from a count. The last case covers the first call and a return from
        // the data version, where the stored count cannot be compared.
        if (!g_stamp.counted || writes != g_stamp.writes ||
            session.generation() != g_stamp.generation) {
            ++g_stamp.value;
            g_stamp.counted = true;
            g_stamp.writes = writes;
            g_stamp.generation = session.generation();
        }
        return g_stamp.value;
    }
    // Forces the stamp to move the next time a count is available, since writes made in the
    // meantime are not reflected in g_stamp.writes.
    g_stamp.counted = false;
    Statement st(session.db(), "PRAGMA data_version");
    std::int64_t version = st.Step() == SQLITE_ROW ? st.Int(0) : -1;
    // A version that cannot be read is -1 and moves the stamp on every call, so the failure leads
    // to extra reading and not to a missed change.
    if (version < 0 || version != g_stamp.dataVersion ||
        session.generation() != g_stamp.generation) {
        ++g_stamp.value;
        g_stamp.dataVersion = version;
        g_stamp.generation = session.generation();
    }
    return g_stamp.value;
}

// For writes that do not pass through Op::Commit. It does the same two things after the fact: the
// stamp moves for this process, and the shared count makes every process that maps it drop what it
// has cached. Call it once the write is committed.
void NoteWrittenOutside() {
    auto session = Db().Open();
    if (session.error() != ERROR_SUCCESS) return;
    ++g_stamp.value;
    CountWrite(session.generation());
}

}  // namespace platform::reg
