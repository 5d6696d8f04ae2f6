// The storage's query language and wire forms, kept apart from the COM classes so
// that the parts fed by a peer (the console's conditions and sort order, the content
// stream's state) can be fuzzed on their own: the record columns, the translation of
// query conditions into a WHERE clause whose every value is a bound parameter, the
// ORDER BY of a sort order, the database schema, times as VT_DATE, and the content
// stream's by-value state.
//
// Thread-safety: pure functions over their arguments.
#pragma once

#include <sqlite3.h>

#include <string>
#include <variant>
#include <vector>

#include "backup/backupvault.h"
#include "platform/oleauto.h"

namespace vaultjet {

enum class Kind { Text, Int, Time };
struct Column {
    const char16_t* name;
    const char* sql;
    Kind kind;
    bool singleBit = false;  // each record holds exactly one bit (a mask is a set of values)
};
inline constexpr Column kColumns[] = {
    {u"source_file_name", "source_file_name", Kind::Text},
    {u"status", "status", Kind::Int, true},
    {u"put_ts", "put_ts", Kind::Time},
    {u"reason", "reason", Kind::Int},
    {u"item_type", "item_type", Kind::Int},
    {u"msg_from", "msg_from", Kind::Text},
    {u"msg_to", "msg_to", Kind::Text},
    {u"msg_cc", "msg_cc", Kind::Text},
    {u"msg_bcc", "msg_bcc", Kind::Text},
    {u"msg_subject", "msg_subject", Kind::Text},
    {u"msg_ts", "msg_ts", Kind::Time},
    {u"physical_folder", "physical_folder", Kind::Text},
};
inline constexpr int kColumnCount = 12;

const Column* FindColumn(BSTR name);

using Param = std::variant<sqlite3_int64, std::string>;

// Which index a query's WHERE leaves to the planner. A count uses the filtered
// columns' indexes; a page of the view walks the index of its order and tests each
// record against the conditions (their columns written "+col", which no index
// answers), so that no page ever sorts, or even reads, more records than it skips
// and shows.
enum class IndexUse { Filter, Order };

// " WHERE ..." (or empty) with one '?' per parameter; E_INVALIDARG for a column outside
// the list, a kind the column cannot take or a value that does not convert. Both uses
// give the same parameters in the same order.
HRESULT BuildWhere(const QueryCondition* conds, ULONG count, std::string* where,
                   std::vector<Param>* params, IndexUse use = IndexUse::Filter);
// " ORDER BY <column> ASC|DESC, id ..."; insertion order without an order.
HRESULT BuildOrder(const FieldOrder* order, std::string* out);

extern const char* const kSchema;

inline constexpr const char* kSelectColumns =
    "id, file_guid, source_file_name, status, put_ts, reason, item_type, msg_from, msg_to, "
    "msg_cc, msg_bcc, msg_subject, msg_ts, physical_folder, size";
// The page of a view: where (IndexUse::Order) and order as built above, then two
// parameters more, the page's length and its first index.
std::string PageSql(const std::string& where, const std::string& order);

// A DATE of FILETIME ticks, no zone applied (the record set hands out and takes
// local times: the caller converts).
double TicksToDate(ULONGLONG ticks);
bool DateToTicks(double date, ULONGLONG* ticks);

// The content as text units: one unit saying whether the last unit holds a single
// byte, then two bytes per unit. Decoding refuses a state that is not of that form.
BSTR EncodeContentState(const std::vector<BYTE>& bytes);
bool DecodeContentState(const char16_t* state, std::size_t units, std::vector<BYTE>* out);

}  // namespace vaultjet
