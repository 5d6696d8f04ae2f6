// Jet SQL to SQLite (see jetsql.h). Works on tokens: words, numbers, strings,
// bracketed names, punctuation; whitespace only separates.
#include "jetsql.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace tvgstat {
namespace {

// Rewrites a Jet SELECT as SQLite text by splitting it into tokens, editing the token list and
// joining it back with single spaces. TranslateJetSql runs Tokenize, drops DISTINCTROW and
// semicolons, takes TOP n out of the list and renders the rest. Each token carries its parenthesis
// depth, which the clause searches compare, so a FROM or ORDER BY inside a subquery is not
// mistaken for the outer one. Parameter names gather in one list as brackets are rendered.
enum class Kind { kWord, kString, kBracket, kPunct };

struct Token {
    Kind kind;
    std::string text;  // for kString and kBracket: the content, unquoted
    int depth = 0;     // parenthesis depth before the token
};

// Matches words only, so a string 'top' or a bracketed [top] is never taken for a keyword.
bool Is(const Token& t, const char* word) {
    if (t.kind != Kind::kWord) return false;
    std::string a = t.text, b = word;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsPunct(const Token& t, char c) {
    return t.kind == Kind::kPunct && t.text.size() == 1 && t.text[0] == c;
}

// A dot belongs to a word, so scanstat.verdict and 1.5 each stay one token; bytes from 0x80 up
// keep UTF-8 letters whole.
bool WordChar(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c >= 0x80;
}

HRESULT Tokenize(const std::string& s, std::vector<Token>* out) {
    int depth = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        Token t{Kind::kPunct, "", depth};
        if (c == '\'' || c == '"') {
            std::string content;
            std::size_t j = i + 1;
            for (;;) {
                if (j >= s.size()) return E_INVALIDARG;
                if (s[j] == char(c)) {
                    // A doubled quote stands for one quote character of the content: 'it''s' is
                    // stored as it's.
                    if (j + 1 < s.size() && s[j + 1] == char(c)) {
                        content += char(c);
                        j += 2;
                        continue;
                    }
                    break;
                }
                content += s[j++];
            }
            t.kind = Kind::kString;
            t.text = content;
            i = j + 1;
        } else if (c == '[') {
            std::size_t j = s.find(']', i + 1);
            if (j == std::string::npos) return E_INVALIDARG;
            t.kind = Kind::kBracket;
            t.text = s.substr(i + 1, j - i - 1);
            i = j + 1;
        } else if (WordChar(c)) {
            std::size_t j = i;
            while (j < s.size() && WordChar(static_cast<unsigned char>(s[j]))) ++j;
            t.kind = Kind::kWord;
            t.text = s.substr(i, j - i);
            i = j;
        } else {
            // Two-character operators stay together.
            std::string op(1, char(c));
            if (i + 1 < s.size()) {
                std::string two = s.substr(i, 2);
                if (two == "<>" || two == "<=" || two == ">=" || two == "!=" || two == "||")
                    op = two;
            }
            // The opening parenthesis keeps the outer depth and the closing one is set back to it:
            // in f(x) at depth 0 both parentheses have depth 0 and x has 1. CloseOf depends on the
            // pair being equal.
            if (op == "(") ++depth;
            if (op == ")") {
                if (--depth < 0) return E_INVALIDARG;
                t.depth = depth;
            }
            t.text = op;
            i += op.size();
        }
        out->push_back(std::move(t));
    }
    return depth == 0 ? S_OK : E_INVALIDARG;
}

std::string Render(const Token& t, std::vector<std::string>* params) {
    switch (t.kind) {
        case Kind::kString: {
            std::string r = "'";
            for (char ch : t.text) r += ch == '\'' ? std::string("''") : std::string(1, ch);
            return r + "'";
        }
        case Kind::kBracket: {
            // The prefix test is case-sensitive and needs at least one more character: [prmA]
            // becomes a parameter, while [prm], [PrmA] and [prm A] become quoted names.
            if (t.text.size() > 3 && (t.text.compare(0, 3, "prm") == 0) &&
                std::all_of(t.text.begin(), t.text.end(),
                            [](unsigned char ch) { return std::isalnum(ch) || ch == '_'; })) {
                if (std::find(params->begin(), params->end(), t.text) == params->end())
                    params->push_back(t.text);
                return ":" + t.text;
            }
            std::string r = "\"";
            for (char ch : t.text) r += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            return r + "\"";
        }
        default:
            return t.text;
    }
}

// Index of the first token at `depth` in [from, to) matching `pred`, or `to`.
template <class Pred>
std::size_t Find(const std::vector<Token>& t, std::size_t from, std::size_t to, int depth,
                 Pred pred) {
    for (std::size_t i = from; i < to; ++i)
        if (t[i].depth == depth && pred(t[i])) return i;
    return to;
}

// The end of the parenthesised group that opens at `open`.
std::size_t CloseOf(const std::vector<Token>& t, std::size_t open) {
    int depth = t[open].depth;
    for (std::size_t i = open + 1; i < t.size(); ++i)
        if (IsPunct(t[i], ')') && t[i].depth == depth) return i;
    return t.size();
}

// [BY .. end) of the ORDER BY clause at `depth` within [from, to), or {to, to}.
std::pair<std::size_t, std::size_t> OrderBy(const std::vector<Token>& t, std::size_t from,
                                            std::size_t to, int depth) {
    // An ORDER BY with nothing after it also gives {to, to}, so callers treat it as absent.
    for (std::size_t i = from; i + 1 < to; ++i)
        if (t[i].depth == depth && Is(t[i], "ORDER") && Is(t[i + 1], "BY")) return {i + 2, to};
    return {to, to};
}

}  // namespace

