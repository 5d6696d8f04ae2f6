// The installer's session engine: handles for sessions, records, databases and views;
// properties; message records formatted with the package's Error table and handed to
// the host; views as read-only SQL over the package file; feature states; installed
// products and components from the registry the host writes at registration.
#include "platform/msi.h"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace platform::msi {
namespace {

using Field = std::variant<std::monostate, int, std::u16string, std::string>;  // string: bytes

// Field 0 holds the message template and fields 1 to n the values, so the vector has n + 1
// entries. An empty variant is a null field. Records have no lock of their own, so threads must
// not change one at the same time.
struct Record {
    std::vector<Field> fields;  // index 0 .. n
};

// Owns the package connection. SessionLock guards properties and features. Views on the session
// have to be closed before it, because sqlite3_close refuses to close a connection that still has
// unfinalized statements.
struct Session {
    sqlite3* db = nullptr;
    std::map<std::u16string, std::u16string> properties;
    std::map<std::u16string, std::pair<INSTALLSTATE, INSTALLSTATE>> features;
    MessageHandler handler;
    ~Session() {
        if (db) sqlite3_close(db);
    }
};

// Owns its statement but holds the session only by handle, so an open view does not keep the
// session alive.
struct View {
    MSIHANDLE session = 0;
    sqlite3_stmt* stmt = nullptr;
    ~View() {
        if (stmt) sqlite3_finalize(stmt);
    }
};

// Only a pointer back to the session by number. Once that session is closed, opening a view
// through it gives ERROR_INVALID_HANDLE.
struct Database {
    MSIHANDLE session = 0;
};

using Object = std::variant<std::shared_ptr<Session>, std::shared_ptr<Record>,
                            std::shared_ptr<View>, std::shared_ptr<Database>>;

// All kinds of object share one number sequence. It starts at 1 because 0 stands for failure or no
// handle.
struct Table {
    std::mutex m;
    MSIHANDLE next = 1;
    std::map<MSIHANDLE, Object> objects;
};

// Allocated once and never deleted, so handles still work while static objects are being destroyed
// at exit.
Table& Handles() {
    static auto* t = new Table();
    return *t;
}

// A handle of another kind gives null just as an unknown one does. The shared pointer is copied
// under the lock, so the object survives the caller's work even if another thread closes the
// handle meanwhile.
template <class T>
std::shared_ptr<T> Get(MSIHANDLE h) {
    auto& t = Handles();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.objects.find(h);
    if (it == t.objects.end()) return nullptr;
    if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
}

// Numbers only count up, so a closed handle is not soon given to another object.
MSIHANDLE Add(Object o) {
    auto& t = Handles();
    std::lock_guard<std::mutex> g(t.m);
    MSIHANDLE h = t.next++;
    t.objects.emplace(h, std::move(o));
    return h;
}

// One lock for the properties and features of all sessions. Callers finish Get first, so it is
// never held together with the handle table's lock.
std::mutex& SessionLock() {
    static auto* m = new std::mutex();
    return *m;
}

// The installer's two-pass string answer: the length without the terminator, and
// ERROR_MORE_DATA when the buffer cannot hold it with its terminator.
UINT CopyOut(const std::u16string& value, LPWSTR out, DWORD* cch) {
    if (!cch) return out ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    // The room includes the terminator, the reported length does not. For "abc", a room of 3 gives
    // ERROR_MORE_DATA, length 3 and an empty string in the buffer; a room of 4 gets the whole
    // text.
    DWORD room = *cch;
    *cch = DWORD(value.size());
    if (!out || room <= value.size()) {
        if (out && room > 0) out[0] = 0;
        return out || room ? ERROR_MORE_DATA : ERROR_MORE_DATA;
    }
    std::memcpy(out, value.data(), value.size() * sizeof(char16_t));
    out[value.size()] = 0;
    return ERROR_SUCCESS;
}

// Null fields and byte fields both read as empty text.
std::u16string FieldText(const Field& f) {
    if (auto* i = std::get_if<int>(&f)) return DecimalText(*i);
    if (auto* s = std::get_if<std::u16string>(&f)) return *s;
    return u"";
}

// A missing Error table, a missing row and a null Message all give no value, which lets
// FormatRecord fall back to the record's own template.
std::optional<std::u16string> ErrorTemplate(Session& s, int number) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s.db, "SELECT Message FROM Error WHERE Error = ?", -1, &st, nullptr) !=
        SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_int(st, 1, number);
    std::optional<std::u16string> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        // SQLite owns this text only until the statement is stepped or finalized, so it is
        // converted before the finalize below.
        const unsigned char* t = sqlite3_column_text(st, 0);
        if (t) out = ToUtf16(reinterpret_cast<const char*>(t));
    }
    sqlite3_finalize(st);
    return out;
}

}  // namespace

