// The reports' query texts run through the ADO stand-in against a fixture of both
// statistics tables and give the rows Jet gives: every text character for
// character, with the period bound by name, TOP keeping ties.
#include "jetsql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adoimpl.h"
#include "platform/comobj.h"
#include "platform/text.h"
#include "statdb.h"

namespace {

using platform::ComPtr;
using Rows = std::vector<std::vector<std::string>>;

// Runs the report queries end to end against an in-memory database with known rows, compares the
// results as text, and then checks the translation alone. Fixture fills both tables from kAs and
// kAv and returns a connection; RunReport builds a command with the two period dates, executes it
// and reads each record into strings. The expected numbers are counts over those two arrays, so a
// row added or changed there can alter many of them. Each test that runs queries builds its own
// fixture and depends on no other test.
DATE Ole(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    st.wSecond = WORD(s);
    DATE out = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&st, &out));
    return out;
}

// These must stay above kAs and kAv, which copy them at startup: such objects are initialised in
// order of declaration, and a date declared later would still be zero. t1 and t2 are one second
// apart, so grouping by timestamper keeps them separate, and before falls outside the March period
// that RunReport asks for.
const DATE t1 = Ole(2027, 3, 5, 10, 0, 0), t2 = Ole(2027, 3, 5, 10, 0, 1), t3 = Ole(2027, 3, 6, 12),
           t4 = Ole(2027, 3, 7, 12), before = Ole(2027, 2, 20, 9);

struct AsRow {
    DATE t;
    const char* sender;
    int rate, action, saved;
};
struct AvRow {
    DATE t;
    const char* sender;
    const char* virus;
    int verdict;
};

// Ten rows lie in the period and one before it. By rate the ten split into four of 9, three of 5,
// two of 1 and one of 0. Four of them are saved, five with the early row, hence the 4 and 5
// expected from AsReport04, whose subquery has no period. The d@x row has rate 0, so queries with
// sclrate <> 0 leave that sender out.
const AsRow kAs[] = {
    {t1, "a@x", 9, 3, 1}, {t1, "a@x", 9, 3, 1}, {t1, "a@x", 5, 1, 1},     {t2, "b@x", 9, 3, 0},
    {t2, "b@x", 5, 1, 0}, {t2, "b@x", 5, 2, 1}, {t3, "c@x", 9, 3, 0},     {t3, "c@x", 1, 2, 0},
    {t4, "c@x", 1, 1, 0}, {t4, "d@x", 0, 0, 0}, {before, "a@x", 9, 1, 1},
};
// Nine rows lie in the period and one before it: three with verdict 3, one with 2 and five with 1.
// Among verdicts 2 and 3, a@x and b@x have two rows each, the tie that makes TOP 1 by sender
// return both.
const AvRow kAv[] = {
    {t1, "a@x", "EICAR", 3},     {t1, "a@x", "EICAR", 3},   {t1, "b@x", "Worm.X", 2},
    {t2, "a@x", "Unknown", 1},   {t2, "b@x", "EICAR", 3},   {t3, "c@x", "Unknown", 1},
    {t3, "c@x", "Unknown", 1},   {t4, "c@x", "Unknown", 1}, {t4, "d@x", "Unknown", 1},
    {before, "a@x", "EICAR", 3},
};

// The connection closes the handle when it goes, and a memory database ends with its handle, so
// the rows live only as long as the connection.
ComPtr<_Connection> Fixture() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, tvgstat::kStatSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO asscanstat(timestamper, recipients, senderaddr, sclrate,"
                       " msgsize, appliedaction, issaved) VALUES(?1,'r@x',?2,?3,100,?4,?5)",
                       -1, &st, nullptr);
    for (const auto& r : kAs) {
        sqlite3_bind_double(st, 1, r.t);
        // SQLITE_STATIC makes SQLite keep the pointer without copying; the senders are literals
        // and outlive the statement.
        sqlite3_bind_text(st, 2, r.sender, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 3, r.rate);
        sqlite3_bind_int(st, 4, r.action);
        sqlite3_bind_int(st, 5, r.saved);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        // A statement that has been stepped must be reset before its parameters can be bound for
        // the next row.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db,
                       "INSERT INTO scanstat(timestamper, recipients, senderaddr, virusname,"
                       " verdict, issaved, objsize) VALUES(?1,'r@x',?2,?3,?4,0,68)",
                       -1, &st, nullptr);
    for (const auto& r : kAv) {
        sqlite3_bind_double(st, 1, r.t);
        sqlite3_bind_text(st, 2, r.sender, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, r.virus, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 4, r.verdict);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    // Both statements are finalized before the handle changes owner, since an open statement can
    // keep SQLite from closing the database.
    sqlite3_finalize(st);
    _Connection* c = nullptr;
    EXPECT_EQ(tvgstat::CreateAdoConnection(db, &c), S_OK);
    return ComPtr<_Connection>(c, false);
}

