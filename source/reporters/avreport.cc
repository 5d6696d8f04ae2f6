// The anti-virus report: its run (step order, sheets, assemblies, mail texts) and
// its pages over the table scanstat.
#include "generator.h"

namespace reporters {
namespace {

// Describes the anti-virus report as tables and hands them to the shared controller as one
// RunSpec. The step number ties the tables together: it indexes the names, keys the order and
// picks a page's query and sheet. A run goes from the prepared step through the frames and query
// pages to the HTML builder and the mail step. The controller class here adds just the choice of
// sheet.
enum AvStep {
    kAvReport5 = 10,
    kAvReport6,
    kAvReport7,
    kAvReport8,
    kAvReport9,
    kAvReport10,
    kAvReport11,
    kAvHtmlBuilder,
    kAvMailSender,
};

// Position is the step number: index 10 is AvReport5, the value of kAvReport5. The names also
// become fragment file names, so they must stay distinct.
constexpr const char16_t* kAvNames[] = {
    u"AvCreated",  u"AvPrepared", u"AvIdle",        u"AvLeftFrame", u"AvSetFrame",
    u"AvTopFrame", u"AvReport1",  u"AvReport2",     u"AvReport3",   u"AvReport4",
    u"AvReport5",  u"AvReport6",  u"AvReport7",     u"AvReport8",   u"AvReport9",
    u"AvReport10", u"AvReport11", u"AvHTMLBuilder", u"AvMailSender"};

// Each pair is an ended step and its successor. The mail step has no pair because OnStep finishes
// the run there.
constexpr std::pair<int, int> kAvOrder[] = {
    {kPreparedStep, kSetFrameStep},  {kSetFrameStep, kTopFrameStep},
    {kTopFrameStep, kLeftFrameStep}, {kLeftFrameStep, kAvReport5},
    {kAvReport5, kAvReport6},        {kAvReport6, kAvReport7},
    {kAvReport7, kAvReport8},        {kAvReport8, kAvReport9},
    {kAvReport9, kAvReport10},       {kAvReport10, kAvReport11},
    {kAvReport11, kAvHtmlBuilder},   {kAvHtmlBuilder, kAvMailSender}};

// The general results are built last but shown first.
constexpr AssemblyFile kAvFrameSet[] = {
    {u"index.htm", kSetFrameStep},     {u"excavrleft.htm", kLeftFrameStep},
    {u"excavrtop.htm", kTopFrameStep}, {u"excavr011.htm", kAvReport11},
    {u"excavr005.htm", kAvReport5},    {u"excavr006.htm", kAvReport6},
    {u"excavr007.htm", kAvReport7},    {u"excavr008.htm", kAvReport8},
    {u"excavr009.htm", kAvReport9},    {u"excavr010.htm", kAvReport10}};

constexpr int kAvSinglePage[] = {kTopFrameStep, kLeftFrameStep, kAvReport11, kAvReport5, kAvReport6,
                                 kAvReport7,    kAvReport8,     kAvReport9,  kAvReport10};

// Ignores the row limit, so a long list of verdicts is shown whole, smallest count first.
std::u16string VerdictsQuery(CReportBuilderSettings&) {
    return u" SELECT DISTINCTROW scanstat.verdict, Count(scanstat.verdict) AS VerdictCount FROM "
           u"scanstat WHERE (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY "
           u"scanstat.verdict ORDER BY Count(scanstat.verdict)";
}

// The descending order inside is what makes the TOP added by LimitRows keep the most frequent
// names.
std::u16string VirusesQuery(CReportBuilderSettings& settings) {
    return LimitRows(settings,
                     u" SELECT DISTINCTROW scanstat.virusname, Count(scanstat.id) AS VirusCount  "
                     u"FROM scanstat WHERE (((scanstat.verdict)=2 Or (scanstat.verdict)=3)) And "
                     u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY "
                     u"scanstat.virusname ORDER BY Count(scanstat.id) DESC");
}

std::u16string AvSendersQuery(CReportBuilderSettings& settings) {
    return LimitRows(settings,
                     u" SELECT DISTINCTROW scanstat.senderaddr, Count(scanstat.id) AS VirusCount "
                     u"FROM scanstat WHERE (((scanstat.verdict)=2 Or (scanstat.verdict)=3)) And "
                     u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY "
                     u"scanstat.senderaddr ORDER BY Count(scanstat.id) DESC");
}

// An aggregate without GROUP BY gives one row even for an empty period, with a count of 0. Two
// pages share it, one for the total and one for the rate.
std::u16string ProcessedQuery(CReportBuilderSettings&) {
    return u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
           u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])";
}