// Returns 0 on failure and fills error if the caller gave one. On each early return the shared
// pointer goes away and ~Session closes the connection.
MSIHANDLE OpenSession(const std::string& packagePath, MessageHandler handler, std::string* error) {
    auto s = std::make_shared<Session>();
    // The package is read only: views cannot change it, whatever their text.
    if (sqlite3_open_v2(packagePath.c_str(), &s->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, which is where the
        // message comes from. It is null only when that could not be allocated.
        if (error) *error = s->db ? sqlite3_errmsg(s->db) : "cannot open the package";
        return 0;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(s->db, "SELECT Property, Value FROM Property", -1, &st, nullptr) !=
        SQLITE_OK) {
        if (error) *error = "the package has no Property table";
        return 0;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const char* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        // A null Value is stored as an empty string, which MsiGetPropertyW reports just like a
        // property that does not exist.
        if (n) s->properties[ToUtf16(n)] = v ? ToUtf16(v) : u"";
    }
    sqlite3_finalize(st);
    s->handler = std::move(handler);
    // The handle is issued last, so no caller can reach a session whose properties or handler are
    // not yet in place.
    return Add(s);
}

// Adds the feature or overwrites its earlier states. An unknown handle is ignored without a
// report.
void SetFeatureState(MSIHANDLE install, const std::u16string& feature, INSTALLSTATE installed,
                     INSTALLSTATE action) {
    if (auto s = Get<Session>(install)) {
        std::lock_guard<std::mutex> g(SessionLock());
        s->features[feature] = {installed, action};
    }
}

// The pointer is borrowed: the session still owns it, and it is valid only until the session is
// destroyed.
void* SessionDatabase(MSIHANDLE install) {
    auto s = Get<Session>(install);
    return s ? s->db : nullptr;
}

// The template comes from the Error table when field 1 is a nonzero integer with a row there,
// otherwise from field 0 if that is text. With neither, the fields are listed plainly. An unknown
// session only rules out the table, but an unknown record gives empty text.
std::u16string FormatRecord(MSIHANDLE install, MSIHANDLE record) {
    auto s = Get<Session>(install);
    auto r = Get<Record>(record);
    if (!r) return u"";
    std::vector<std::u16string> f;
    for (const auto& x : r->fields) f.push_back(FieldText(x));
    int number = r->fields.size() > 1 && std::holds_alternative<int>(r->fields[1])
                     ? std::get<int>(r->fields[1])
                     : 0;
    std::optional<std::u16string> tmpl;
    if (s && number) tmpl = ErrorTemplate(*s, number);
    if (!tmpl && !r->fields.empty() && std::holds_alternative<std::u16string>(r->fields[0]))
        tmpl = std::get<std::u16string>(r->fields[0]);
    std::u16string out;
    if (!tmpl) {
        // Field 1 is already shown as the number, so the list starts at field 2: the integer 7
        // followed by "disk" gives "Message 7: disk".
        out = u"Message " + DecimalText(number) + u":";
        for (std::size_t i = 2; i < f.size(); ++i) out += u" " + f[i];
        return out;
    }
    // [n] is field n; [[ and ]] are brackets.
    const std::u16string& t = *tmpl;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == u'[') {
            std::size_t end = t.find(u']', i);
            if (end != std::u16string::npos) {
                std::u16string num = t.substr(i + 1, end - i - 1);
                // One to three digits make a field reference, which also keeps stoul within range.
                // Anything else, such as [Name] or [1234], stays in the text as written.
                bool digits = !num.empty() && num.size() < 4;
                for (char16_t c : num) digits = digits && c >= u'0' && c <= u'9';
                if (digits) {
                    std::size_t n = std::stoul(ToUtf8(num));
                    // With 7 and "disk" in fields 1 and 2, "Error [1]: [2]" becomes "Error 7:
                    // disk". A number past the last field inserts nothing. Inserted text is not
                    // scanned again, so brackets inside a value stay as they are.
                    if (n < f.size()) out += f[n];
                    i = end;
                    continue;
                }
            }
        }
        out += t[i];
    }
    return out;
}

}  // namespace platform::msi

