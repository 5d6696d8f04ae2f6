// Translation of the reports' Jet SQL into SQLite SQL.
//
// - `[prmX]` becomes the named parameter `:prmX` (bound by name); any other
//   bracketed name becomes a quoted identifier. No value ever enters the text.
// - `DISTINCTROW` is dropped (a single-table query gives the same rows).
// - `;` is dropped wherever it stands outside strings (Jet accepts it inside a
//   subquery), so one text is always one statement.
// - Jet strings in double quotes become SQLite strings.
// - `TOP n` of the outermost SELECT keeps the rows tied with the n-th, as Jet
//   does: ties are judged by the ORDER BY of that SELECT or, for
//   `SELECT TOP n * FROM (subquery)`, of the subquery. The translation adds a rank
//   column (`kRankColumn`, last); the caller keeps the rows whose rank is at most
//   n and hides the column. Without any ORDER BY, TOP n becomes LIMIT n.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace tvgstat {

inline constexpr const char* kRankColumn = "tvg_rank__";

struct JetQuery {
    std::string sql;                  // SQLite text
    std::vector<std::string> params;  // parameter names, each once, in order of appearance
    long long top = -1;               // TOP n, or -1
    bool ranked = false;              // the last column is the rank for TOP
};

// E_INVALIDARG for a text the translation does not handle (unterminated string or
// bracket, unbalanced parentheses, a TOP other than the outermost, TOP without a
// number or beyond a 32-bit count).
HRESULT TranslateJetSql(std::u16string_view jet, JetQuery* out);

}  // namespace tvgstat
