// The report page pipeline: steps, page builds, assemblies and mailing (see
// pipeline.h).
#include "pipeline.h"

#include <cstdlib>

#include "common/calendartime.h"
#include "common/fileutils.h"
#include "common/fwexception.h"
#include "common/notify/cdotransport.h"
#include "common/resutil.h"
#include "platform/com.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "reporterevents.h"

namespace reporters {

// Carries a run from its tables to finished HTML and mail, step by step. A page step fills an XML
// document, transforms it with a sheet from the resources and leaves a fragment file named after
// the step. It then calls OnStep, which looks up the successor and makes it current. The builder
// step joins the fragments into a frame set or a single page, and the mail step sends the single
// page. The steps share the period, settings, folders and flags through the reporter, whose
// Publish flag selects the assembly.
VARIANT OleDate(const FILETIME& ft) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    SYSTEMTIME st{};
    DATE d = 0;
    if (FileTimeToSystemTime(&ft, &st) && SystemTimeToVariantTime(&st, &d)) {
        v.vt = VT_DATE;
        v.date = d;
    }
    return v;
}

namespace {

using platform::ComPtr;
using platform::xml::Document;
using platform::xml::Node;

constexpr char16_t kSinglePageTable[] = u"<table cellpadding ='0' class='even' cellspacing ='0'>";
constexpr char16_t kIndexFile[] = u"index.htm";

// Success codes such as S_FALSE pass; a failure becomes an exception that the Build methods catch.
void Check(HRESULT hr) {
    if (FAILED(hr)) throw FW::Exception(hr);
}

std::u16string DateTimeText(const FILETIME& ft) {
    std::u16string text;
    CSystemTime::FileTimeToSystemTimeValue(ft).FormatDateTime(&text, 1);
    return text;
}

// The value of a record's field as text. A null value is an empty text, so that
// the row is still shown; a value that cannot become text ends the reading.
std::u16string FieldText(_Recordset* records, const char16_t* name) {
    ComPtr<Fields> fields;
    Check(records->get_Fields(fields.put()));
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_BSTR;
    index.bstrVal = SysAllocString(name);
    if (!index.bstrVal) throw FW::Exception(E_OUTOFMEMORY);
    ComPtr<Field> field;
    HRESULT hr = fields->get_Item(index, field.put());
    // The variant owns the string, so it is cleared before the check; a throw from Check would
    // otherwise leak it.
    VariantClear(&index);
    Check(hr);
    VARIANT value;
    VariantInit(&value);
    Check(field->get_Value(&value));
    std::u16string text;
    if (value.vt == VT_BSTR) {
        if (value.bstrVal) text.assign(value.bstrVal, SysStringLen(value.bstrVal));
    } else if (value.vt != VT_NULL && value.vt != VT_EMPTY) {
        VARIANT converted;
        VariantInit(&converted);
        hr = VariantChangeType(&converted, &value, 0, VT_BSTR);
        if (SUCCEEDED(hr) && converted.bstrVal)
            text.assign(converted.bstrVal, SysStringLen(converted.bstrVal));
        VariantClear(&converted);
    }
    // Both variants are released before the last check. At this point hr is still the success of
    // get_Item unless the conversion replaced it.
    VariantClear(&value);
    Check(hr);
    return text;
}

// A decimal text read the way the wide-string to 64-bit conversion reads it:
// leading blanks, a sign, digits up to the first other character; 0 for none.
long long Int64Of(const std::u16string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    unsigned long long v = 0;
    constexpr unsigned long long kLimit = 9223372036854775807ull;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        v = v * 10 + unsigned(text[i] - u'0');
        if (v > kLimit) return negative ? (-9223372036854775807LL - 1) : 9223372036854775807LL;
    }
    // A text such as "12.7" gives 12, and a lone "-" gives 0.
    return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

bool AtEnd(_Recordset* records) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    Check(records->get_EOF(&eof));
    return eof != VARIANT_FALSE;
}