using namespace platform::msi;

// An unknown property is not an error: it reads as empty text. The value is copied under the lock
// and handed out after it is released.
UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value, DWORD* cch) {
    if (!name) return ERROR_INVALID_PARAMETER;
    auto s = Get<Session>(install);
    if (!s) return ERROR_INVALID_HANDLE;
    std::u16string v;
    {
        std::lock_guard<std::mutex> g(SessionLock());
        auto it = s->properties.find(name);
        if (it != s->properties.end()) v = it->second;
    }
    return CopyOut(v, value, cch);
}

// Null or empty removes the property, which fits the getter's rule that absent and empty look the
// same.
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    auto s = Get<Session>(install);
    if (!s) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(SessionLock());
    if (!value || !*value)
        s->properties.erase(name);
    else
        s->properties[name] = value;
    return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT fields) {
    if (fields > 65535) return 0;
    auto r = std::make_shared<Record>();
    // One more than asked for, because index 0 is the template. All fields start as null.
    r->fields.resize(fields + 1);
    return Add(r);
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
    auto r = Get<Record>(record);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
    r->fields[field] = value;
    return ERROR_SUCCESS;
}

// Null and empty both store a null field. It reads back as empty text and is bound as SQL NULL
// when the record supplies view parameters.
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value) {
    auto r = Get<Record>(record);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
    if (!value || !*value)
        r->fields[field] = std::monostate{};
    else
        r->fields[field] = std::u16string(value);
    return ERROR_SUCCESS;
}

// The lowest int is the answer for null, bytes, a bad handle or a bad index, so it cannot be told
// from a stored value of that size. Text counts only if all of it is a number: "42" gives 42,
// "42x" does not.
int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
    auto r = Get<Record>(record);
    if (!r || field >= r->fields.size()) return int(0x80000000);
    if (auto* i = std::get_if<int>(&r->fields[field])) return *i;
    if (auto* s = std::get_if<std::u16string>(&r->fields[field])) {
        std::string t = platform::ToUtf8(*s);
        char* end = nullptr;
        long v = std::strtol(t.c_str(), &end, 10);
        if (!t.empty() && end && !*end) return int(v);
    }
    return int(0x80000000);
}

// A field past the end reads as empty text with the usual length rules, unlike the setters, which
// refuse such an index.
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR value, DWORD* cch) {
    auto r = Get<Record>(record);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field >= r->fields.size()) return CopyOut(u"", value, cch);
    return CopyOut(FieldText(r->fields[field]), value, cch);
}

// The unit depends on the field: bytes for binary data, the size of an int for integers, UTF-16
// units without the terminator for text. Null fields and bad arguments give 0.
UINT MsiRecordDataSize(MSIHANDLE record, UINT field) {
    auto r = Get<Record>(record);
    if (!r || field >= r->fields.size()) return 0;
    if (auto* b = std::get_if<std::string>(&r->fields[field])) return UINT(b->size());
    if (std::holds_alternative<int>(r->fields[field])) return sizeof(int);
    if (auto* s = std::get_if<std::u16string>(&r->fields[field])) return UINT(s->size());
    return 0;
}

// Works on byte fields only. A null buffer asks for the size, so a caller can allocate that much
// and fetch the data in one call. Copying starts at the beginning of the field: 10 bytes read with
// room for 4 give the first 4, and *bytes becomes 4.
UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* bytes) {
    auto r = Get<Record>(record);
    if (!r || !bytes) return ERROR_INVALID_PARAMETER;
    if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
    auto* b = std::get_if<std::string>(&r->fields[field]);
    if (!b) return ERROR_INVALID_DATATYPE;
    if (!buffer) {
        *bytes = DWORD(b->size());
        return ERROR_SUCCESS;
    }
    DWORD n = std::min<DWORD>(*bytes, DWORD(b->size()));
    std::memcpy(buffer, b->data(), n);
    *bytes = n;
    return ERROR_SUCCESS;
}

// Field 0 is not counted. A bad handle gives the largest UINT, since 0 is a valid count.
UINT MsiRecordGetFieldCount(MSIHANDLE record) {
    auto r = Get<Record>(record);
    return r ? UINT(r->fields.size() - 1) : UINT(-1);
}

