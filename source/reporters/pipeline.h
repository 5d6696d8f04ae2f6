// The report page pipeline shared by both runs: a report controller drives a fixed
// order of steps, one step per IReporter::Run; page steps build one HTML fragment
// each from an XML result document and an XSLT sheet of the library's resources;
// the assembly step turns the fragments into the output files (a frame set kept in
// the report folder, or one single page for mail); the mail step mails that page.
// Each run (anti-virus, anti-spam) is described by a RunSpec: its step names and
// order, its sheets, its pages' queries and the files of its two assemblies.
//
// Every value that comes from the statistics reaches the page through the result
// document as text and through the sheets' value-of, so the page shows it escaped;
// characters XML cannot carry are left out of the document.
//
// Failure handling: a page that cannot be built keeps an empty or partial fragment
// and the run goes on; a fragment file that cannot be created or written fails the
// step (the generator then ends the run).
//
// Thread-safety: all of it runs under the generator's lock on the caller of Run.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/xml.h"
#include "reporter.h"
#include "textfile.h"

namespace reporters {

// The protocol codes of OnStep.
inline constexpr int kBeginPass = 0;
inline constexpr int kStepEnded = 1;
inline constexpr int kFinishRun = 2;

// Step numbers both runs share.
inline constexpr int kPreparedStep = 1;
inline constexpr int kIdleStep = 2;
inline constexpr int kLeftFrameStep = 3;
inline constexpr int kSetFrameStep = 4;
inline constexpr int kTopFrameStep = 5;

class CReportStep {
public:
    explicit CReportStep(int number) : m_number(number) {}
    virtual ~CReportStep() = default;
    CReportStep(const CReportStep&) = delete;
    CReportStep& operator=(const CReportStep&) = delete;

    // 1: a further step is current; 0: the run ended; negative: failed.
    virtual HRESULT Run() = 0;
    virtual LONG GetStatus() const { return kReporterRunning; }
    int GetNumber() const { return m_number; }

private:
    int m_number;
};

// The step that is current while no run is in progress: Run fails.
class CIdleStep final : public CReportStep {
public:
    CIdleStep() : CReportStep(kIdleStep) {}
    HRESULT Run() override { return E_FAIL; }
    LONG GetStatus() const override { return kReporterIdle; }
};

// How a query page turns its records into the result document.
enum class QueryFill {
    kAllRows,   // one Fields per record
    kFirstRow,  // the first record only
    kRate,      // each record's count divided by the period length, "%.10f"
    kShares,    // each record's amount with its share of the total, "%.1f"
};

// One value of a record: the field read and the element it becomes.
struct QueryColumn {
    const char16_t* field;
    const char16_t* element;
};

struct QueryPageSpec {
    int number;
    // The query text; the top lists ask the settings for their row limit.
    std::u16string (*query)(CReportBuilderSettings& settings);
    // Composed when the page builds (else when the step is made).
    bool composeAtBuild;
    std::span<const QueryColumn> columns;
    QueryFill fill;
    // A rate page whose period is shorter than a second builds nothing at all
    // (else it renders its empty table).
    bool zeroLengthSkipsTransform;
};

struct AssemblyFile {
    const char16_t* file;
    int step;  // whose fragment it holds
};

struct RunSpec {
    std::span<const char16_t* const> names;  // by step number
    int htmlBuilderStep;
    int mailSenderStep;
    std::span<const std::pair<int, int>> order;  // step that ended -> next step
    // The frame set first (written without a head), then the other files.
    std::span<const AssemblyFile> frameSetFiles;
    std::span<const int> singlePage;
    std::span<const QueryPageSpec> pages;
    UINT subjectId;
    UINT bodyId;
    // The navigation page's result document holds an empty Root (else nothing).
    bool navigationHasRoot;
};

class CReportController {
public:
    CReportController(CReporterCore* reporter, const RunSpec& spec)
        : m_reporter(reporter), m_spec(spec) {}
    virtual ~CReportController() = default;
    CReportController(const CReportController&) = delete;
    CReportController& operator=(const CReportController&) = delete;

    // code 0 begins a pass, 2 finishes the run, anything else reports that `step`
    // ended. 1: a further step is current; 0: the run ended; E_FAIL.
    virtual HRESULT OnStep(CReportStep* step, int code);
    virtual HRESULT BuildHtml();
    virtual HRESULT SendMail();
    // S_OK with the sheet's id; S_FALSE for a step without a sheet.
    virtual HRESULT GetSheetId(const CReportStep* step, UINT* id) = 0;
    virtual HRESULT Reserved() { return 0; }

    CReporterCore* Reporter() const { return m_reporter; }
    const RunSpec& Spec() const { return m_spec; }
    std::u16string StepName(int number) const;

protected:
    std::unique_ptr<CReportStep> MakeStep(int number);

private:
    HRESULT BeginPass();
    HRESULT FinishRun();
    HRESULT AssembleFrameSet();
    HRESULT AssembleSinglePage();
    std::u16string FormatMailText(UINT id, std::initializer_list<const char16_t*> args);

    CReporterCore* m_reporter;
    const RunSpec& m_spec;
};

// Text XML 1.0 can carry: other characters (C0 controls, unpaired surrogates,
// U+FFFE, U+FFFF) are left out.
std::u16string XmlText(std::u16string_view text);
// Appends an element with the value as its text (through XmlText). Raises
// FW::Exception when the document refuses it.
platform::xml::Node AppendElement(const platform::xml::Document& doc,
                                  const platform::xml::Node& parent, const char16_t* name);
void AppendValue(const platform::xml::Document& doc, const platform::xml::Node& parent,
                 const char16_t* name, const std::u16string& value);
// Renders a result document through the module's sheet `sheetId` into HTML.
HRESULT RenderPage(HMODULE module, UINT sheetId, const platform::xml::Document& result,
                   std::u16string* html);

// Common text of the top lists: "SELECT TOP n * FROM (inner)" when the lists are
// limited, else the inner text.
std::u16string LimitRows(CReportBuilderSettings& settings, const std::u16string& inner);

// A page's date parameter: the time as an OLE date without its milliseconds, or null
// when it cannot be converted.
VARIANT OleDate(const FILETIME& ft);

// The tables of the two runs.
const RunSpec& AntiVirusRun();
const RunSpec& AntiSpamRun();

}  // namespace reporters