// The text of an RT_HTML resource after its byte-order mark.
HRESULT LoadHtmlResource(HMODULE module, UINT id, std::u16string* text) {
    CWideBuffer buffer;
    DWORD chars = 0;
    HRESULT hr = LoadResourceTextW(module, RT_HTML, MAKEINTRESOURCEW(id), &buffer, &chars, 0);
    if (FAILED(hr)) return hr;
    const WCHAR* p = buffer.Data();
    // The resource text is written after other output in the assemblies, where a byte-order mark
    // would end up in the middle of the page.
    if (chars > 0 && p[0] == u'\xFEFF') {
        ++p;
        --chars;
    }
    text->assign(p, chars);
    return S_OK;
}

// ---- steps ------------------------------------------------------------------------

class CPreparedStep final : public CReportStep {
public:
    // Does no work of its own: ending at once makes OnStep start the first real step of the order.
    explicit CPreparedStep(CReportController* c) : CReportStep(kPreparedStep), m_controller(c) {}
    HRESULT Run() override { return m_controller->OnStep(this, kStepEnded); }

private:
    CReportController* m_controller;
};

// The frame common to the pages: Run opens the fragment, lets Build fill it, closes it and reports
// the end. A derived class supplies just Build, which writes through TransformAndAppend.
class CPageStep : public CReportStep {
public:
    CPageStep(CReportController* c, int number)
        : CReportStep(number), m_controller(c), m_name(c ? c->StepName(number) : u"") {}

    HRESULT Run() override {
        // Kept in a local, with OnStep as the last call, so that no member of this step is needed
        // once OnStep has made the next one current.
        CReportController* controller = m_controller;
        if (!controller) return E_FAIL;
        const std::u16string path = controller->Reporter()->FragmentFolder() + m_name;
        if (FAILED(m_fragment.Create(path.c_str()))) return E_FAIL;
        // The result of Build does not stop the run. A page that fails before writing leaves an
        // empty fragment, and the report goes on with the remaining pages.
        Build();
        // A fragment that could not be written whole fails the step rather than
        // going into the report cut short.
        HRESULT hr = m_fragment.Close();
        if (FAILED(hr)) return hr;
        return controller->OnStep(this, kStepEnded);
    }
    virtual HRESULT Build() = 0;

protected:
    CReporterCore* Reporter() const { return m_controller->Reporter(); }

    // Loads this page's sheet; S_FALSE when the sheet text is not a document.
    HRESULT LoadSheet(Document* sheet) {
        UINT id = 0;
        if (m_controller->GetSheetId(this, &id) != S_OK) return E_FAIL;
        std::u16string text;
        HRESULT hr = LoadHtmlResource(Reporter()->Module(), id, &text);
        if (FAILED(hr)) return hr;
        return sheet->loadXML(text);
    }
    // Writes after a successful transform, so a failing sheet adds nothing to the fragment.
    HRESULT TransformAndAppend(const Document& result, const Document& sheet) {
        std::u16string html;
        HRESULT hr = result.transformNode(sheet.node(), &html);
        if (FAILED(hr)) return hr;
        m_fragment.Write(html);
        return S_OK;
    }

    CReportController* m_controller;
    std::u16string m_name;
    CTextFile m_fragment;
};

class CNavigationStep final : public CPageStep {
public:
    using CPageStep::CPageStep;
    HRESULT Build() override {
        Document result, sheet;
        // Depending on the run, the navigation sheet is applied to a bare Root element or to an
        // empty document; the page itself comes from the sheet.
        if (m_controller->Spec().navigationHasRoot) {
            try {
                AppendElement(result, result.node(), u"Root");
            } catch (const FW::Exception& e) {
                return e.hr();
            }
        }
        HRESULT hr = LoadSheet(&sheet);
        if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
        return TransformAndAppend(result, sheet);
    }
};