// Returns -1 for an unknown session, 0 when no handler is set, and otherwise the handler's answer.
// No lock is held during the call, so the handler may itself use these functions.
int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind, MSIHANDLE record) {
    auto s = Get<Session>(install);
    if (!s) return -1;
    Message m;
    // The top byte is the message type and the lower 24 bits are the box flags: 0x01000004 splits
    // into 0x01000000 and 4.
    m.kind = INSTALLMESSAGE(int(kind) & 0xFF000000);
    m.boxFlags = UINT(int(kind) & 0x00FFFFFF);
    m.text = FormatRecord(install, record);
    if (auto r = Get<Record>(record))
        for (const auto& f : r->fields) m.fields.push_back(FieldText(f));
    if (!s->handler) return 0;
    return s->handler(m);
}

// Drops only the table's reference, so an object in use by another call lives until that call
// ends. Closing 0 succeeds, which lets callers close a handle they never received.
UINT MsiCloseHandle(MSIHANDLE handle) {
    if (handle == 0) return ERROR_SUCCESS;
    auto& t = Handles();
    Object keep;  // destroyed outside the lock
    {
        std::lock_guard<std::mutex> g(t.m);
        auto it = t.objects.find(handle);
        if (it == t.objects.end()) return ERROR_INVALID_HANDLE;
        keep = std::move(it->second);
        t.objects.erase(it);
    }
    return ERROR_SUCCESS;
}

// Each call makes a new handle that the caller has to close. Closing it leaves the session open.
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install) {
    if (!Get<Session>(install)) return 0;
    auto d = std::make_shared<Database>();
    d->session = install;
    return Add(d);
}

UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE* view) {
    if (!query || !view) return ERROR_INVALID_PARAMETER;
    auto d = Get<Database>(database);
    if (!d) return ERROR_INVALID_HANDLE;
    auto s = Get<Session>(d->session);
    if (!s) return ERROR_INVALID_HANDLE;
    std::string sql = platform::ToUtf8(query);
    auto v = std::make_shared<View>();
    v->session = d->session;
    const char* tail = nullptr;
    // Blank or comment-only text prepares without error but yields no statement, hence the second
    // test. On this and the later refusal, ~View finalizes whatever was prepared.
    if (sqlite3_prepare_v2(s->db, sql.c_str(), -1, &v->stmt, &tail) != SQLITE_OK || !v->stmt)
        return ERROR_BAD_QUERY_SYNTAX;
    // One read-only statement, as the installer's views are.
    while (tail && (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == ';')) ++tail;
    // The tail is what SQLite left unparsed. "SELECT 1;" leaves nothing, while "SELECT 1; SELECT
    // 2" leaves the second statement and is refused.
    if ((tail && *tail) || !sqlite3_stmt_readonly(v->stmt)) return ERROR_BAD_QUERY_SYNTAX;
    *view = Add(v);
    return ERROR_SUCCESS;
}

// Only rewinds and binds; the query runs as MsiViewFetch steps it. A view can be executed again
// with other parameters.
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE params) {
    auto v = Get<View>(view);
    if (!v) return ERROR_INVALID_HANDLE;
    // A statement that has been stepped refuses new bindings until it is reset. The reset keeps
    // the old values, so they are cleared separately and parameters not supplied this time become
    // NULL.
    sqlite3_reset(v->stmt);
    sqlite3_clear_bindings(v->stmt);
    if (auto r = Get<Record>(params)) {
        for (std::size_t i = 1; i < r->fields.size(); ++i) {
            const Field& f = r->fields[i];
            // Record fields and SQL parameters both count from 1, so the index carries over. Null
            // and byte fields are not bound and stay NULL. The converted text is a temporary, so
            // SQLITE_TRANSIENT makes SQLite take its own copy.
            if (auto* n = std::get_if<int>(&f))
                sqlite3_bind_int(v->stmt, int(i), *n);
            else if (auto* s = std::get_if<std::u16string>(&f))
                sqlite3_bind_text(v->stmt, int(i), platform::ToUtf8(*s).c_str(), -1,
                                  SQLITE_TRANSIENT);
        }
    }
    return ERROR_SUCCESS;
}

