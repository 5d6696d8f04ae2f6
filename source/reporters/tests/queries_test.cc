// Every query of both reports, taken from the reports' own tables, run the way a
// page runs it (an ADODB.Command with prmDateTo and prmDateFrom as dates) through the
// connection the statistics component hands a generator, over a small fixture of
// both statistics tables. The expected rows are Jet's, worked out by hand: groups of
// NULL and their zero counts, IIf over an unknown category, the period's
// bounds (the end's milliseconds dropped), Count(*) against Count(column), TOP n
// keeping the rows tied with the n-th, and text grouped and ordered without regard
// to case, as Jet compares text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "fixture.h"
#include "pipeline.h"

namespace {

using namespace reporttest;

// ---- the texts ---------------------------------------------------------------------

struct QueryText {
    const char16_t* page;
    // The whole text, or the inner text of a top list.
    std::u16string text;
    bool topList;
};

const std::u16string kSendersInner =
    u"SELECT senderaddr, sum (iif (sclrate = 9, 1, 0)) AS Spam, sum (iif (sclrate = 5, 1, 0)) AS "
    u"Suspicious, sum (iif (sclrate = 3, 1, 0)) AS Obscene, sum (iif (sclrate = 1, 1, 0)) AS "
    u"Formal FROM asscanstat WHERE (timestamper <= [prmDateTo] And timestamper >= [prmDateFrom]) "
    u"And sclrate <> 0 GROUP BY senderaddr ORDER BY ";
// A list cut at n rows by name would keep the first senders of the alphabet rather
// than the ones with most spam; the report orders by count. The name-ordered text
// still runs below, as the facade must give Jet's rows for it too.
const std::u16string kSendersByCount = kSendersInner + u"Count (id) DESC, senderaddr";
const std::u16string kSendersByName = kSendersInner + u"senderaddr";

const std::u16string kAvTopTail =
    u" FROM scanstat WHERE (((scanstat.verdict)=2 Or (scanstat.verdict)=3)) And "
    u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY ";

const QueryText kTexts[] = {
    {u"AsReport01", kSendersByCount, true},
    {u"AsReport02",
     u"SELECT sclrate, Count (sclrate) AS amount FROM asscanstat WHERE (timestamper <= "
     u"[prmDateTo] And timestamper >= [prmDateFrom]) GROUP BY sclrate ORDER BY Count (sclrate);",
     false},
    {u"AsReport03",
     u"SELECT appliedaction, Count (appliedaction) AS amount FROM asscanstat WHERE (timestamper "
     u"<= [prmDateTo] And timestamper >= [prmDateFrom]) AND sclrate <> 0 GROUP BY appliedaction "
     u"ORDER BY Count (appliedaction);",
     false},
    {u"AsReport04",
     u"SELECT COUNT (*) AS Amount, (SELECT COUNT (*) FROM asscanstat WHERE issaved <> 0;) AS "
     u"FullAmount FROM asscanstat WHERE (timestamper <= [prmDateTo] And timestamper >= "
     u"[prmDateFrom]) AND issaved <> 0;",
     false},
    {u"AsReport05",
     u"SELECT COUNT (*) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] And "
     u"timestamper >= [prmDateFrom]);",
     false},
    {u"AsReport06",
     u"SELECT COUNT (*) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] And "
     u"timestamper >= [prmDateFrom]);",
     false},
    {u"AsReport07",
     u" SELECT Top 1 Count (id) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] And "
     u"timestamper >= [prmDateFrom]) GROUP BY timestamper ORDER BY Count (id) DESC ",
     false},
    {u"AsReport08",
     u" SELECT Count (*) AS Amount FROM asscanstat WHERE (sclrate = 9 Or sclrate = 5) And "
     u"(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom])",
     false},
    {u"AvReport5",
     u" SELECT DISTINCTROW scanstat.virusname, Count(scanstat.id) AS VirusCount " + kAvTopTail +
         u"scanstat.virusname ORDER BY Count(scanstat.id) DESC",
     true},
    {u"AvReport6",
     u" SELECT DISTINCTROW scanstat.senderaddr, Count(scanstat.id) AS VirusCount" + kAvTopTail +
         u"scanstat.senderaddr ORDER BY Count(scanstat.id) DESC",
     true},
    {u"AvReport7",
     u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
     u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
     false},
    {u"AvReport8",
     u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
     u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
     false},
    {u"AvReport9",
     u" SELECT Top 1 Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
     u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY timestamper ORDER BY "
     u"count(scanstat.id) DESC ",
     false},
    {u"AvReport10",
     u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE (verdict =3 Or verdict "
     u"=2) And (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])",
     false},
    {u"AvReport11",
     u" SELECT DISTINCTROW scanstat.verdict, Count(scanstat.verdict) AS VerdictCount FROM "
     u"scanstat WHERE (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY "
     u"scanstat.verdict ORDER BY Count(scanstat.verdict)",
     false},
};

const QueryText* TextOf(std::u16string_view page) {
    for (const auto& t : kTexts)
        if (t.page == page) return &t;
    return nullptr;
}

std::u16string Top(LONG n, const std::u16string& inner) {
    return u"SELECT TOP " + platform::ToUtf16(std::to_string(n)) + u" * FROM (" + inner + u")";
}

struct Page {
    const reporters::QueryPageSpec* spec = nullptr;
    std::u16string name;
};

std::vector<Page> PagesOf(const reporters::RunSpec& run) {
    std::vector<Page> out;
    for (const auto& p : run.pages) out.push_back({&p, run.names[std::size_t(p.number)]});
    return out;
}

std::vector<Page> AllPages() {
    auto pages = PagesOf(reporters::AntiSpamRun());
    for (auto& p : PagesOf(reporters::AntiVirusRun())) pages.push_back(p);
    return pages;
}

// ---- the fixture -------------------------------------------------------------------

using Int = std::optional<int>;
using Text = std::optional<std::string>;
constexpr std::nullopt_t N = std::nullopt;

struct SpamFixtureRow {
    SYSTEMTIME at;
    Text sender;
    Int sclrate, action, saved;
};
struct ScanFixtureRow {
    SYSTEMTIME at;
    Text sender, virus;
    Int verdict;
};

SYSTEMTIME Day(int h, int mi, int s) {
    return Local(2026, 3, 10, h, mi, s);
}

// In the period (2026-03-10): eleven messages; three share 08:00:00 and three
// 09:00:00. Bob's address comes in three spellings of case.
const SpamFixtureRow kSpam[] = {
    {Day(0, 0, 0), "alice@corp.test", 9, 3, 1},  // the first second of the period
    {Day(8, 0, 0), "Bob@corp.test", 9, 1, 0},
    {Day(8, 0, 0), "bob@corp.test", 5, 1, 1},
    {Day(8, 0, 0), "BOB@CORP.TEST", 3, 2, N},
    {Day(9, 0, 0), "carol@corp.test", 1, 0, 0},
    {Day(9, 0, 0), "carol@corp.test", 7, N, 2},  // unknown category, no action
    {Day(9, 0, 0), "carol@corp.test", 0, 0, 0},
    {Day(10, 0, 0), N, 9, 3, 0},
    {Day(10, 0, 0), "dave@corp.test", N, 1, 0},
    {Day(11, 0, 0), "Zed@corp.test", 5, 7, -1},
    {Day(23, 59, 59), "alice@corp.test", 0, 0, 0},  // the last second of the period
    // Outside it.
    {Local(2026, 3, 9, 23, 59, 59), "alice@corp.test", 9, 3, 1},
    {Local(2026, 3, 11, 0, 0, 0), "late@corp.test", 9, 3, 1},
    {Local(2026, 2, 1, 12, 0, 0), "old@corp.test", 5, 1, 1},
};

// In the period: twelve objects, four of them at 07:00:00; seven cured or
// infected. The EICAR name and Bob's address come in two spellings of case.
const ScanFixtureRow kScan[] = {
    {Day(0, 0, 0), "alice@corp.test", "EICAR-Test-File", 3},
    {Day(7, 0, 0), "alice@corp.test", "Eicar-Test-File", 3},
    {Day(7, 0, 0), "Bob@corp.test", "EICAR-Test-File", 2},
    {Day(7, 0, 0), "bob@corp.test", "Trojan.Agent", 3},
    {Day(7, 0, 0), "carol@corp.test", N, 3},
    {Day(8, 0, 0), N, "Trojan.Agent", 2},
    {Day(8, 0, 0), "carol@corp.test", "Worm.Mydoom", 3},
    {Day(9, 0, 0), "dave@corp.test", N, 1},
    {Day(9, 0, 0), "dave@corp.test", "Trojan.Agent", 4},
    {Day(10, 0, 0), "dave@corp.test", N, N},
    {Day(11, 0, 0), "erin@corp.test", N, 12},
    {Day(23, 59, 59), "carol@corp.test", N, 1},
    {Local(2026, 3, 9, 23, 59, 59), "alice@corp.test", "Worm.Mydoom", 3},
    {Local(2026, 3, 11, 0, 0, 0), "alice@corp.test", "Worm.Mydoom", 3},
};

enum class Period { kDay, kEmpty, kNoBounds };

// The bounds a generator computes for an explicit period: the first and the last
// millisecond of the day.
std::pair<FILETIME, FILETIME> Bounds(Period p) {
    switch (p) {
        case Period::kDay:
            return {FileTime(Local(2026, 3, 10)), FileTime(Local(2026, 3, 10, 23, 59, 59, 999))};
        case Period::kEmpty:
            return {FileTime(Local(2026, 4, 1)), FileTime(Local(2026, 4, 1, 23, 59, 59, 999))};
        case Period::kNoBounds:
            // Beyond what a date can hold: both parameters are null.
            return {FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}};
    }
    return {};
}

// Hands out the connection the statistics component gives a generator.
class ConnectionCatcher final : public platform::ComObject<ConnectionCatcher, IReporter> {
public:
    HRESULT Init(IUnknown* connection) override {
        if (!connection) return E_INVALIDARG;
        return ComPtr<IUnknown>(connection).As(&caught);
    }
    HRESULT Start(ReportStartSettings) override { return E_NOTIMPL; }
    HRESULT Run() override { return E_NOTIMPL; }
    HRESULT Cancel() override { return E_NOTIMPL; }
    HRESULT GetStatus(LONG*) override { return E_NOTIMPL; }
    ComPtr<_Connection> caught;
};

class ReportQueries : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCfg* c = nullptr;
        ASSERT_EQ(FakeCfg::CreateObject(&c), S_OK);
        cfg = ComPtr<FakeCfg>(c, false);
        ASSERT_EQ(settings.SetConfig(static_cast<ICfgMgr*>(cfg.get())), S_OK);
    }

    void Fill() {
        db.Begin();
        Insert(
            "INSERT INTO asscanstat(timestamper, senderaddr, sclrate, appliedaction, issaved,"
            " msgsize) VALUES(?1,?2,?3,?4,?5,100)",
            kSpam, [](sqlite3_stmt* st, const SpamFixtureRow& r) {
                BindText(st, 2, r.sender);
                BindInt(st, 3, r.sclrate);
                BindInt(st, 4, r.action);
                BindInt(st, 5, r.saved);
            });
        Insert(
            "INSERT INTO scanstat(timestamper, senderaddr, virusname, verdict, issaved,"
            " objsize) VALUES(?1,?2,?3,?4,0,100)",
            kScan, [](sqlite3_stmt* st, const ScanFixtureRow& r) {
                BindText(st, 2, r.sender);
                BindText(st, 3, r.virus);
                BindInt(st, 4, r.verdict);
            });
        db.Commit();
        ConnectionCatcher* catcher = nullptr;
        ASSERT_EQ(ConnectionCatcher::CreateObject(&catcher), S_OK);
        ComPtr<ConnectionCatcher> keep(catcher, false);
        ASSERT_EQ(db.Connect(catcher), S_OK);
        connection = catcher->caught;
        ASSERT_TRUE(connection);
    }

    // The query text a page of that name runs with the settings as they stand.
    std::u16string QueryOf(const Page& page) { return page.spec->query(settings); }

    // Runs a text as a page does and gives its records, each as the values of the
    // named fields in text ("NULL" for a null value) joined by ",", or the failure.
    HRESULT Run(const std::u16string& text, Period period,
                std::span<const reporters::QueryColumn> columns, std::vector<std::string>* rows) {
        rows->clear();
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(u"ADODB.Command", &clsid);
        if (FAILED(hr)) return hr;
        ComPtr<_Command> command;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Command,
                              command.put_void());
        if (FAILED(hr)) return hr;
        ComPtr<Parameters> parameters;
        if (FAILED(hr = command->get_Parameters(parameters.put()))) return hr;
        const auto [from, to] = Bounds(period);
        const std::pair<const char16_t*, FILETIME> bounds[] = {{u"prmDateTo", to},
                                                               {u"prmDateFrom", from}};
        for (const auto& [name, time] : bounds) {
            Bstr n(name);
            ComPtr<_Parameter> p;
            if (FAILED(hr = command->CreateParameter(n.p, adDate, adParamInput, 0,
                                                     reporters::OleDate(time), p.put())))
                return hr;
            if (FAILED(hr = parameters->Append(p.get()))) return hr;
        }
        Bstr t(text);
        if (FAILED(hr = command->put_CommandText(t.p))) return hr;
        if (FAILED(hr = command->putref_ActiveConnection(connection.get()))) return hr;
        ComPtr<_Recordset> records;
        if (FAILED(hr = command->Execute(nullptr, nullptr, adCmdText, records.put()))) return hr;
        if (FAILED(hr = records->MoveFirst())) return hr;
        for (;;) {
            VARIANT_BOOL eof = VARIANT_TRUE;
            if (FAILED(hr = records->get_EOF(&eof))) return hr;
            if (eof) return S_OK;
            ComPtr<Fields> fields;
            if (FAILED(hr = records->get_Fields(fields.put()))) return hr;
            LONG count = 0;
            fields->get_Count(&count);
            // Nothing more than the page reads (no column of the translation's own).
            if (count != LONG(columns.size())) return E_UNEXPECTED;
            std::string row;
            for (const auto& c : columns) {
                VARIANT index;
                VariantInit(&index);
                index.vt = VT_BSTR;
                index.bstrVal = SysAllocString(c.field);
                ComPtr<Field> field;
                hr = fields->get_Item(index, field.put());
                VariantClear(&index);
                if (FAILED(hr)) return hr;
                if (&c != &columns.front()) row += ",";
                row += ValueText(field.get());
            }
            rows->push_back(std::move(row));
            if (FAILED(hr = records->MoveNext())) return hr;
        }
    }

    ComInit com;
    ComPtr<FakeCfg> cfg;
    StatDb db;
    reporters::CReportBuilderSettings settings;
    ComPtr<_Connection> connection;