using platform::Bstr;

VARIANT DateValue(DATE d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DATE;
    v.date = d;
    return v;
}

// Runs a text as the reports do: a command with prmDateTo and then prmDateFrom.
HRESULT RunReport(_Connection* connection, const std::string& text, Rows* rows,
                  std::vector<std::string>* names = nullptr, const VARIANT* extra = nullptr,
                  const char* extraName = nullptr) {
    _Command* raw = nullptr;
    HRESULT hr = tvgstat::CreateAdoCommand(&raw);
    if (FAILED(hr)) return hr;
    ComPtr<_Command> command(raw, false);
    ComPtr<Parameters> params;
    command->get_Parameters(params.put());
    auto add = [&](const char* name, VARIANT value, LONG type) {
        ComPtr<_Parameter> p;
        Bstr n(platform::ToUtf16(name));
        EXPECT_EQ(command->CreateParameter(n.get(), type, adParamInput, 0, value, p.put()), S_OK);
        EXPECT_EQ(params->Append(p.get()), S_OK);
    };
    // The last second of March is enough as an end, because record times are whole seconds and the
    // comparison includes both ends. Both dates are appended even when the text names neither, as
    // in the plain row count of a later test, and that run must still succeed.
    add("prmDateTo", DateValue(Ole(2027, 3, 31, 23, 59, 59)), adDate);
    add("prmDateFrom", DateValue(Ole(2027, 3, 1)), adDate);
    if (extra) add(extraName, *extra, adBSTR);
    Bstr t(platform::ToUtf16(text));
    command->put_CommandText(t.get());
    command->putref_ActiveConnection(connection);
    ComPtr<_Recordset> rs;
    hr = command->Execute(nullptr, nullptr, adCmdText, rs.put());
    if (FAILED(hr)) return hr;
    // Cleared only once the command has run, so after a failure rows still holds the previous
    // result.
    rows->clear();
    rs->MoveFirst();
    for (;;) {
        // Starting from true ends the loop if get_EOF fails without writing a value.
        VARIANT_BOOL eof = VARIANT_TRUE;
        rs->get_EOF(&eof);
        if (eof) break;
        ComPtr<Fields> fields;
        rs->get_Fields(fields.put());
        LONG count = 0;
        fields->get_Count(&count);
        std::vector<std::string> row;
        for (LONG i = 0; i < count; ++i) {
            VARIANT index;
            VariantInit(&index);
            index.vt = VT_I4;
            index.lVal = i;
            ComPtr<Field> f;
            EXPECT_EQ(fields->get_Item(index, f.put()), S_OK);
            // Names are taken while the first record is read, so a result without records gives no
            // names.
            if (names && rows->empty()) {
                BSTR name = nullptr;
                f->get_Name(&name);
                names->push_back(platform::ToUtf8(std::u16string(name, SysStringLen(name))));
                SysFreeString(name);
            }
            VARIANT v, s;
            VariantInit(&v);
            VariantInit(&s);
            f->get_Value(&v);
            // A null variant has no text form to convert to, so it is written as a word. Other
            // values are converted to text, which is why the expected rows hold strings even for
            // counts.
            if (v.vt == VT_NULL) {
                row.push_back("NULL");
            } else {
                EXPECT_EQ(VariantChangeType(&s, &v, 0, VT_BSTR), S_OK);
                row.push_back(platform::ToUtf8(std::u16string(s.bstrVal, SysStringLen(s.bstrVal))));
            }
            VariantClear(&v);
            VariantClear(&s);
        }
        rows->push_back(row);
        rs->MoveNext();
    }
    return S_OK;
}