// Steps one row and returns it as a new record, which the caller has to close. The end of the rows
// is ERROR_NO_MORE_ITEMS, separate from a real failure. *record is written only on success.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
    if (!record) return ERROR_INVALID_PARAMETER;
    auto v = Get<View>(view);
    if (!v) return ERROR_INVALID_HANDLE;
    int rc = sqlite3_step(v->stmt);
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return ERROR_FUNCTION_FAILED;
    int n = sqlite3_column_count(v->stmt);
    auto r = std::make_shared<Record>();
    // Columns count from 0 and fields from 1, so column i goes to field i + 1 and field 0 stays
    // null.
    r->fields.resize(std::size_t(n) + 1);
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(v->stmt, i)) {
            case SQLITE_INTEGER:
                r->fields[i + 1] = sqlite3_column_int(v->stmt, i);
                break;
            case SQLITE_BLOB: {
                const void* b = sqlite3_column_blob(v->stmt, i);
                int size = sqlite3_column_bytes(v->stmt, i);
                r->fields[i + 1] = std::string(static_cast<const char*>(b), std::size_t(size));
                break;
            }
            case SQLITE_NULL:
                break;
            default: {
                const char* t = reinterpret_cast<const char*>(sqlite3_column_text(v->stmt, i));
                // Floating-point columns arrive here too and are read as text. Empty text stays a
                // null field, as in MsiRecordSetStringW.
                if (t && *t) r->fields[i + 1] = platform::ToUtf16(t);
            }
        }
    }
    *record = Add(r);
    return ERROR_SUCCESS;
}

// Rewinds the statement but keeps it, so the view can be executed again. The statement is
// finalized after MsiCloseHandle.
UINT MsiViewClose(MSIHANDLE view) {
    auto v = Get<View>(view);
    if (!v) return ERROR_INVALID_HANDLE;
    sqlite3_reset(v->stmt);
    return ERROR_SUCCESS;
}

// Knows only the features the host has set through SetFeatureState. Both results are written
// together, and only on success.
UINT MsiGetFeatureStateW(MSIHANDLE install, LPCWSTR feature, INSTALLSTATE* installed,
                         INSTALLSTATE* action) {
    if (!feature || !installed || !action) return ERROR_INVALID_PARAMETER;
    auto s = Get<Session>(install);
    if (!s) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(SessionLock());
    auto it = s->features.find(feature);
    if (it == s->features.end()) return ERROR_UNKNOWN_FEATURE;
    *installed = it->second.first;
    *action = it->second.second;
    return ERROR_SUCCESS;
}

namespace {

// Products as the host registers them: HKLM\...\Uninstall\<product code>.
std::optional<std::u16string> ProductValue(LPCWSTR product, std::u16string_view name) {
    std::u16string key =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::u16string(product);
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return std::nullopt;
    WCHAR buffer[2048] = {};
    // Registry strings need not be terminated. The buffer is zeroed and the size offered is one
    // character short, so the last character stays 0.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    std::u16string n(name);
    LSTATUS rc =
        RegQueryValueExW(k, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return std::u16string();
    return std::u16string(buffer);
}

}  // namespace

UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR value, DWORD* cch) {
    if (!product || !property) return ERROR_INVALID_PARAMETER;
    std::u16string p(property);
    // Two property names are translated to the registry's names; others are looked up unchanged.
    std::u16string name = p == u"InstalledProductName" ? u"DisplayName"
                          : p == u"VersionString"      ? u"DisplayVersion"
                                                       : p;
    auto v = ProductValue(product, name);
    if (!v) return ERROR_UNKNOWN_PRODUCT;
    return CopyOut(*v, value, cch);
}

// Each component has a key in which the product code names the value and the data is the path. An
// empty path means absent, a missing key or value unknown.
INSTALLSTATE MsiGetComponentPathW(LPCWSTR product, LPCWSTR component, LPWSTR path, DWORD* cch) {
    if (!product || !component) return INSTALLSTATE_UNKNOWN;
    std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Components\\" +
                         std::u16string(component);
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return INSTALLSTATE_UNKNOWN;
    WCHAR buffer[2048] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    LSTATUS rc =
        RegQueryValueExW(k, product, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return INSTALLSTATE_UNKNOWN;
    std::u16string v(buffer);
    if (v.empty()) return INSTALLSTATE_ABSENT;
    // Without cch only the state is reported. A buffer that is too small gives
    // INSTALLSTATE_UNKNOWN, but *cch then holds the length needed.
    if (cch && CopyOut(v, path, cch) != ERROR_SUCCESS) return INSTALLSTATE_UNKNOWN;
    return INSTALLSTATE_LOCAL;
}