private:
    template <class Row, std::size_t n, class BindRest>
    void Insert(const char* sql, const Row (&rows)[n], BindRest rest) {
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.db, sql, -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.db);
        for (const auto& r : rows) {
            sqlite3_reset(st);
            sqlite3_bind_double(st, 1, OleDate(r.at));
            rest(st, r);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db.db);
        }
        sqlite3_finalize(st);
    }
    static void BindText(sqlite3_stmt* st, int i, const Text& v) {
        if (v)
            sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, i);
    }
    static void BindInt(sqlite3_stmt* st, int i, const Int& v) {
        if (v)
            sqlite3_bind_int(st, i, *v);
        else
            sqlite3_bind_null(st, i);
    }
    static std::string ValueText(Field* field) {
        VARIANT v, s;
        VariantInit(&v);
        VariantInit(&s);
        std::string out = "?";
        if (SUCCEEDED(field->get_Value(&v))) {
            if (v.vt == VT_NULL)
                out = "NULL";
            else if (SUCCEEDED(VariantChangeType(&s, &v, 0, VT_BSTR)))
                out = platform::ToUtf8(std::u16string_view(s.bstrVal, SysStringLen(s.bstrVal)));
        }
        VariantClear(&v);
        VariantClear(&s);
        return out;
    }
};