// The fragments begin after SELECT, so a case can put SELECT or SELECT DISTINCTROW in front and
// wrap the same text in Top.
const std::string kAs01 =
    " senderaddr, sum (iif (sclrate = 9, 1, 0)) AS Spam, sum (iif (sclrate = 5, 1, 0)) AS "
    "Suspicious, sum (iif (sclrate = 3, 1, 0)) AS Obscene, sum (iif (sclrate = 1, 1, 0)) AS "
    "Formal FROM asscanstat WHERE (timestamper <= [prmDateTo] And timestamper >= [prmDateFrom]) "
    "And sclrate <> 0 GROUP BY senderaddr ORDER BY senderaddr";
const std::string kAv5 =
    " scanstat.virusname, Count(scanstat.id) AS VirusCount  FROM scanstat WHERE "
    "(((scanstat.verdict)=2 Or (scanstat.verdict)=3)) And (timestamper<=[prmDateTo] And "
    "timestamper>=[prmDateFrom]) GROUP BY scanstat.virusname ORDER BY Count(scanstat.id) DESC";
const std::string kAv6 =
    " scanstat.senderaddr, Count(scanstat.id) AS VirusCount FROM scanstat WHERE "
    "(((scanstat.verdict)=2 Or (scanstat.verdict)=3)) And (timestamper<=[prmDateTo] And "
    "timestamper>=[prmDateFrom]) GROUP BY scanstat.senderaddr ORDER BY Count(scanstat.id) DESC";

// The only ORDER BY ends up inside the subquery, so the rank must come from there: with 2 and the
// sender query, a@x, b@x and c@x rank 1, 2 and 3 and the first two are kept.
std::string Top(int n, const std::string& inner) {
    return "SELECT TOP " + std::to_string(n) + " * FROM (" + inner + ")";
}

// AsReport07 shows a tie across times: t1 to t4 hold 3, 3, 2 and 2 messages, so TOP 1 returns two
// rows of 3. AvReport9 counts 3, 2, 2 and 2 scans at the same times and returns one.
TEST(JetQueries, EveryReportTextGivesJetsRows) {
    struct Case {
        const char* page;
        std::string text;
        Rows want;
        bool ordered;  // false: the text's order leaves ties, compare as a set
    } cases[] = {
        {"AsReport01",
         "SELECT" + kAs01,
         {{"a@x", "2", "1", "0", "0"}, {"b@x", "1", "2", "0", "0"}, {"c@x", "1", "0", "0", "2"}},
         true},
        {"AsReport01 top 2",
         Top(2, "SELECT" + kAs01),
         {{"a@x", "2", "1", "0", "0"}, {"b@x", "1", "2", "0", "0"}},
         true},
        {"AsReport01 top 1024",
         Top(1024, "SELECT" + kAs01),
         {{"a@x", "2", "1", "0", "0"}, {"b@x", "1", "2", "0", "0"}, {"c@x", "1", "0", "0", "2"}},
         true},
        {"AsReport02",
         "SELECT sclrate, Count (sclrate) AS amount FROM asscanstat WHERE (timestamper <= "
         "[prmDateTo] And timestamper >= [prmDateFrom]) GROUP BY sclrate ORDER BY Count "
         "(sclrate);",
         {{"0", "1"}, {"1", "2"}, {"5", "3"}, {"9", "4"}},
         true},
        {"AsReport03",
         "SELECT appliedaction, Count (appliedaction) AS amount FROM asscanstat WHERE "
         "(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom]) AND sclrate <> 0 GROUP "
         "BY appliedaction ORDER BY Count (appliedaction);",
         {{"2", "2"}, {"1", "3"}, {"3", "4"}},
         true},
        {"AsReport04",
         "SELECT COUNT (*) AS Amount, (SELECT COUNT (*) FROM asscanstat WHERE issaved <> 0;) AS "
         "FullAmount FROM asscanstat WHERE (timestamper <= [prmDateTo] And timestamper >= "
         "[prmDateFrom]) AND issaved <> 0;",
         {{"4", "5"}},
         true},
        {"AsReport05/06",
         "SELECT COUNT (*) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] And "
         "timestamper >= [prmDateFrom]);",
         {{"10"}},
         true},
        {"AsReport07",
         " SELECT Top 1 Count (id) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] "
         "And timestamper >= [prmDateFrom]) GROUP BY timestamper ORDER BY Count (id) DESC ",
         {{"3"}, {"3"}},
         true},
        {"AsReport08",
         " SELECT Count (*) AS Amount FROM asscanstat WHERE (sclrate = 9 Or sclrate = 5) And "
         "(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom])",
         {{"7"}},
         true},
        {"AvReport11",
         " SELECT DISTINCTROW scanstat.verdict, Count(scanstat.verdict) AS VerdictCount FROM "
         "scanstat WHERE (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY "
         "scanstat.verdict ORDER BY Count(scanstat.verdict)",
         {{"2", "1"}, {"3", "3"}, {"1", "5"}},
         true},
        {"AvReport5", " SELECT DISTINCTROW" + kAv5, {{"EICAR", "3"}, {"Worm.X", "1"}}, true},
        {"AvReport5 top 1", Top(1, " SELECT DISTINCTROW" + kAv5), {{"EICAR", "3"}}, true},
        {"AvReport6", " SELECT DISTINCTROW" + kAv6, {{"a@x", "2"}, {"b@x", "2"}}, false},
        // Jet's TOP keeps every row tied with the last one.
        {"AvReport6 top 1",
         Top(1, " SELECT DISTINCTROW" + kAv6),
         {{"a@x", "2"}, {"b@x", "2"}},
         false},
        {"AvReport7/8",
         " SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
         "(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
         {{"9"}},
         true},
        {"AvReport9",
         " SELECT Top 1 Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
         "(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY timestamper ORDER "
         "BY count(scanstat.id) DESC ",
         {{"3"}},
         true},
        {"AvReport10",
         " SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE (verdict =3 Or "
         "verdict =2) And (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
         {{"4"}},
         true},
    };
    auto connection = Fixture();
    for (auto& c : cases) {
        Rows got;
        ASSERT_EQ(RunReport(connection.get(), c.text, &got), S_OK) << c.page;
        // Only the order is relaxed; a missing or extra row still fails.
        if (!c.ordered) {
            std::sort(got.begin(), got.end());
            std::sort(c.want.begin(), c.want.end());
        }
        EXPECT_EQ(got, c.want) << c.page;
    }
}

