// Fuzz target: query conditions and a sort order as a peer may send them become a
// WHERE and ORDER BY clause. Whatever arrives, a clause the builder accepts must
// prepare against the storage's schema with exactly one SQL parameter per value, so
// no text of the peer ever becomes SQL.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vaultquery.h"

namespace {

// Hands out the fuzzer's bytes front to back as typed values. Once they run out, reads give zeros,
// so an input of whatever length still builds a complete set of conditions.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t Byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    template <class T>
    T Value() {
        // Zeroed first, because a value cut short by the end of the input is copied only in part:
        // with three bytes left, a four-byte integer takes those three and keeps a zero in the
        // fourth.
        T v{};
        std::size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    BSTR Text() {
        // The text has 0 to 23 units, each from 0 to 255. A zero unit may stand in the middle, so
        // the string is allocated by length and not up to a terminator.
        std::size_t len = Byte() % 24;
        std::u16string s;
        for (std::size_t i = 0; i < len; ++i) s.push_back(char16_t(Byte()));
        return SysAllocStringLen(s.data(), UINT(s.size()));
    }
};

BSTR ColumnName(Reader& r) {
    // One byte both decides and picks: 0x12 % 16 is 2, the third listed column if the list is that
    // long, while a remainder past the list gives free text, which the builder has to judge.
    std::uint8_t c = r.Byte();
    if (c % 16 < vaultjet::kColumnCount) return SysAllocString(vaultjet::kColumns[c % 16].name);
    return r.Text();
}

// A remainder of 0 leaves the variant VT_EMPTY. A VT_BSTR owns its string, so the caller has to
// clear the variant.
void FillVariant(Reader& r, VARIANT* v) {
    VariantInit(v);
    switch (r.Byte() % 6) {
        case 1:
            v->vt = VT_NULL;
            break;
        case 2:
            v->vt = VT_I4;
            v->lVal = r.Value<std::int32_t>();
            break;
        case 3:
            v->vt = VT_DATE;
            v->date = r.Value<double>();
            break;
        case 4:
            v->vt = VT_BSTR;
            v->bstrVal = r.Text();
            break;
        case 5:
            v->vt = VT_R8;
            v->dblVal = r.Value<double>();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    std::vector<QueryCondition> conds(r.Byte() % 6);
    for (auto& c : conds) {
        c.bsName = ColumnName(r);
        static const DWORD kinds[] = {kQueryValue, kQueryRange, kQueryMask, 2, 7};
        c.dwKind = kinds[r.Byte() % 5];
        // A mask condition gets no value that owns memory, which is why the cleanup at the end
        // skips its variants.
        if (c.dwKind == kQueryMask) {
            VariantInit(&c.varValue);
            VariantInit(&c.varMaxValue);
            SetQueryConditionMask(&c, r.Value<std::uint32_t>());
        } else {
            FillVariant(r, &c.varValue);
            FillVariant(r, &c.varMaxValue);
        }
    }
    FieldOrder order{};
    const bool ordered = r.Byte() & 1;
    if (ordered) {
        order.name = ColumnName(r);
        order.ascending = r.Byte() & 1 ? VARIANT_TRUE : VARIANT_FALSE;
    }
    std::string where, orderBy;
    std::vector<vaultjet::Param> params;
    HRESULT hr = vaultjet::BuildWhere(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                      &where, &params);
    if (SUCCEEDED(hr)) hr = vaultjet::BuildOrder(ordered ? &order : nullptr, &orderBy);
    if (SUCCEEDED(hr)) {
        // Opened once and kept for the whole run. Statements are only prepared and never stepped,
        // so one input leaves nothing behind for the next.
        static sqlite3* db = [] {
            sqlite3* h = nullptr;
            sqlite3_open(":memory:", &h);
            sqlite3_exec(h, vaultjet::kSchema, nullptr, nullptr, nullptr);
            return h;
        }();
        // Both forms of the WHERE, a count and a page, prepare and take the same
        // parameters.
        std::string scanWhere;
        std::vector<vaultjet::Param> scanParams;
        if (FAILED(vaultjet::BuildWhere(conds.empty() ? nullptr : conds.data(), ULONG(conds.size()),
                                        &scanWhere, &scanParams, vaultjet::IndexUse::Order)) ||
            scanParams != params)
            std::abort();
        for (const std::string& sql :
             {"SELECT COUNT(*) FROM records" + where, vaultjet::PageSql(scanWhere, orderBy)}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
            // A page carries two parameters of its own after those of the conditions, so three
            // values make five placeholders in the page and three in the count.
            const std::size_t extra = sql.ends_with("OFFSET ?") ? 2 : 0;
            if (std::size_t(sqlite3_bind_parameter_count(st)) != params.size() + extra)
                std::abort();
            sqlite3_finalize(st);
        }
    }
    // Reached for refused conditions too, since their names and values belong to this function
    // either way.
    for (auto& c : conds) {
        SysFreeString(c.bsName);
        if (c.dwKind != kQueryMask) {
            VariantClear(&c.varValue);
            VariantClear(&c.varMaxValue);
        }
    }
    SysFreeString(order.name);
    return 0;
}