class CFrameSetStep final : public CPageStep {
public:
    using CPageStep::CPageStep;
    HRESULT Build() override {
        Document result, sheet;
        try {
            Node root = AppendElement(result, result.node(), u"Root");
            AppendValue(result, root, u"Title", kProductTitle);
        } catch (const FW::Exception& e) {
            return e.hr();
        }
        HRESULT hr = LoadSheet(&sheet);
        if (hr != S_OK) {
            sheet.parseError();
            return FAILED(hr) ? hr : S_FALSE;
        }
        return TransformAndAppend(result, sheet);
    }
};

class CHeaderStep final : public CPageStep {
public:
    using CPageStep::CPageStep;
    HRESULT Build() override {
        Document result, sheet;
        try {
            SYSTEMTIME now{};
            GetLocalTime(&now);
            FILETIME at{};
            // This conversion applies no time zone, so the value keeps the local clock time.
            SystemTimeToFileTime(&now, &at);
            Node root = AppendElement(result, result.node(), u"Root");
            AppendValue(result, root, u"Title", kProductTitle);
            AppendValue(result, root, u"From", DateTimeText(Reporter()->PeriodStart()));
            AppendValue(result, root, u"To", DateTimeText(Reporter()->PeriodEnd()));
            AppendValue(result, root, u"ServerName", ReportServerName());
            AppendValue(result, root, u"At", DateTimeText(at));
            AppendValue(result, root, u"ProductVer", kProductVersion);
        } catch (const FW::Exception& e) {
            return e.hr();
        }
        HRESULT hr = LoadSheet(&sheet);
        if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
        return TransformAndAppend(result, sheet);
    }
};

// Shows the result of one query, with the differences between pages held in the spec: query,
// columns and kind of fill.
class CQueryPageStep final : public CPageStep {
public:
    CQueryPageStep(CReportController* c, const QueryPageSpec& spec)
        : CPageStep(c, spec.number), m_spec(spec) {
        // A query composed here keeps the row limit in force when the step was made. With
        // composeAtBuild the settings are read at Build, and m_query stays empty.
        if (!spec.composeAtBuild) m_query = spec.query(c->Reporter()->Settings());
    }

    HRESULT Build() override {
        // Leaves before anything is written, so a rate page for a period of no length becomes an
        // empty fragment instead of a division by zero.
        if (m_spec.zeroLengthSkipsTransform && Reporter()->PeriodSeconds() == 0) return E_FAIL;
        Document result, sheet;
        HRESULT hr = LoadSheet(&sheet);
        if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
        const std::u16string query =
            m_spec.composeAtBuild ? m_spec.query(Reporter()->Settings()) : m_query;
        try {
            ComPtr<_Recordset> records = Execute(query);
            FillDocument(records.get(), result);
        } catch (const FW::Exception&) {
            // The rows read before the failure are still shown.
        } catch (const std::bad_alloc&) {
        }
        // Reached without rows as well. If Execute failed, there is not even a Root, and the sheet
        // is applied to an empty document.
        return TransformAndAppend(result, sheet);
    }