// ---- expected rows -----------------------------------------------------------------

// Each entry is one place in the order: one row, or several rows tied on the text's
// ORDER BY (" | " between them), whose order among themselves Jet leaves open.
// Cells are separated by ",". Text is compared without regard to case, as Jet does:
// a group of "Bob" and "bob" shows either spelling.
using Expected = std::vector<std::string>;

std::vector<std::string> Split(const std::string& s, const std::string& by) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t end = s.find(by, start);
        out.push_back(s.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return out;
        start = end + by.size();
    }
}

// One text for either side: the places in order, the tied rows of a place sorted,
// all in lower case.
std::string Canonical(std::vector<std::string> rows, const std::vector<std::size_t>& places) {
    for (auto& r : rows)
        for (auto& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::size_t total = 0;
    for (auto n : places) total += n;
    std::string out;
    if (total != rows.size()) {
        for (const auto& r : rows) out += "[" + r + "]";
        return out;
    }
    auto at = rows.begin();
    for (auto n : places) {
        std::sort(at, at + long(n));
        std::string place;
        for (auto r = at; r != at + long(n); ++r) place += (place.empty() ? "" : " | ") + *r;
        out += "[" + place + "]";
        at += long(n);
    }
    return out;
}

void ExpectRows(const std::vector<std::string>& got, const Expected& want,
                const std::string& label) {
    std::vector<std::string> rows;
    std::vector<std::size_t> places;
    for (const auto& place : want) {
        const auto tied = Split(place, " | ");
        places.push_back(tied.size());
        rows.insert(rows.end(), tied.begin(), tied.end());
    }
    EXPECT_EQ(Canonical(got, places), Canonical(rows, places)) << label;
}

// ---- the tests ---------------------------------------------------------------------

// The reports run exactly these texts: a top list is cut by the configured number
// of rows, or runs whole when the cut is switched off.
TEST_F(ReportQueries, TextsAreTheReportsOwn) {
    const auto pages = AllPages();
    ASSERT_EQ(pages.size(), std::size(kTexts));
    for (bool limited : {true, false}) {
        cfg->values.maxLinesEnabled = limited;
        cfg->values.maxLines = 25;
        settings.Invalidate();
        for (const auto& page : pages) {
            const QueryText* text = TextOf(page.name);
            ASSERT_NE(text, nullptr) << platform::ToUtf8(page.name);
            const std::u16string want = text->topList && limited ? Top(25, text->text) : text->text;
            EXPECT_EQ(platform::ToUtf8(QueryOf(page)), platform::ToUtf8(want))
                << platform::ToUtf8(page.name);
        }
    }
}

TEST_F(ReportQueries, EveryTextGivesJetsRows) {
    Fill();
    // Top lists: 0 runs the text whole, n cuts it at n rows.
    struct Case {
        const char16_t* page;
        LONG top;
        std::vector<Period> periods;
        Expected want;
    };
    const std::vector<Period> day = {Period::kDay};
    const std::vector<Period> none = {Period::kEmpty, Period::kNoBounds};
    const Case cases[] = {
        // Per sender, categories other than clean (0) and unknown (NULL), the most
        // messages first, ties by name; a category outside the four counts nowhere but
        // in the order.
        {u"AsReport01",
         0,
         day,
         {"bob@corp.test,1,1,1,0", "carol@corp.test,0,0,0,1", "NULL,1,0,0,0",
          "alice@corp.test,1,0,0,0", "Zed@corp.test,0,1,0,0"}},
        {u"AsReport01",
         1000,
         day,
         {"bob@corp.test,1,1,1,0", "carol@corp.test,0,0,0,1", "NULL,1,0,0,0",
          "alice@corp.test,1,0,0,0", "Zed@corp.test,0,1,0,0"}},
        {u"AsReport01",
         3,
         day,
         {"bob@corp.test,1,1,1,0", "carol@corp.test,0,0,0,1", "NULL,1,0,0,0"}},
        {u"AsReport01", 2, none, {}},
        // NULL is the smallest category; Count of the column leaves it out.
        {u"AsReport02", 0, day, {"NULL,0", "3,1 | 1,1 | 7,1", "5,2 | 0,2", "9,3"}},
        {u"AsReport02", 0, none, {}},
        {u"AsReport03", 0, day, {"NULL,0", "2,1 | 0,1 | 7,1", "3,2 | 1,2"}},
        {u"AsReport03", 0, none, {}},
        // Any non-zero backup flag counts, NULL does not; the total ignores the period.
        {u"AsReport04", 0, day, {"4,7"}},
        {u"AsReport04", 0, none, {"0,7"}},
        {u"AsReport05", 0, day, {"11"}},
        {u"AsReport05", 0, none, {"0"}},
        {u"AsReport06", 0, day, {"11"}},
        // TOP 1 keeps both seconds with three messages.
        {u"AsReport07", 0, day, {"3 | 3"}},
        {u"AsReport07", 0, none, {}},
        {u"AsReport08", 0, day, {"5"}},
        {u"AsReport08", 0, none, {"0"}},
        {u"AvReport5", 0, day, {"EICAR-Test-File,3", "Trojan.Agent,2", "NULL,1 | Worm.Mydoom,1"}},
        {u"AvReport5", 1, day, {"EICAR-Test-File,3"}},
        {u"AvReport5", 2, day, {"EICAR-Test-File,3", "Trojan.Agent,2"}},
        {u"AvReport5", 3, day, {"EICAR-Test-File,3", "Trojan.Agent,2", "NULL,1 | Worm.Mydoom,1"}},
        // The largest limit a setting can hold cuts nothing.
        {u"AvReport5",
         2147483647,
         day,
         {"EICAR-Test-File,3", "Trojan.Agent,2", "NULL,1 | Worm.Mydoom,1"}},
        {u"AvReport5", 2, none, {}},
        {u"AvReport6",
         0,
         day,
         {"alice@corp.test,2 | bob@corp.test,2 | carol@corp.test,2", "NULL,1"}},
        {u"AvReport6", 1, day, {"alice@corp.test,2 | bob@corp.test,2 | carol@corp.test,2"}},
        {u"AvReport6",
         4,
         day,
         {"alice@corp.test,2 | bob@corp.test,2 | carol@corp.test,2", "NULL,1"}},
        {u"AvReport6", 2, none, {}},
        {u"AvReport7", 0, day, {"12"}},
        {u"AvReport7", 0, none, {"0"}},
        {u"AvReport8", 0, day, {"12"}},
        {u"AvReport9", 0, day, {"4"}},
        {u"AvReport9", 0, none, {}},
        {u"AvReport10", 0, day, {"7"}},
        {u"AvReport10", 0, none, {"0"}},
        {u"AvReport11", 0, day, {"NULL,0", "4,1 | 12,1", "2,2 | 1,2", "3,5"}},
        {u"AvReport11", 0, none, {}},
    };
    const auto pages = AllPages();
    for (const auto& c : cases) {
        auto page = std::find_if(pages.begin(), pages.end(),
                                 [&](const Page& p) { return p.name == c.page; });
        ASSERT_NE(page, pages.end()) << platform::ToUtf8(c.page);
        cfg->values.maxLinesEnabled = c.top > 0;
        cfg->values.maxLines = c.top;
        settings.Invalidate();
        const std::u16string text = QueryOf(*page);
        for (Period period : c.periods) {
            std::ostringstream label;
            label << platform::ToUtf8(c.page) << " top " << c.top << " period " << int(period);
            std::vector<std::string> rows;
            ASSERT_EQ(Run(text, period, page->spec->columns, &rows), S_OK) << label.str();
            ExpectRows(rows, c.want, label.str());
        }
    }
}

// The sender list ordered by name alone: NULL first, then the addresses without
// regard to case; a cut keeps the first ones by name.
TEST_F(ReportQueries, SendersByNameGiveJetsRows) {
    Fill();
    const auto pages = PagesOf(reporters::AntiSpamRun());
    const auto& columns = pages.front().spec->columns;
    ASSERT_EQ(platform::ToUtf8(pages.front().name), "AsReport01");
    struct Case {
        std::u16string text;
        Expected want;
    } cases[] = {
        {kSendersByName,
         {"NULL,1,0,0,0", "alice@corp.test,1,0,0,0", "bob@corp.test,1,1,1,0",
          "carol@corp.test,0,0,0,1", "Zed@corp.test,0,1,0,0"}},
        {Top(2, kSendersByName), {"NULL,1,0,0,0", "alice@corp.test,1,0,0,0"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rows;
        ASSERT_EQ(Run(c.text, Period::kDay, columns, &rows), S_OK);
        ExpectRows(rows, c.want, platform::ToUtf8(c.text));
    }
}

}  // namespace
