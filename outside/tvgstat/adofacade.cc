// The ADO stand-in over SQLite (see adofacade.h): a connection runs a translated
// Jet text with its parameters bound by name and reads every row into a record set.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adoimpl.h"
#include "jetsql.h"
#include "platform/comobj.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace {

// Private to this library: how a command reaches the connection it is given.
constexpr IID IID_IAdoRunner = platform::MakeGuid("7dac7c0d-f5e9-478b-8cd0-5906f9e29f66");

// One named parameter on its way to the statement. Copying it copies the VARIANT's bits only, so
// two copies share one BSTR, and no destructor frees it: exactly one holder must call
// VariantClear, which for a command's parameters is the loop at the end of CCommand::Execute.
struct BoundValue {
    std::string name;
    VARIANT value;
};

struct IAdoRunner : IUnknown {
    virtual HRESULT Run(BSTR text, const std::vector<BoundValue>& params, _Recordset** out) = 0;

protected:
    // Protected and not virtual: nobody can delete through the interface, so a runner's lifetime
    // runs through AddRef and Release alone.
    ~IAdoRunner() = default;
};

}  // namespace
TVG_DECLARE_IID(IAdoRunner, IID_IAdoRunner);

namespace tvgstat {
namespace {

using platform::ComPtr;
using platform::sqlite::Statement;

// Rows a record set may hold; a larger result fails instead of exhausting memory.
constexpr std::size_t kMaxValues = 10'000'000;

// Compares byte by byte, so "Datum" equals "DATUM", while names of different byte length never
// match. The cast to unsigned char is needed because tolower is undefined for negative values,
// which the bytes of UTF-8 letters beyond ASCII can be where char is signed.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The length comes from the BSTR's own prefix, so embedded zero characters survive. A null BSTR
// counts as an empty string.
std::string Narrow(BSTR b) {
    return b ? platform::ToUtf8(std::u16string_view(b, SysStringLen(b))) : std::string();
}

// One cell, held as plain C++ data rather than a VARIANT so that rows can be moved and destroyed
// without VariantClear. The type tag says which member counts: i for VT_I4 and VT_I8, d for VT_R8
// and VT_DATE, s for VT_BSTR. A fresh cell is VT_NULL.
struct Value {
    VARTYPE vt = VT_NULL;
    long long i = 0;
    double d = 0;
    std::u16string s;

