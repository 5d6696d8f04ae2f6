// The anti-spam report: its run (step order, sheets, assemblies, mail texts) and
// its pages over the table asscanstat.
#include "generator.h"

namespace reporters {
namespace {

// Holds the tables that describe the anti-spam report's run and the queries behind its eight
// pages. kAsRun ties together the step names, the step order, the two page assemblies and the page
// list, and the controller hands it to its base class. The controller itself only adds the choice
// of a sheet for each step. The numbers start at 6 because the first six entries of kAsNames
// belong to steps declared elsewhere, so a new step has to be added to the enum and the names at
// the same position.
enum AsStep {
    kAsReport01 = 6,
    kAsReport02,
    kAsReport03,
    kAsReport04,
    kAsReport05,
    kAsReport06,
    kAsReport07,
    kAsReport08,
    kAsHtmlBuilder,
    kAsMailSender,
};

// The position of a name equals its step number: index 6 is AsReport01 for kAsReport01, and index
// 15 is AsMailSender for kAsMailSender.
constexpr const char16_t* kAsNames[] = {
    u"AsCreated",  u"AsPrepared", u"AsIdle",        u"AsLeftFrame", u"AsSetFrame", u"AsTopFrame",
    u"AsReport01", u"AsReport02", u"AsReport03",    u"AsReport04",  u"AsReport05", u"AsReport06",
    u"AsReport07", u"AsReport08", u"AsHTMLBuilder", u"AsMailSender"};

// The pairs form one chain without branches, the second step of a pair being the first of the
// next. The HTML builder comes after the last page and the mail sender after the builder, so a new
// page has to be linked in before kAsHtmlBuilder.
constexpr std::pair<int, int> kAsOrder[] = {
    {kPreparedStep, kSetFrameStep}, {kSetFrameStep, kTopFrameStep}, {kTopFrameStep, kLeftFrameStep},
    {kLeftFrameStep, kAsReport01},  {kAsReport01, kAsReport02},     {kAsReport02, kAsReport03},
    {kAsReport03, kAsReport04},     {kAsReport04, kAsReport05},     {kAsReport05, kAsReport06},
    {kAsReport06, kAsReport07},     {kAsReport07, kAsReport08},     {kAsReport08, kAsHtmlBuilder},
    {kAsHtmlBuilder, kAsMailSender}};

constexpr AssemblyFile kAsFrameSet[] = {
    {u"index.htm", kSetFrameStep},     {u"excasrleft.htm", kLeftFrameStep},
    {u"excasrtop.htm", kTopFrameStep}, {u"excasr001.htm", kAsReport01},
    {u"excasr002.htm", kAsReport02},   {u"excasr003.htm", kAsReport03},
    {u"excasr004.htm", kAsReport04},   {u"excasr005.htm", kAsReport05},
    {u"excasr006.htm", kAsReport06},   {u"excasr007.htm", kAsReport07},
    {u"excasr008.htm", kAsReport08}};

// The same steps as in kAsFrameSet except kSetFrameStep, which there supplies index.htm; the top
// frame comes first here, then the left one.
constexpr int kAsSinglePage[] = {kTopFrameStep, kLeftFrameStep, kAsReport01, kAsReport02,
                                 kAsReport03,   kAsReport04,    kAsReport05, kAsReport06,
                                 kAsReport07,   kAsReport08};

// The senders with the most spam-category messages are the ones kept when the list
// is limited, so the list is ordered by that number (a sender's name breaks ties).
std::u16string AsSendersQuery(CReportBuilderSettings& settings) {
    // Count (id) takes in every row of the sender that passes the filter, whatever its category: a
    // sender with 2 Spam and 5 Formal rows counts 7 and comes before one with 6 Spam rows.
    return LimitRows(settings,
                     u"SELECT senderaddr, sum (iif (sclrate = 9, 1, 0)) AS Spam, sum (iif "
                     u"(sclrate = 5, 1, 0)) AS Suspicious, sum (iif (sclrate = 3, 1, 0)) AS "
                     u"Obscene, sum (iif (sclrate = 1, 1, 0)) AS Formal FROM asscanstat WHERE "
                     u"(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom]) And sclrate "
                     u"<> 0 GROUP BY senderaddr ORDER BY Count (id) DESC, senderaddr");
}

std::u16string CategoriesQuery(CReportBuilderSettings&) {
    // Unlike the senders and actions queries, this one keeps rows with sclrate 0, so they form a
    // group of their own beside the other categories.
    return u"SELECT sclrate, Count (sclrate) AS amount FROM asscanstat WHERE (timestamper <= "
           u"[prmDateTo] And timestamper >= [prmDateFrom]) GROUP BY sclrate ORDER BY Count "
           u"(sclrate);";
}

std::u16string ActionsQuery(CReportBuilderSettings&) {
    return u"SELECT appliedaction, Count (appliedaction) AS amount FROM asscanstat WHERE "
           u"(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom]) AND sclrate <> 0 "
           u"GROUP BY appliedaction ORDER BY Count (appliedaction);";
}

std::u16string BackupQuery(CReportBuilderSettings&) {
    // Only the outer count is bound to the period; the inner one covers the whole table. With 10
    // saved messages, 3 of them in the period, Amount is 3 and FullAmount is 10.
    return u"SELECT COUNT (*) AS Amount, (SELECT COUNT (*) FROM asscanstat WHERE issaved <> 0;) "
           u"AS FullAmount FROM asscanstat WHERE (timestamper <= [prmDateTo] And timestamper >= "
           u"[prmDateFrom]) AND issaved <> 0;";
}

std::u16string CountQuery(CReportBuilderSettings&) {
    return u"SELECT COUNT (*) AS Amount FROM asscanstat WHERE (timestamper <= [prmDateTo] And "
           u"timestamper >= [prmDateFrom]);";
}

std::u16string AsPeakQuery(CReportBuilderSettings&) {
    // Rows fall into one group only when their timestamper values are equal, and the largest group
    // gives the peak. A period without rows yields no row at all, whereas the plain COUNT queries
    // yield one row with 0.
    return u" SELECT Top 1 Count (id) AS Amount FROM asscanstat WHERE (timestamper <= "
           u"[prmDateTo] And timestamper >= [prmDateFrom]) GROUP BY timestamper ORDER BY Count "
           u"(id) DESC ";
}

std::u16string SpamRateQuery(CReportBuilderSettings&) {
    // Rates 9 and 5 are the ones AsSendersQuery names Spam and Suspicious; Obscene and Formal are
    // not counted. The brackets around the Or matter, since And binds tighter and rows with rate 9
    // from outside the period would otherwise count too.
    return u" SELECT Count (*) AS Amount FROM asscanstat WHERE (sclrate = 9 Or sclrate = 5) And "
           u"(timestamper <= [prmDateTo] And timestamper >= [prmDateFrom])";
}

// The first name of each pair is a column that AsSendersQuery returns, so an alias changed there
// has to be changed here as well.
constexpr QueryColumn kSendersColumns[] = {{u"senderaddr", u"Sender"},
                                           {u"Spam", u"Spam"},
                                           {u"Suspicious", u"Suspicious"},
                                           {u"Obscene", u"Obscene"},
                                           {u"Formal", u"Formal"}};
constexpr QueryColumn kCategoriesColumns[] = {{u"sclrate", u"sclrate"}, {u"amount", u"Amount"}};
constexpr QueryColumn kActionsColumns[] = {{u"appliedaction", u"AppliedAction"},
                                           {u"amount", u"Amount"}};
constexpr QueryColumn kBackupColumns[] = {{u"Amount", u"Amount"}, {u"FullAmount", u"FullAmount"}};
// Shared by pages 5 to 8, so CountQuery, AsPeakQuery and SpamRateQuery all have to keep the alias
// Amount.
constexpr QueryColumn kAmountColumn[] = {{u"Amount", u"Amount"}};

// Pages 5 and 6 run the same CountQuery and differ only in how the result is filled in, so a
// change to that query shows on both.
const QueryPageSpec kAsPages[] = {
    {kAsReport01, &AsSendersQuery, false, kSendersColumns, QueryFill::kAllRows, false},
    {kAsReport02, &CategoriesQuery, false, kCategoriesColumns, QueryFill::kShares, false},
    {kAsReport03, &ActionsQuery, false, kActionsColumns, QueryFill::kAllRows, false},
    {kAsReport04, &BackupQuery, false, kBackupColumns, QueryFill::kAllRows, false},
    {kAsReport05, &CountQuery, false, kAmountColumn, QueryFill::kAllRows, false},
    {kAsReport06, &CountQuery, false, kAmountColumn, QueryFill::kRate, false},
    {kAsReport07, &AsPeakQuery, false, kAmountColumn, QueryFill::kFirstRow, false},
    {kAsReport08, &SpamRateQuery, false, kAmountColumn, QueryFill::kRate, false},
};

const RunSpec kAsRun = {kAsNames,      kAsHtmlBuilder, kAsMailSender, kAsOrder, kAsFrameSet,
                        kAsSinglePage, kAsPages,       104,           102,      true};

class CAsReportController final : public CReportController {
public:
    explicit CAsReportController(CReporterCore* reporter) : CReportController(reporter, kAsRun) {}

