// The storage's query language and wire forms.
#include "vaultquery.h"

#include "platform/text.h"
#include "platform/wintime.h"

namespace vaultjet {

namespace {
constexpr ULONGLONG kTicksPerDay = 864000000000ULL;
constexpr double kDaysFrom1601To1899 = 109205.0;

std::string Utf8(BSTR b);
}  // namespace

const Column* FindColumn(BSTR name) {
    if (!name) return nullptr;
    std::u16string_view n(name, SysStringLen(name));
    for (const auto& c : kColumns)
        if (n == c.name) return &c;
    return nullptr;
}

double TicksToDate(ULONGLONG t) {
    return double(t) / double(kTicksPerDay) - kDaysFrom1601To1899;
}
bool DateToTicks(double d, ULONGLONG* t) {
    double days = d + kDaysFrom1601To1899;
    if (!(days >= 0) || days > 1e7) return false;
    *t = ULONGLONG(days * double(kTicksPerDay) + 0.5);
    return true;
}

extern const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " file_guid TEXT NOT NULL UNIQUE, object_id TEXT, source_file_name TEXT,"
    " status INTEGER, put_ts INTEGER, reason INTEGER, item_type INTEGER, msg_from TEXT,"
    " msg_to TEXT, msg_cc TEXT, msg_bcc TEXT, msg_subject TEXT, msg_ts INTEGER,"
    " bases_ts INTEGER, physical_folder TEXT, size INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS records_put_ts ON records(put_ts, id);"
    "CREATE INDEX IF NOT EXISTS records_msg_ts ON records(msg_ts, id);"
    // Every column a view is filtered or sorted by has its index (an index's entries
    // are in rowid order within one value, so it serves ORDER BY <column>, id too).
    // The status and the object kind come with a sending-time window more often than
    // not: their indexes hold the time too, so such a count reads one index range.
    "CREATE INDEX IF NOT EXISTS records_status_msg_ts ON records(status, msg_ts);"
    "CREATE INDEX IF NOT EXISTS records_item_type_msg_ts ON records(item_type, msg_ts);"
    "CREATE INDEX IF NOT EXISTS records_reason ON records(reason);"
    "CREATE INDEX IF NOT EXISTS records_source_file_name ON records(source_file_name);"
    "CREATE INDEX IF NOT EXISTS records_msg_from ON records(msg_from);"
    "CREATE INDEX IF NOT EXISTS records_msg_to ON records(msg_to);"
    "CREATE INDEX IF NOT EXISTS records_msg_cc ON records(msg_cc);"
    "CREATE INDEX IF NOT EXISTS records_msg_bcc ON records(msg_bcc);"
    "CREATE INDEX IF NOT EXISTS records_msg_subject ON records(msg_subject);"
    "CREATE INDEX IF NOT EXISTS records_physical_folder ON records(physical_folder);"
    // The texts' trigram index, kept by the triggers below (records are inserted and
    // deleted, never changed); OpenStorage builds it once over an older database.
    "CREATE VIRTUAL TABLE IF NOT EXISTS records_text USING fts5(source_file_name, msg_from,"
    " msg_to, msg_cc, msg_bcc, msg_subject, physical_folder, content='records',"
    " content_rowid='id', tokenize='trigram');"
    "CREATE TRIGGER IF NOT EXISTS records_text_add AFTER INSERT ON records BEGIN"
    " INSERT INTO records_text(rowid, source_file_name, msg_from, msg_to, msg_cc, msg_bcc,"
    " msg_subject, physical_folder) VALUES(NEW.id, NEW.source_file_name, NEW.msg_from,"
    " NEW.msg_to, NEW.msg_cc, NEW.msg_bcc, NEW.msg_subject, NEW.physical_folder); END;"
    "CREATE TRIGGER IF NOT EXISTS records_text_del AFTER DELETE ON records BEGIN"
    " INSERT INTO records_text(records_text, rowid, source_file_name, msg_from, msg_to, msg_cc,"
    " msg_bcc, msg_subject, physical_folder) VALUES('delete', OLD.id, OLD.source_file_name,"
    " OLD.msg_from, OLD.msg_to, OLD.msg_cc, OLD.msg_bcc, OLD.msg_subject,"
    " OLD.physical_folder); END;"
    "CREATE TABLE IF NOT EXISTS totals(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO totals VALUES('size', 0);"
    "INSERT OR IGNORE INTO totals VALUES('count', 0);"
    "CREATE TRIGGER IF NOT EXISTS records_add AFTER INSERT ON records BEGIN"
    " UPDATE totals SET v = v + (CASE k WHEN 'size' THEN NEW.size ELSE 1 END); END;"
    "CREATE TRIGGER IF NOT EXISTS records_del AFTER DELETE ON records BEGIN"
    " UPDATE totals SET v = v - (CASE k WHEN 'size' THEN OLD.size ELSE 1 END); END;";

BSTR EncodeContentState(const std::vector<BYTE>& b) {
    UINT units = UINT(1 + (b.size() + 1) / 2);
    BSTR s = SysAllocStringLen(nullptr, units);
    if (!s) return nullptr;
    s[0] = char16_t(b.size() & 1);
    for (std::size_t i = 0; i < b.size(); i += 2)
        s[1 + i / 2] = char16_t(b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0));
    return s;
}