    HRESULT FillDocument(_Recordset* records, const Document& doc) {
        Node root = AppendElement(doc, doc.node(), u"Root");
        // ADO reports an error here for an empty recordset, which ends the fill through the
        // exception caught in Build. Root is added first so that the sheet still finds it.
        Check(records->MoveFirst());
        switch (m_spec.fill) {
            case QueryFill::kAllRows:
                while (!AtEnd(records)) {
                    AppendRow(records, doc, root);
                    Check(records->MoveNext());
                }
                break;
            case QueryFill::kFirstRow:
                if (!AtEnd(records)) AppendRow(records, doc, root);
                break;
            // Records per second over the period: 7200 records in 3600 seconds give 2.0000000000.
            // Ten decimals keep small rates visible, as one record in a day is 0.0000115741.
            case QueryFill::kRate: {
                const LONGLONG seconds = Reporter()->PeriodSeconds();
                while (!AtEnd(records)) {
                    if (seconds == 0) return E_FAIL;
                    const long long count = Int64Of(FieldText(records, m_spec.columns[0].field));
                    Node fields = AppendElement(doc, root, u"Fields");
                    AppendValue(doc, fields, m_spec.columns[0].element,
                                platform::FormatW(u"%.10f", double(count) / double(seconds)));
                    Check(records->MoveNext());
                }
                break;
            }
            // Needs two walks, since a share depends on the total of the whole list. Amounts of 30
            // and 10 add up to 40 and show 75.0 and 25.0. Rounding to one decimal means the shares
            // need not add up to 100: three equal amounts show 33.3 each.
            case QueryFill::kShares: {
                // The amount is the second column; its share is added after it.
                long long total = 0;
                while (!AtEnd(records)) {
                    total += Int64Of(FieldText(records, m_spec.columns[1].field));
                    Check(records->MoveNext());
                }
                Check(records->MoveFirst());
                while (!AtEnd(records)) {
                    Node fields = AppendRow(records, doc, root);
                    const long long amount = Int64Of(FieldText(records, m_spec.columns[1].field));
                    // A total of 0 would make the division meaningless, so the rows show 0.0
                    // instead.
                    AppendValue(doc, fields, u"Percent",
                                total == 0 ? std::u16string(u"0.0")
                                           : platform::FormatW(
                                                 u"%.1f", double(amount) / double(total) * 100.0));
                    Check(records->MoveNext());
                }
                break;
            }
        }
        return S_OK;
    }

private:
    Node AppendRow(_Recordset* records, const Document& doc, const Node& root) {
        // Every value is read before the row is added, so a failing one adds nothing.
        std::vector<std::u16string> values;
        for (const auto& c : m_spec.columns) values.push_back(FieldText(records, c.field));
        Node fields = AppendElement(doc, root, u"Fields");
        for (std::size_t i = 0; i < values.size(); ++i)
            AppendValue(doc, fields, m_spec.columns[i].element, values[i]);
        return fields;
    }

    ComPtr<_Recordset> Execute(const std::u16string& query) {
        CLSID clsid{};
        Check(CLSIDFromProgID(u"ADODB.Command", &clsid));
        ComPtr<_Command> command;
        Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Command,
                               command.put_void()));
        ComPtr<Parameters> parameters;
        Check(command->get_Parameters(parameters.put()));
        // ADO matches parameters by position unless told to use their names, and nothing here does
        // so. This order must therefore follow the query text, where the anti-virus queries name
        // prmDateTo before prmDateFrom.
        const std::pair<const char16_t*, FILETIME> bounds[] = {
            {u"prmDateTo", Reporter()->PeriodEnd()}, {u"prmDateFrom", Reporter()->PeriodStart()}};
        for (const auto& [name, time] : bounds) {
            const platform::Bstr n = platform::Bstr::Copy(name);
            if (!n.get()) throw FW::Exception(E_OUTOFMEMORY);
            ComPtr<_Parameter> p;
            // A time that OleDate cannot convert is passed as null; comparing with null is not
            // true for any row, so the page stays without matching records.
            Check(
                command->CreateParameter(n.get(), adDate, adParamInput, 0, OleDate(time), p.put()));
            Check(parameters->Append(p.get()));
        }
        const platform::Bstr text = platform::Bstr::Copy(query);
        if (!text.get()) throw FW::Exception(E_OUTOFMEMORY);
        Check(command->put_CommandText(text.get()));
        Check(command->putref_ActiveConnection(Reporter()->Connection()));
        ComPtr<_Recordset> records;
        Check(command->Execute(nullptr, nullptr, adCmdText, records.put()));
        // A success without a recordset is treated as a failure, because FillDocument uses the
        // pointer untested.
        if (!records) throw FW::Exception(E_POINTER);
        return records;
    }

    // Refers to the entry in the run's page table, which must outlive the step.
    const QueryPageSpec& m_spec;
    std::u16string m_query;
};

class CHtmlBuilderStep final : public CReportStep {
public:
    CHtmlBuilderStep(CReportController* c, int number) : CReportStep(number), m_controller(c) {}
    HRESULT Run() override {
        CReportController* controller = m_controller;
        HRESULT rc = controller->BuildHtml();
        // A failed assembly is reported but does not break the chain: the step still ends normally
        // and the mail step follows.
        if (rc < 0) Report(ev::kStepFailed, {controller->StepName(GetNumber()), rc});
        return controller->OnStep(this, kStepEnded);
    }

private:
    CReportController* m_controller;
};