    // Gives the caller its own VARIANT, including a new BSTR for text, so the result outlives the
    // table. The previous content of out is overwritten without being cleared.
    HRESULT ToVariant(VARIANT* out) const {
        VariantInit(out);
        out->vt = vt;
        switch (vt) {
            case VT_I4:
                out->lVal = LONG(i);
                break;
            case VT_I8:
                out->llVal = i;
                break;
            case VT_R8:
                out->dblVal = d;
                break;
            case VT_DATE:
                out->date = d;
                break;
            case VT_BSTR:
                out->bstrVal = SysAllocStringLen(s.data(), UINT(s.size()));
                if (!out->bstrVal) {
                    // Without this reset the caller would get a VT_BSTR with a null pointer, which
                    // reads as a valid empty string.
                    out->vt = VT_EMPTY;
                    return E_OUTOFMEMORY;
                }
                break;
            default:
                break;
        }
        return S_OK;
    }
};

// A whole query result. Run fills it while it is private to that call, then shares it as const,
// which lets record sets and field collections on several threads read it without a lock of its
// own.
struct Table {
    std::vector<std::u16string> names;
    // Parallel to names: Read pushes to both for each visible column and later looks up the type
    // by the same index.
    std::vector<VARTYPE> declared;  // VT_DATE for date columns, else VT_EMPTY
    std::vector<std::vector<Value>> rows;
};

class CField final : public platform::ComObject<CField, Field> {
public:
    CField(std::u16string name, Value value) : m_name(std::move(name)), m_value(std::move(value)) {}
    HRESULT get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocStringLen(m_name.data(), UINT(m_name.size()));
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_Value(VARIANT* value) override {
        if (!value) return E_POINTER;
        return m_value.ToVariant(value);
    }
    // The type follows this row's value, not the column's declaration, so one column may report
    // adInteger in one row and adBSTR in the next. NULL falls into the default and reports adBSTR.
    HRESULT get_Type(LONG* type) override {
        if (!type) return E_POINTER;
        switch (m_value.vt) {
            case VT_I4:
            case VT_I8:
                *type = adInteger;
                break;
            case VT_R8:
                *type = adDouble;
                break;
            case VT_DATE:
                *type = adDate;
                break;
            default:
                *type = adBSTR;
                break;
        }
        return S_OK;
    }

private:
    std::u16string m_name;
    Value m_value;
};

// The fields of one fixed row. It keeps the row number from the moment get_Fields was called, so a
// later MoveNext does not shift it, and its share of the table keeps it usable after the record
// set is closed.
class CFields final : public platform::ComObject<CFields, Fields> {
public:
    CFields(std::shared_ptr<const Table> table, std::size_t row)
        : m_table(std::move(table)), m_row(row) {}
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = LONG(m_table->names.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, Field** field) override {
        if (!field) return E_POINTER;
        *field = nullptr;
        // Starts one past the last column, which serves as "not found": an unknown name, a
        // negative number or an index that cannot be converted leaves it there, and the range
        // check below rejects it.
        std::size_t column = m_table->names.size();
        // A string is always taken as a name, so "3" looks for a column called 3, not the fourth
        // column. If two columns share a name, the first one wins.
        if (index.vt == VT_BSTR) {
            std::string wanted = Narrow(index.bstrVal);
            for (std::size_t c = 0; c < m_table->names.size(); ++c)
                if (SameName(platform::ToUtf8(m_table->names[c]), wanted)) {
                    column = c;
                    break;
                }
        } else {
            VARIANT n;
            VariantInit(&n);
            if (SUCCEEDED(VariantChangeType(&n, &index, 0, VT_I4)) && n.lVal >= 0)
                column = std::size_t(n.lVal);
        }
        if (column >= m_table->names.size()) return ADO_E_ITEMNOTFOUND;
        // The record set hands out fields even when it stands past the last row, so that columns
        // can be counted on an empty result. The missing row is noticed only here, when a value is
        // wanted.
        if (m_row >= m_table->rows.size()) return ADO_E_NOCURRENTRECORD;
        CField* f = nullptr;
        HRESULT hr = CField::CreateObject(&f, m_table->names[column], m_table->rows[m_row][column]);
        *field = f;
        return hr;
    }

private:
    std::shared_ptr<const Table> m_table;
    std::size_t m_row;
};

// A cursor over a result already in memory. It needs neither the connection nor the statement, so
// it stays usable after the connection is closed. m_row runs from 0 to the row count, and the row
// count itself means EOF.
class CRecordset final : public platform::ComObject<CRecordset, _Recordset> {
public:
    explicit CRecordset(std::shared_ptr<const Table> table) : m_table(std::move(table)) {}
    HRESULT get_EOF(VARIANT_BOOL* eof) override {
        if (!eof) return E_POINTER;
        std::lock_guard lock(m_mu);
        *eof = !m_table || m_row >= m_table->rows.size() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // True only for an empty or closed set. There is no backward move, so no position before the
    // first row exists on a set with rows.
    HRESULT get_BOF(VARIANT_BOOL* bof) override {
        if (!bof) return E_POINTER;
        std::lock_guard lock(m_mu);
        *bof = !m_table || m_table->rows.empty() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT MoveFirst() override {
        std::lock_guard lock(m_mu);
        if (!m_table) return E_FAIL;
        m_row = 0;
        return S_OK;
    }
    // With three rows, the third call moves from row 2 to 3 and succeeds, which is how EOF is
    // reached. A fourth call fails with ADO_E_NOCURRENTRECORD and leaves the position alone.
    HRESULT MoveNext() override {
        std::lock_guard lock(m_mu);
        if (!m_table || m_row >= m_table->rows.size()) return ADO_E_NOCURRENTRECORD;
        ++m_row;
        return S_OK;
    }
    HRESULT get_Fields(Fields** fields) override {
        if (!fields) return E_POINTER;
        std::lock_guard lock(m_mu);
        *fields = nullptr;
        if (!m_table) return E_FAIL;
        CFields* f = nullptr;
        HRESULT hr = CFields::CreateObject(&f, m_table, m_row);
        *fields = f;
        return hr;
    }
    HRESULT get_RecordCount(LONG* count) override {
        if (!count) return E_POINTER;
        std::lock_guard lock(m_mu);
        *count = m_table ? LONG(m_table->rows.size()) : -1;
        return S_OK;
    }
    // Drops only this object's share of the table; field collections handed out earlier hold their
    // own. Afterwards EOF and BOF are true and RecordCount is -1.
    HRESULT Close() override {
        std::lock_guard lock(m_mu);
        m_table.reset();
        return S_OK;
    }

private:
    std::mutex m_mu;
    std::shared_ptr<const Table> m_table;
    std::size_t m_row = 0;
};

// A bind that fails fails the statement's first step.
HRESULT Bind(Statement& st, int index, const VARIANT& v) {
    switch (v.vt) {
        case VT_EMPTY:
        case VT_NULL:
            st.BindNull(index);
            return S_OK;
        case VT_BSTR:
            st.Bind(index, std::string_view(Narrow(v.bstrVal)));
            return S_OK;
        case VT_DATE:
            // Dates go in as the raw day number, the same form in which Read takes them out, so a
            // comparison with a stored date is a comparison of numbers.
            st.BindDouble(index, v.date);
            return S_OK;
        case VT_R8:
            st.BindDouble(index, v.dblVal);
            return S_OK;
        case VT_R4:
            st.BindDouble(index, v.fltVal);
            return S_OK;
        // The remaining types, such as the smaller integers, are bound as 64-bit integers if they
        // convert; otherwise the parameter is refused.
        default: {
            VARIANT n;
            VariantInit(&n);
            if (FAILED(VariantChangeType(&n, const_cast<VARIANT*>(&v), 0, VT_I8)))
                return ADO_E_PARAMETER;
            st.Bind(index, std::int64_t(n.llVal));
            return S_OK;
        }
    }
}

// Implements IAdoRunner beside _Connection so that a command can pass its parameters along with
// the text. Run and Close take the same mutex, so a connection runs one query at a time and Close
// waits for a running one.
class CConnection final : public platform::ComObject<CConnection, _Connection, IAdoRunner> {
public:
    explicit CConnection(sqlite3* adopted) : m_db(adopted) {}
    explicit CConnection(platform::sqlite::Connection db) : m_db(std::move(db)) {}

    HRESULT Execute(BSTR text, VARIANT* recordsAffected, LONG, _Recordset** out) override {
        if (recordsAffected) VariantInit(recordsAffected);
        // No parameters are passed here, so a text that names one fails with ADO_E_PARAMETER. Such
        // texts have to go through a command.
        return Run(text, {}, out);
    }
    HRESULT Close() override {
        std::lock_guard lock(m_mu);
        m_db.Close();
        return S_OK;
    }
    HRESULT get_State(LONG* state) override {
        if (!state) return E_POINTER;
        std::lock_guard lock(m_mu);
        *state = m_db ? adStateOpen : adStateClosed;
        return S_OK;
    }

    // Translates the text, prepares it, binds, and reads all rows before returning. The record set
    // is created only after a complete read, so a failure halfway never yields a partial result.
    HRESULT Run(BSTR text, const std::vector<BoundValue>& params, _Recordset** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        JetQuery q;
        HRESULT hr = TranslateJetSql(
            text ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view(), &q);
        if (FAILED(hr)) return ADO_E_SQL;
        auto table = std::make_shared<Table>();
        {
            // The statement is declared after this lock and therefore destroyed before it is
            // released. Close can thus never meet a statement of this method that is still alive.
            std::lock_guard lock(m_mu);
            if (!m_db) return E_FAIL;
            Statement st(m_db.get(), q.sql);
            if (st.Prepared() != SQLITE_OK) return ADO_E_SQL;
            // One statement only, and only one that reads.
            if (!st.Single() || !st.ReadOnly()) return ADO_E_SQL;
            hr = S_OK;
            // The loop follows the names the translated text needs, so parameters the text does
            // not use are ignored, while a needed one that was not supplied is an error.
            for (const auto& name : q.params) {
                const BoundValue* found = nullptr;
                // The search does not stop at the first match: if two parameters share a name, the
                // one appended last is bound.
                for (const auto& p : params)
                    if (SameName(p.name, name)) found = &p;
                int index = st.ParameterIndex((":" + name).c_str());
                if (!found || index == 0) {
                    hr = ADO_E_PARAMETER;
                    break;
                }
                hr = Bind(st, index, found->value);
                if (FAILED(hr)) break;
            }
            if (SUCCEEDED(hr)) hr = Read(st, q, table.get());
            if (FAILED(hr)) return hr;
        }
        CRecordset* rs = nullptr;
        hr = CRecordset::CreateObject(&rs, std::shared_ptr<const Table>(table));
        *out = rs;
        return hr;
    }

private:
    static HRESULT Read(Statement& st, const JetQuery& q, Table* table) {
        int columns = st.ColumnCount();
        // A ranked query carries its rank as an extra last column, which the caller must not see.
        // With three columns from SQLite, only the first two get names and values, and column 2 is
        // read for the rank alone.
        int shown = q.ranked && columns > 0 ? columns - 1 : columns;
        for (int c = 0; c < shown; ++c) {
            const char* name = st.ColumnName(c);
            table->names.push_back(platform::ToUtf16(name ? name : ""));
            const char* decl = st.ColumnDeclType(c);
            // SQLite reports a declared type only for a plain table column. For an expression such
            // as a maximum it is null, so a date computed that way comes out as a number.
            table->declared.push_back(decl && SameName(decl, "DATETIME") ? VT_DATE : VT_EMPTY);
        }
        std::size_t values = 0;
        for (;;) {
            int rc = st.Step();
            if (rc == SQLITE_DONE) return S_OK;
            if (rc != SQLITE_ROW) return ADO_E_SQL;
            // With top at 10, rows ranked 1 to 10 stay and 11 is dropped; rows tied on one rank
            // stay or go together. Skipping rather than stopping means the rows need not arrive in
            // rank order.
            if (q.ranked && st.Int(columns - 1) > q.top) continue;
            // The limit counts cells, not rows: with five visible columns, 2,000,000 rows make
            // exactly 10,000,000 values and still pass, and the next row fails the whole query.
            // Rows dropped by rank do not count.
            values += std::size_t(shown);
            if (values > kMaxValues) return E_OUTOFMEMORY;
            std::vector<Value> row(static_cast<std::size_t>(shown));
            for (int c = 0; c < shown; ++c) {
                Value& v = row[std::size_t(c)];
                switch (st.Type(c)) {
                    case SQLITE_INTEGER: {
                        v.i = st.Int(c);
                        // 2147483647 still becomes VT_I4, 2147483648 becomes VT_I8.
                        v.vt = v.i >= INT32_MIN && v.i <= INT32_MAX ? VT_I4 : VT_I8;
                        // SQLite may store a date without a time of day as an integer, since its
                        // numeric affinity turns 45000.0 into 45000. Without this branch such
                        // dates would reach the caller as plain numbers.
                        if (table->declared[std::size_t(c)] == VT_DATE) {
                            v.vt = VT_DATE;
                            v.d = double(v.i);
                        }
                        break;
                    }
                    case SQLITE_FLOAT:
                        v.d = st.Double(c);
                        v.vt = table->declared[std::size_t(c)] == VT_DATE ? VT_DATE : VT_R8;
                        break;
                    case SQLITE_TEXT:
                        v.s = platform::ToUtf16(st.Text(c));
                        v.vt = VT_BSTR;
                        break;
                    // NULL ends up here, and so does a blob, whose content is not passed on.
                    default:
                        v.vt = VT_NULL;
                        break;
                }
            }
            table->rows.push_back(std::move(row));
        }
    }

    std::mutex m_mu;
    platform::sqlite::Connection m_db;
};

// Only the value can change after construction, so only it needs the mutex; name, type and
// direction are read without it.
class CParameter final : public platform::ComObject<CParameter, _Parameter> {
public:
    CParameter(std::u16string name, LONG type, LONG direction, const VARIANT& value)
        : m_name(std::move(name)), m_type(type), m_direction(direction) {
        VariantInit(&m_value);
        // VariantCopy duplicates a string, so the caller keeps and frees its own VARIANT.
        VariantCopy(&m_value, const_cast<VARIANT*>(&value));
    }
    ~CParameter() override { VariantClear(&m_value); }
    HRESULT get_Name(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = SysAllocStringLen(m_name.data(), UINT(m_name.size()));
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_Value(VARIANT* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(m_mu);
        VariantInit(value);
        return VariantCopy(value, &m_value);
    }
    HRESULT put_Value(VARIANT value) override {
        std::lock_guard lock(m_mu);
        VariantClear(&m_value);
        return VariantCopy(&m_value, &value);
    }
    HRESULT get_Type(LONG* type) override {
        if (!type) return E_POINTER;
        *type = m_type;
        return S_OK;
    }
    HRESULT get_Direction(LONG* direction) override {
        if (!direction) return E_POINTER;
        *direction = m_direction;
        return S_OK;
    }

private:
    std::mutex m_mu;
    std::u16string m_name;
    LONG m_type;
    LONG m_direction;
    VARIANT m_value;
};

class CParameters final : public platform::ComObject<CParameters, Parameters> {
public:
    HRESULT Append(IUnknown* parameter) override {
        if (!parameter) return E_INVALIDARG;
        ComPtr<_Parameter> p;
        // Asking for the interface first means that every item in the list is a _Parameter, and
        // the other methods can call it without checking.
        if (FAILED(ComPtr<IUnknown>(parameter).As(&p))) return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        m_items.push_back(p);
        return S_OK;
    }
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        std::lock_guard lock(m_mu);
        *count = LONG(m_items.size());
        return S_OK;
    }
    HRESULT get_Item(VARIANT index, _Parameter** parameter) override {
        if (!parameter) return E_POINTER;
        *parameter = nullptr;
        std::lock_guard lock(m_mu);
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            bool match = false;
            if (index.vt == VT_BSTR) {
                platform::Bstr name;
                m_items[i]->get_Name(name.put());
                match = SameName(Narrow(name.get()), Narrow(index.bstrVal));
            } else {
                VARIANT n;
                VariantInit(&n);
                // Numbers count from 0 in the order of appending. An index that is negative, too
                // large or not convertible matches no item and ends in ADO_E_ITEMNOTFOUND.
                match = SUCCEEDED(VariantChangeType(&n, &index, 0, VT_I4)) && n.lVal == LONG(i);
            }
            if (match) {
                *parameter = ComPtr<_Parameter>(m_items[i]).detach();
                return S_OK;
            }
        }
        return ADO_E_ITEMNOTFOUND;
    }
    // Name and value of each parameter, for binding.
    HRESULT Collect(std::vector<BoundValue>* out) {
        // Held while each parameter takes its own lock. The order is list first, then parameter,
        // and a parameter never calls back into the list.
        std::lock_guard lock(m_mu);
        for (auto& p : m_items) {
            platform::Bstr name;
            BoundValue b;
            VariantInit(&b.value);
            if (FAILED(p->get_Name(name.put())) || FAILED(p->get_Value(&b.value))) return E_FAIL;
            b.name = Narrow(name.get());
            // The pushed copy takes over the VARIANT's string, which is why b is not cleared here.
            // Entries already pushed when a later parameter fails stay in the list for the caller
            // to clear.
            out->push_back(b);
        }
        return S_OK;
    }

private:
    std::mutex m_mu;
    std::vector<ComPtr<_Parameter>> m_items;
};

// Collects connection, text and parameters, and can be executed repeatedly with changed values.
// Its mutex guards the connection and the text; the parameter list has its own.
class CCommand final : public platform::ComObject<CCommand, _Command> {
public:
    HRESULT FinalConstruct() {
        CParameters* p = nullptr;
        HRESULT hr = CParameters::CreateObject(&p);
        // Takes over the reference from CreateObject instead of adding one. The list is set once
        // here and never replaced, so get_Parameters and Execute use it without the lock.
        m_params = ComPtr<CParameters>(p, false);
        return hr;
    }