bool DecodeContentState(const char16_t* state, std::size_t units, std::vector<BYTE>* out) {
    if (!state || units == 0 || state[0] > 1 || (units == 1 && state[0] == 1)) return false;
    // The odd flag promises a single byte in the last unit: its high byte is zero.
    if (state[0] == 1 && (state[units - 1] >> 8) != 0) return false;
    out->resize((units - 1) * 2 - state[0]);
    for (std::size_t i = 0; i < out->size(); ++i)
        (*out)[i] = BYTE(i % 2 ? state[1 + i / 2] >> 8 : state[1 + i / 2] & 0xFF);
    return true;
}

namespace {
HRESULT NumberOf(const VARIANT& v, Kind kind, sqlite3_int64* out) {
    VARIANT tmp;
    VariantInit(&tmp);
    if (kind == Kind::Time) {
        HRESULT hr = VariantChangeType(&tmp, const_cast<VARIANT*>(&v), 0, VT_DATE);
        if (FAILED(hr)) return E_INVALIDARG;
        // The console's times are local (its date pickers); the records' are UTC.
        ULONGLONG t = 0;
        FILETIME local, utc;
        if (!DateToTicks(tmp.date, &t)) return E_INVALIDARG;
        local = platform::TicksToFileTime(t);
        if (!LocalFileTimeToFileTime(&local, &utc)) return E_INVALIDARG;
        *out = sqlite3_int64(platform::FileTimeToTicks(utc));
        return S_OK;
    }
    HRESULT hr = VariantChangeType(&tmp, const_cast<VARIANT*>(&v), 0, VT_I8);
    if (FAILED(hr)) return E_INVALIDARG;
    *out = tmp.llVal;
    return S_OK;
}

HRESULT TextOf(const VARIANT& v, std::string* out) {
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = VariantChangeType(&tmp, const_cast<VARIANT*>(&v), 0, VT_BSTR);
    if (FAILED(hr)) return E_INVALIDARG;
    *out = Utf8(tmp.bstrVal);
    VariantClear(&tmp);
    return S_OK;
}

std::string ContainsPattern(const std::string& text) {
    std::string p = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    return p + "%";
}

// Characters as the trigram index counts them (UTF-8 lead bytes).
std::size_t CodePoints(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// `column : "text"`, the text's quotes doubled: one phrase of the text index.
std::string TextPhrase(const char* column, const std::string& text) {
    std::string p = std::string(column) + " : \"";
    for (char c : text) {
        if (c == '"') p += '"';
        p += c;
    }
    return p + "\"";
}

bool IsEmpty(const VARIANT& v) {
    return v.vt == VT_EMPTY || v.vt == VT_NULL;
}

// Texts match when they contain the value, ignoring the case of ASCII letters; numbers
// and times match exactly; ranges include both ends; a mask matches any common bit.
}  // namespace

HRESULT BuildWhere(const QueryCondition* conds, ULONG count, std::string* where,
                   std::vector<Param>* params, IndexUse use) {
    if (count && !conds) return E_INVALIDARG;
    std::string sql;
    for (ULONG i = 0; i < count; ++i) {
        const QueryCondition& q = conds[i];
        const Column* c = FindColumn(q.bsName);
        if (!c) return E_INVALIDARG;
        const std::string col = (use == IndexUse::Order ? "+" : "") + std::string(c->sql);
        std::string term;
        if (q.dwKind == kQueryMask) {
            if (c->kind != Kind::Int) return E_INVALIDARG;
            const DWORD mask = QueryConditionMask(q);
            if (c->singleBit) {
                // A record's status is one bit: the mask's bits are the statuses the
                // view admits, which the column's index answers.
                term = col + " IN (";
                bool first = true;
                for (int bit = 0; bit < 32; ++bit) {
                    if (!(mask & (1u << bit))) continue;
                    term += first ? "?" : ", ?";
                    first = false;
                    params->push_back(sqlite3_int64(1u << bit));
                }
                term += ")";
            } else {
                term = "(" + col + " & ?) != 0";
                params->push_back(sqlite3_int64(mask));
            }
        } else if (q.dwKind == kQueryValue) {
            if (IsEmpty(q.varValue)) continue;
            if (c->kind == Kind::Text) {
                std::string t;
                if (HRESULT hr = TextOf(q.varValue, &t); FAILED(hr)) return hr;
                // A text of three characters or more is looked up in the trigram
                // index of the texts first (a phrase: the value is matched as it
                // stands, with Unicode case folding, so it finds a superset); then
                // LIKE, which folds ASCII letters and nothing else, as the view's
                // texts compare, decides. The value's own wildcards are escaped.
                if (CodePoints(t) >= 3) {
                    term = std::string(use == IndexUse::Order ? "+" : "") +
                           "id IN (SELECT rowid FROM records_text WHERE records_text MATCH ?) AND ";
                    params->push_back(TextPhrase(c->sql, t));
                }
                term += "ifnull(" + col + ", '') LIKE ? ESCAPE '\\'";
                params->push_back(ContainsPattern(t));
            } else {
                sqlite3_int64 n = 0;
                if (HRESULT hr = NumberOf(q.varValue, c->kind, &n); FAILED(hr)) return hr;
                term = col + " = ?";
                params->push_back(n);
            }
        } else if (q.dwKind == kQueryRange) {
            const VARIANT* ends[2] = {&q.varValue, &q.varMaxValue};
            const char* ops[2] = {" >= ?", " <= ?"};
            for (int e = 0; e < 2; ++e) {
                if (IsEmpty(*ends[e])) continue;
                if (!term.empty()) term += " AND ";
                term += col + ops[e];
                if (c->kind == Kind::Text) {
                    std::string t;
                    if (HRESULT hr = TextOf(*ends[e], &t); FAILED(hr)) return hr;
                    params->push_back(std::move(t));
                } else {
                    sqlite3_int64 n = 0;
                    if (HRESULT hr = NumberOf(*ends[e], c->kind, &n); FAILED(hr)) return hr;
                    params->push_back(n);
                }
            }
            if (term.empty()) continue;
        } else {
            return E_INVALIDARG;
        }
        sql += sql.empty() ? " WHERE " : " AND ";
        sql += "(" + term + ")";
    }
    *where = sql;
    return S_OK;
}

std::string PageSql(const std::string& where, const std::string& order) {
    return std::string("SELECT ") + kSelectColumns + " FROM records" + where + order +
           " LIMIT ? OFFSET ?";
}

HRESULT BuildOrder(const FieldOrder* order, std::string* out) {
    if (!order) {
        *out = " ORDER BY id";
        return S_OK;
    }
    const Column* c = FindColumn(order->name);
    if (!c) return E_INVALIDARG;
    const char* dir = order->ascending ? " ASC" : " DESC";
    *out = std::string(" ORDER BY ") + c->sql + dir + ", id" + dir;
    return S_OK;
}

namespace {
std::string Utf8(BSTR b) {
    return b ? platform::ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string();
}
}  // namespace

}  // namespace vaultjet