// A failed call leaves a non-null out reset to a default query, because the error returns all come
// before the first result is stored.
HRESULT TranslateJetSql(std::u16string_view jet, JetQuery* out) {
    if (!out) return E_POINTER;
    *out = JetQuery{};
    std::vector<Token> all;
    HRESULT hr = Tokenize(platform::ToUtf8(jet), &all);
    if (FAILED(hr)) return hr;
    // Filtering first lets the TOP check rely on neighbours: in SELECT DISTINCTROW TOP 3, TOP now
    // directly follows SELECT. Neither dropped token is a parenthesis, so the stored depths stay
    // valid.
    std::vector<Token> t;
    for (auto& tok : all)
        if (!Is(tok, "DISTINCTROW") && !IsPunct(tok, ';')) t.push_back(tok);

    // TOP n: only right after the outermost SELECT (and an optional DISTINCT).
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!Is(t[i], "TOP")) continue;
        // The index just after the expected SELECT: 1 for both SELECT TOP and SELECT DISTINCT TOP.
        // The test for 0 comes first so that t[select - 1] is not read out of range.
        std::size_t select = i && Is(t[i - 1], "DISTINCT") ? i - 1 : i;
        if (select == 0 || !Is(t[select - 1], "SELECT") || t[i].depth != 0 || select - 1 != 0)
            return E_INVALIDARG;
        // At most ten digits pass, so stoll cannot overflow; the range check after it refuses
        // values such as 9999999999.
        if (i + 1 >= t.size() || t[i + 1].kind != Kind::kWord ||
            !std::all_of(t[i + 1].text.begin(), t[i + 1].text.end(),
                         [](unsigned char ch) { return std::isdigit(ch); }) ||
            t[i + 1].text.size() > 10)
            return E_INVALIDARG;
        // Any count a Long holds, as a configured row limit may be that large.
        const long long n = std::stoll(t[i + 1].text);
        if (n > 2147483647) return E_INVALIDARG;
        out->top = n;
        t.erase(t.begin() + long(i), t.begin() + long(i) + 2);
        break;
    }

    std::vector<std::string> params;
    auto render = [&](std::size_t from, std::size_t to) {
        std::string r;
        for (std::size_t i = from; i < to; ++i) {
            if (!r.empty()) r += ' ';
            r += Render(t[i], &params);
        }
        return r;
    };

    std::string sql;
    if (out->top < 0) {
        sql = render(0, t.size());
    } else {
        auto [by, end] = OrderBy(t, 0, t.size(), 0);
        std::size_t from = Find(t, 0, t.size(), 0, [](const Token& x) { return Is(x, "FROM"); });
        // RANK gives tied rows one number and then skips: counts 3, 3, 2, 2 rank 1, 1, 3, 3, so
        // keeping ranks up to 1 returns both rows of count 3. Placed just before FROM, the column
        // is the last one selected.
        if (by != end && from < t.size()) {
            // Rank within the outermost SELECT itself.
            sql = render(0, from) + " , RANK() OVER (ORDER BY " + render(by, end) + ") AS " +
                  kRankColumn + " " + render(from, t.size());
            out->ranked = true;
        } else if (from == 2 && IsPunct(t[1], '*') && from + 1 < t.size() &&
                   IsPunct(t[from + 1], '(')) {
            // SELECT TOP n * FROM (subquery ORDER BY ...): rank inside the subquery.
            std::size_t open = from + 1, close = CloseOf(t, open);
            int inner = t[open].depth + 1;
            auto [iby, iend] = OrderBy(t, open + 1, close, inner);
            std::size_t ifrom =
                Find(t, open + 1, close, inner, [](const Token& x) { return Is(x, "FROM"); });
            // The outer * passes the inner rank on as its last column. The outer ORDER BY is
            // needed because a subquery's order does not bind the query around it.
            if (iby != iend && ifrom < close) {
                sql = render(0, ifrom) + " , RANK() OVER (ORDER BY " + render(iby, iend) + ") AS " +
                      kRankColumn + " " + render(ifrom, t.size()) + " ORDER BY " + kRankColumn;
                out->ranked = true;
            }
        }
        // Here ranked stays false although top is set, which tells the caller that SQLite applies
        // the limit itself.
        if (!out->ranked) sql = render(0, t.size()) + " LIMIT " + std::to_string(out->top);
    }
    out->sql = sql;
    out->params = params;
    return S_OK;
}

}  // namespace tvgstat