TEST(JetQueries, FieldsAreNamedAsTheReportsReadThem) {
    auto connection = Fixture();
    Rows rows;
    std::vector<std::string> names;
    ASSERT_EQ(RunReport(connection.get(), Top(5, " SELECT DISTINCTROW" + kAv5), &rows, &names),
              S_OK);
    // This query takes the ranked path, so finding exactly two names also shows that the rank
    // column is hidden, and that scanstat.virusname is reported without its table.
    EXPECT_EQ(names, (std::vector<std::string>{"virusname", "VirusCount"}));

    // By name, without regard to case, as the generators ask ("Viruscount").
    Bstr text(
        u" SELECT DISTINCTROW scanstat.verdict, Count(scanstat.verdict) AS VerdictCount "
        u"FROM scanstat GROUP BY scanstat.verdict ORDER BY Count(scanstat.verdict)");
    ComPtr<_Recordset> rs;
    ASSERT_EQ(connection->Execute(text.get(), nullptr, adCmdText, rs.put()), S_OK);
    ComPtr<Fields> fields;
    ASSERT_EQ(rs->get_Fields(fields.put()), S_OK);
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_BSTR;
    index.bstrVal = SysAllocString(u"Verdict");
    ComPtr<Field> f;
    EXPECT_EQ(fields->get_Item(index, f.put()), S_OK);
    // VariantClear frees the text and resets the type to VT_EMPTY, so the type is set again before
    // the next lookup.
    VariantClear(&index);
    index.vt = VT_BSTR;
    index.bstrVal = SysAllocString(u"NoSuchColumn");
    EXPECT_EQ(fields->get_Item(index, f.put()), ADO_E_ITEMNOTFOUND);
    VariantClear(&index);

    // The record time comes back as a date.
    Bstr times(u"SELECT timestamper FROM scanstat ORDER BY timestamper");
    ASSERT_EQ(connection->Execute(times.get(), nullptr, adCmdText, rs.put()), S_OK);
    ASSERT_EQ(rs->get_Fields(fields.put()), S_OK);
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = 0;
    ASSERT_EQ(fields->get_Item(index, f.put()), S_OK);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(f->get_Value(&v), S_OK);
    EXPECT_EQ(v.vt, VT_DATE);
    // No period restricts this query, so ascending order puts the February row first. The field is
    // read without any move, so a new record set has to stand on its first record.
    EXPECT_EQ(v.date, before);
}