class CMailStep final : public CReportStep {
public:
    CMailStep(CReportController* c, int number) : CReportStep(number), m_controller(c) {}
    HRESULT Run() override {
        CReportController* controller = m_controller;
        // The result is dropped, so a mail that cannot be sent does not fail the run.
        controller->SendMail();
        return controller->OnStep(this, kStepEnded);
    }

private:
    CReportController* m_controller;
};

}  // namespace

// Wraps the query instead of editing it: with a limit of 10 the text becomes SELECT TOP 10 * FROM
// (inner). Which rows survive depends on the order inside, so a limited query should sort the
// wanted rows first.
std::u16string LimitRows(CReportBuilderSettings& settings, const std::u16string& inner) {
    if (!settings.GetMaxLinesEnabled()) return inner;
    return u"SELECT TOP " + platform::FormatW(u"%d", int(settings.GetMaxLines())) + u" * FROM (" +
           inner + u")";
}

// Removes what XML 1.0 does not allow as a character, so that one odd value cannot spoil the
// document. "a", U+0001, "b" becomes "ab". Markup characters stay as they are, since the text is
// set as a node's text and not parsed.
std::u16string XmlText(std::u16string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char16_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A full surrogate pair is copied in one go, and the extra step of i keeps its low
            // half from being judged alone below. A high half without a partner is dropped.
            if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
                out += c;
                out += in[++i];
            }
            continue;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) continue;
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') continue;
        if (c == 0xFFFE || c == 0xFFFF) continue;
        out += c;
    }
    return out;
}

Node AppendElement(const Document& doc, const Node& parent, const char16_t* name) {
    Node e = doc.createElement(name);
    Node added;
    Check(parent.appendChild(e, &added));
    return added;
}

void AppendValue(const Document& doc, const Node& parent, const char16_t* name,
                 const std::u16string& value) {
    Node e = AppendElement(doc, parent, name);
    // An empty value still leaves its element in place, so a row has the same elements whatever
    // its values are.
    if (!value.empty()) Check(e.put_text(XmlText(value)));
}

HRESULT RenderPage(HMODULE module, UINT sheetId, const Document& result, std::u16string* html) {
    std::u16string text;
    HRESULT hr = LoadHtmlResource(module, sheetId, &text);
    if (FAILED(hr)) return hr;
    Document sheet;
    hr = sheet.loadXML(text);
    // A sheet that does not parse can come back as S_FALSE, which a caller testing with FAILED
    // would miss; it is turned into E_FAIL.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    return result.transformNode(sheet.node(), html);
}

// ---- controller -------------------------------------------------------------------

std::u16string CReportController::StepName(int number) const {
    if (number < 0 || std::size_t(number) >= m_spec.names.size()) return {};
    return m_spec.names[std::size_t(number)];
}

// The shared step numbers are tried first, then the builder, mail and page numbers that the run's
// spec assigns. A number known to neither gives null.
std::unique_ptr<CReportStep> CReportController::MakeStep(int number) {
    switch (number) {
        case kPreparedStep:
            return std::make_unique<CPreparedStep>(this);
        case kIdleStep:
            return std::make_unique<CIdleStep>();
        case kLeftFrameStep:
            return std::make_unique<CNavigationStep>(this, number);
        case kSetFrameStep:
            return std::make_unique<CFrameSetStep>(this, number);
        case kTopFrameStep:
            return std::make_unique<CHeaderStep>(this, number);
        default:
            break;
    }
    if (number == m_spec.htmlBuilderStep) return std::make_unique<CHtmlBuilderStep>(this, number);
    if (number == m_spec.mailSenderStep) return std::make_unique<CMailStep>(this, number);
    for (const auto& page : m_spec.pages)
        if (page.number == number) return std::make_unique<CQueryPageStep>(this, page);
    return nullptr;
}