// Groups by the exact timestamp, so the row is the largest number of records sharing one
// timestamp. An empty period has no groups and gives no row.
std::u16string AvPeakQuery(CReportBuilderSettings&) {
    return u" SELECT Top 1 Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE "
           u"(timestamper<=[prmDateTo] And timestamper>=[prmDateFrom]) GROUP BY timestamper "
           u"ORDER BY count(scanstat.id) DESC ";
}

// The brackets around Or matter: And binds tighter, and without them verdict 3 would be counted
// outside the period too.
std::u16string InfectedQuery(CReportBuilderSettings&) {
    return u" SELECT Count(scanstat.id) AS ProcessedFiles FROM scanstat WHERE (verdict =3 Or "
           u"verdict =2) And (timestamper<=[prmDateTo] And timestamper>=[prmDateFrom])";
}

constexpr QueryColumn kVerdictColumns[] = {{u"verdict", u"Verdict"},
                                           {u"VerdictCount", u"VerdictCount"}};
constexpr QueryColumn kVirusColumns[] = {{u"virusname", u"Virusname"},
                                         {u"VirusCount", u"Viruscount"}};
constexpr QueryColumn kSenderColumns[] = {{u"senderaddr", u"Senderaddr"},
                                          {u"VirusCount", u"Viruscount"}};
// The rate fill reads column 0, so the count has to stand first.
constexpr QueryColumn kCountColumn[] = {{u"ProcessedFiles", u"Countmessages"}};

const QueryPageSpec kAvPages[] = {
    {kAvReport5, &VirusesQuery, true, kVirusColumns, QueryFill::kAllRows, false},
    {kAvReport6, &AvSendersQuery, true, kSenderColumns, QueryFill::kAllRows, false},
    {kAvReport7, &ProcessedQuery, true, kCountColumn, QueryFill::kAllRows, false},
    {kAvReport8, &ProcessedQuery, true, kCountColumn, QueryFill::kRate, true},
    {kAvReport9, &AvPeakQuery, true, kCountColumn, QueryFill::kFirstRow, false},
    {kAvReport10, &InfectedQuery, true, kCountColumn, QueryFill::kRate, true},
    {kAvReport11, &VerdictsQuery, true, kVerdictColumns, QueryFill::kAllRows, false},
};

const RunSpec kAvRun = {kAvNames,      kAvHtmlBuilder, kAvMailSender, kAvOrder, kAvFrameSet,
                        kAvSinglePage, kAvPages,       103,           101,      false};

class CAvReportController final : public CReportController {
public:
    explicit CAvReportController(CReporterCore* reporter) : CReportController(reporter, kAvRun) {}

    HRESULT GetSheetId(const CReportStep* step, UINT* id) override {
        if (!step || !id) return E_INVALIDARG;
        const int n = step->GetNumber();
        switch (n) {
            // Asked anew whenever the page is built, because FinishRun can clear Publish between
            // two passes of one run.
            case kLeftFrameStep:
                *id = Reporter()->Publish() ? 206 : 220;
                return S_OK;
            case kSetFrameStep:
                *id = 204;
                return S_OK;
            case kTopFrameStep:
                *id = 205;
                return S_OK;
            case kAvReport11:
                *id = 222;
                return S_OK;
            default:
                break;
        }
        // Sheets 211 to 216 follow the step numbers: kAvReport8 is 13, so 211 + 3 gives 214.
        // kAvReport11 lies outside the row and has its own case.
        if (n >= kAvReport5 && n <= kAvReport10) {
            *id = UINT(211 + (n - kAvReport5));
            return S_OK;
        }
        // No sheet belongs to this step; LoadSheet turns this answer into E_FAIL.
        return S_FALSE;
    }
};

// The base reads kClsid and Spec() through its Impl parameter, so both must stay public and
// static.
class CExchAvReporter final : public CExchReporter<CExchAvReporter, CAvReportController> {
public:
    static constexpr const CLSID& kClsid = CLSID_ExchAvReporter;
    static const RunSpec& Spec() { return kAvRun; }
};

}  // namespace

const RunSpec& AntiVirusRun() {
    return kAvRun;
}

HRESULT CreateExchAvReporter(IReporter** out) {
    if (!out) return E_POINTER;
    CExchAvReporter* p = nullptr;
    HRESULT hr = CExchAvReporter::CreateObject(&p);
    *out = p;
    return hr;
}

}  // namespace reporters