TEST(JetQueries, ValuesNeverBecomeSqlAndTextsRunAlone) {
    auto connection = Fixture();
    Rows rows;
    VARIANT hostile;
    VariantInit(&hostile);
    hostile.vt = VT_BSTR;
    hostile.bstrVal = SysAllocString(u"x' OR '1'='1");
    ASSERT_EQ(RunReport(connection.get(),
                        "SELECT Count(*) FROM scanstat WHERE senderaddr = [prmSender] And "
                        "(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
                        &rows, nullptr, &hostile, "prmSender"),
              S_OK);
    // Pasted into the SQL, the value would make the condition true for the 9 records of the
    // period; as a bound text it equals no sender and the count is 0.
    EXPECT_EQ(rows, (Rows{{"0"}}));
    VariantClear(&hostile);

    // The last two texts already fail in TranslateJetSql with E_INVALIDARG, which the command is
    // expected to report as ADO_E_SQL. The DROP TABLE text loses its semicolon, and SELECT 1 DROP
    // TABLE scanstat is not a valid statement.
    struct Refused {
        const char* text;
        HRESULT want;
    } refused[] = {
        // A parameter nobody supplied.
        {"SELECT Count(*) FROM scanstat WHERE senderaddr = [prmWho]", ADO_E_PARAMETER},
        // Writing, or a second statement, through a report connection.
        {"DELETE FROM scanstat", ADO_E_SQL},
        {"SELECT 1; DROP TABLE scanstat", ADO_E_SQL},
        {"SELECT 'unterminated", ADO_E_SQL},
        {"SELECT * FROM (SELECT TOP 1 id FROM scanstat)", ADO_E_SQL},
    };
    for (const auto& r : refused)
        EXPECT_EQ(RunReport(connection.get(), r.text, &rows), r.want) << r.text;
    // Nothing was lost.
    ASSERT_EQ(RunReport(connection.get(), "SELECT Count(*) FROM scanstat", &rows), S_OK);
    // The nine records of the period plus the early one.
    EXPECT_EQ(rows, (Rows{{"10"}}));
}

// Needs no database. The result is joined from tokens, so x=[prmA] comes out as x = :prmA with
// spaces the Jet text lacks; prmA is used twice but listed once.
TEST(JetQueries, TranslationOfTheJetForms) {
    struct Case {
        const char16_t* jet;
        const char* sql;
        std::vector<std::string> params;
    } cases[] = {
        {u"SELECT DISTINCTROW a FROM t WHERE x=[prmA] And y=[prmB] Or z=[prmA];",
         "SELECT a FROM t WHERE x = :prmA And y = :prmB Or z = :prmA",
         {"prmA", "prmB"}},
        {u"SELECT [my col] FROM t WHERE s = \"it's\"",
         "SELECT \"my col\" FROM t WHERE s = 'it''s'",
         {}},
        {u"SELECT TOP 3 a FROM t", "SELECT a FROM t LIMIT 3", {}},
    };
    for (const auto& c : cases) {
        tvgstat::JetQuery q;
        ASSERT_EQ(tvgstat::TranslateJetSql(c.jet, &q), S_OK);
        EXPECT_EQ(q.sql, c.sql);
        EXPECT_EQ(q.params, c.params);
    }
    tvgstat::JetQuery q;
    // Here x is not a run of digits, so TOP has no count; the next two texts end with a
    // parenthesis or a bracket still open.
    EXPECT_EQ(tvgstat::TranslateJetSql(u"SELECT TOP x a FROM t", &q), E_INVALIDARG);
    EXPECT_EQ(tvgstat::TranslateJetSql(u"SELECT (a FROM t", &q), E_INVALIDARG);
    EXPECT_EQ(tvgstat::TranslateJetSql(u"SELECT [a FROM t", &q), E_INVALIDARG);
}

}  // namespace