// Starts one pass from the prepared step. Here and in OnStep, 1 means that a working step has been
// made current, and 0 that the run goes no further.
HRESULT CReportController::BeginPass() {
    m_reporter->PrepareOutput();
    if (FAILED(m_reporter->PrepareFragments())) return E_FAIL;
    m_reporter->MakeCurrent(MakeStep(kPreparedStep));
    return 1;
}

HRESULT CReportController::FinishRun() {
    m_reporter->AbandonPassFolders();
    // A run that both publishes and mails takes two passes: the first writes the frame set, the
    // second the single page for the mail. Publish must be cleared before the new pass, because
    // the assembly, the mail step and this test all read it; left set, the passes would repeat
    // without end.
    if (m_reporter->Publish() && m_reporter->SendByEmail()) {
        m_reporter->ClearPublish();
        return BeginPass();
    }
    m_reporter->MakeCurrent(m_reporter->NewIdleStep());
    return 0;
}

HRESULT CReportController::OnStep(CReportStep* step, int code) {
    // The two codes are handled before the step is looked at, so they work with a null step too.
    if (code == kBeginPass) return BeginPass();
    if (code == kFinishRun) return FinishRun();
    if (!step) {
        m_reporter->MakeCurrent(m_reporter->NewIdleStep());
        return E_FAIL;
    }
    const int number = step->GetNumber();
    if (number == m_spec.mailSenderStep) return FinishRun();
    // The first pair with this number wins. A step without a pair returns 0 and leaves the current
    // step unchanged.
    for (const auto& [ended, next] : m_spec.order) {
        if (ended != number) continue;
        if (FAILED(m_reporter->MakeCurrent(MakeStep(next)))) return E_FAIL;
        return 1;
    }
    return 0;
}

// Makes at most one assembly per pass, with the frame set taking precedence. When neither output
// is wanted, the result stays E_FAIL. The fragments are dropped in either case, so they cannot be
// used again after this call.
HRESULT CReportController::BuildHtml() {
    HRESULT result = E_FAIL;
    if (m_reporter->Publish()) result = AssembleFrameSet();
    if (m_reporter->SendByEmail() && !m_reporter->Publish()) result = AssembleSinglePage();
    m_reporter->DropFragmentFolder();
    // Only what this pass wrote goes; the folder only when this pass made it.
    if (FAILED(result)) m_reporter->RemovePassOutput();
    return result;
}

namespace {

std::u16string Head(HMODULE module, UINT id) {
    std::u16string text;
    if (FAILED(LoadHtmlResource(module, id, &text)) || text.empty()) return u"<html><body>";
    // The title element is left open here, so the head resource has to begin by closing it.
    return std::u16string(u"<html><head><title>") + kProductTitle + text;
}

}  // namespace

HRESULT CReportController::AssembleFrameSet() {
    const HMODULE module = m_reporter->Module();
    const std::u16string head = Head(module, kHeadFrameSetId);
    std::u16string tail;
    const HRESULT tailResult = LoadHtmlResource(module, kTailId, &tail);
    const std::u16string& folder = m_reporter->OutputFolder();
    const std::u16string& fragments = m_reporter->FragmentFolder();
    bool first = true;
    for (const auto& file : m_spec.frameSetFiles) {
        const std::u16string path = folder + file.file;
        const std::u16string fragment = fragments + StepName(file.step);
        CTextFile out;
        HRESULT hr = out.Create(path.c_str());
        if (FAILED(hr)) return hr;
        // Noted as soon as the file exists, so that a failure further on can still remove it with
        // the rest of the pass.
        m_reporter->NoteOutputFile(path);
        out.SetEncoding(kEncodingUtf8);
        out.WriteMarker(1);
        // The first file gets no common head: it is the frame-set page, whose fragment stands on
        // its own. The run's file table must therefore keep that page first.
        if (!first) out.Write(head);
        first = false;
        out.AppendFile(fragment.c_str());
        out.Write(tail);
        hr = out.Close();
        if (FAILED(hr)) return hr;
        DeleteFileW(fragment.c_str());
    }
    // A missing tail does not interrupt the writing, but it fails the assembly at the end, and
    // BuildHtml then removes the files.
    return FAILED(tailResult) ? tailResult : S_OK;
}