    // A step without a sheet, such as the HTML builder or the mail sender, gives S_FALSE and
    // leaves *id untouched. SUCCEEDED accepts S_FALSE too, so a caller has to compare with S_OK
    // before it uses the id.
    HRESULT GetSheetId(const CReportStep* step, UINT* id) override {
        if (!step || !id) return E_INVALIDARG;
        const int n = step->GetNumber();
        switch (n) {
            case kLeftFrameStep:
                *id = Reporter()->Publish() ? 223 : 226;
                return S_OK;
            case kSetFrameStep:
                *id = 225;
                return S_OK;
            case kTopFrameStep:
                *id = 224;
                return S_OK;
            default:
                break;
        }
        // The sheets run in step with the pages, from 227 for kAsReport01 to 234 for kAsReport08;
        // this holds only while the page steps stay consecutive in the enum.
        if (n >= kAsReport01 && n <= kAsReport08) {
            *id = UINT(227 + (n - kAsReport01));
            return S_OK;
        }
        return S_FALSE;
    }
};

class CExchAsReporter final : public CExchReporter<CExchAsReporter, CAsReportController> {
public:
    static constexpr const CLSID& kClsid = CLSID_ExchAsReporter;
    static const RunSpec& Spec() { return kAsRun; }
    // A method of the class's own that no caller uses.
    virtual HRESULT Reserved(LONG) { return E_NOTIMPL; }
};

}  // namespace

const RunSpec& AntiSpamRun() {
    return kAsRun;
}

// The pointer is stored whatever CreateObject returns; as p starts out null, a failure that leaves
// it unset gives the caller null and not an old value.
HRESULT CreateExchAsReporter(IReporter** out) {
    if (!out) return E_POINTER;
    CExchAsReporter* p = nullptr;
    HRESULT hr = CExchAsReporter::CreateObject(&p);
    *out = p;
    return hr;
}

}  // namespace reporters