    HRESULT putref_ActiveConnection(IUnknown* connection) override {
        ComPtr<IAdoRunner> runner;
        if (connection) {
            // Only a statistics connection can run our texts.
            if (FAILED(ComPtr<IUnknown>(connection).As(&runner))) return E_INVALIDARG;
        }
        std::lock_guard lock(m_mu);
        // The command holds a reference, so the connection object lives at least as long as it is
        // set here. A null connection detaches the command, and Execute then returns E_FAIL.
        m_connection = runner;
        return S_OK;
    }
    HRESULT put_CommandText(BSTR text) override {
        // A null text stays null: Execute hands the runner what was set.
        platform::Bstr copy =
            text ? platform::Bstr::Copy(platform::BstrView(text)) : platform::Bstr();
        if (text && !copy.get()) return E_OUTOFMEMORY;
        std::lock_guard lock(m_mu);
        m_text = std::move(copy);
        return S_OK;
    }
    HRESULT get_CommandText(BSTR* text) override {
        if (!text) return E_POINTER;
        std::lock_guard lock(m_mu);
        *text = m_text.get() ? SysAllocStringLen(m_text.get(), SysStringLen(m_text.get()))
                             : SysAllocString(u"");
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    // The parameter is only created, not added: it takes part in a query once the caller passes it
    // to Append on the parameter list. The size argument is ignored.
    HRESULT CreateParameter(BSTR name, LONG type, LONG direction, LONG, VARIANT value,
                            _Parameter** parameter) override {
        if (!parameter) return E_POINTER;
        CParameter* p = nullptr;
        HRESULT hr = CParameter::CreateObject(
            &p, name ? std::u16string(name, SysStringLen(name)) : std::u16string(), type, direction,
            value);
        *parameter = p;
        return hr;
    }
    HRESULT get_Parameters(Parameters** parameters) override {
        if (!parameters) return E_POINTER;
        *parameters = ComPtr<CParameters>(m_params).detach();
        return S_OK;
    }
    HRESULT Execute(VARIANT* recordsAffected, VARIANT*, LONG, _Recordset** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (recordsAffected) VariantInit(recordsAffected);
        ComPtr<IAdoRunner> connection;
        platform::Bstr text;
        {
            // Connection and text are copied under the lock and used after it, so a long query
            // does not block other calls on the command, and a change made meanwhile applies to
            // the next Execute.
            std::lock_guard lock(m_mu);
            connection = m_connection;
            if (m_text.get()) text = platform::Bstr::Copy(m_text.view());
        }
        if (!connection) return E_FAIL;
        std::vector<BoundValue> params;
        HRESULT hr = m_params->Collect(&params);
        if (SUCCEEDED(hr)) hr = connection->Run(text.get(), params, out);
        // Runs after failure as well as success, because Collect may have filled part of the list
        // before it failed.
        for (auto& p : params) VariantClear(&p.value);
        return hr;
    }

private:
    std::mutex m_mu;
    ComPtr<IAdoRunner> m_connection;
    ComPtr<CParameters> m_params;
    platform::Bstr m_text;
};

}  // namespace

// Takes ownership of the handle once both arguments have passed their checks: the new connection
// closes it later, or it is closed here if the object cannot be created. The caller must not close
// it in either case.
HRESULT CreateAdoConnection(sqlite3* db, _Connection** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!db) return E_INVALIDARG;
    CConnection* c = nullptr;
    HRESULT hr = CConnection::CreateObject(&c, db);
    if (FAILED(hr)) {
        platform::sqlite::Connection(db).Close();
        return hr;
    }
    *out = c;
    return S_OK;
}

// Opens read-only, so a missing database is an error and is not created as an empty file.
HRESULT OpenAdoConnection(const std::string& hostPath, _Connection** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    platform::sqlite::Connection db;
    if (db.Open(hostPath, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, 5000) != SQLITE_OK)
        return E_FAIL;
    CConnection* c = nullptr;
    HRESULT hr = CConnection::CreateObject(&c, std::move(db));
    if (FAILED(hr)) return hr;
    *out = c;
    return S_OK;
}

// The new command has no connection and no text; putref_ActiveConnection must come before Execute.
HRESULT CreateAdoCommand(_Command** out) {
    if (!out) return E_POINTER;
    CCommand* c = nullptr;
    HRESULT hr = CCommand::CreateObject(&c);
    *out = c;
    return hr;
}

}  // namespace tvgstat