// Puts each fragment into a table row of one file, in the order of the spec. The file has the name
// that SendMail attaches.
HRESULT CReportController::AssembleSinglePage() {
    const HMODULE module = m_reporter->Module();
    const std::u16string path = m_reporter->OutputFolder() + kIndexFile;
    CTextFile out;
    HRESULT hr = out.Create(path.c_str());
    if (FAILED(hr)) return hr;
    m_reporter->NoteOutputFile(path);
    out.SetEncoding(kEncodingUtf8);
    out.WriteMarker(1);
    out.Write(Head(module, kHeadSinglePageId));
    out.Write(kSinglePageTable);
    for (int step : m_spec.singlePage) {
        const std::u16string fragment = m_reporter->FragmentFolder() + StepName(step);
        out.Write(u"<tr><td>");
        out.AppendFile(fragment.c_str());
        out.Write(u"</td></tr>");
        DeleteFileW(fragment.c_str());
    }
    out.Write(u"</table>");
    std::u16string tail;
    // Unlike in the frame set, a missing tail is tolerated here and the page just ends after the
    // table.
    if (SUCCEEDED(LoadHtmlResource(module, kTailId, &tail))) out.Write(tail);
    return out.Close();
}

std::u16string CReportController::FormatMailText(UINT id,
                                                 std::initializer_list<const char16_t*> args) {
    platform::Bstr format;
    if (LoadLangString(m_reporter->Module(), id, LANG_USER_DEFAULT_ID, format.put()) != 0 ||
        format.view().empty())
        return {};
    // The format receives three arguments whatever the caller passes. The subject gives two, so
    // the third is an empty text; a fourth would be ignored.
    const char16_t* a[3] = {u"", u"", u""};
    std::size_t i = 0;
    for (const char16_t* s : args)
        if (i < 3) a[i++] = s ? s : u"";
    std::u16string text;
    try {
        text = platform::FormatW(format.get(), a[0], a[1], a[2]);
    } catch (...) {
        text.clear();
    }
    return text;
}

HRESULT CReportController::SendMail() {
    // During the publishing pass of a combined run nothing is sent yet; the mail waits for the
    // second pass, which has the single page.
    if (!m_reporter->SendByEmail() || m_reporter->Publish()) return 0;
    if (!m_reporter->To()) return E_FAIL;
    notify::CDOTransport transport;
    const std::u16string server = ReportServerName();
    const std::u16string from = m_reporter->Settings().GetNotificationAddr();
    const std::u16string subject =
        FormatMailText(m_spec.subjectId, {kProductTitle, server.c_str()});
    const platform::Bstr bFrom = platform::Bstr::Copy(from);
    const platform::Bstr bSubject = platform::Bstr::Copy(subject);
    if (m_reporter->CC()) transport.SetCC(m_reporter->CC());
    transport.Init();
    const std::u16string start = DateTimeText(m_reporter->PeriodStart());
    const std::u16string end = DateTimeText(m_reporter->PeriodEnd());
    const std::u16string body =
        FormatMailText(m_spec.bodyId, {kProductTitle, start.c_str(), end.c_str()});
    const platform::Bstr bBody = platform::Bstr::Copy(body);
    // The transport reads its attachments by host path.
    const std::u16string attachment =
        platform::ToUtf16(platform::ToHostPath(m_reporter->OutputFolder() + kIndexFile));
    transport.AddAttachment(attachment.c_str());
    // If one of these strings could not be made, no message goes out, but the mail folder is still
    // dropped below.
    if (bFrom.get() && bSubject.get() && bBody.get()) {
        NotifyMessage message(1, bFrom.get(), m_reporter->To(), bSubject.get(), bBody.get());
        if (message.ok()) transport.Send(std::move(message));
    }
    m_reporter->DropMailFolder();
    return 0;
}

}  // namespace reporters
