// The report generators' shared object: what CExchAvReporter and CExchAsReporter
// hold and do alike (their two interfaces, the start settings, the report period,
// the output and fragment folders, the cached report-builder settings and the
// statistics connection). Only the run differs: each generator makes its own
// report controller (pipeline.h).
//
// Folders: a published report goes into a folder "<PublishDir>\<Name> dd.MM.yyyy
// HH-mm-ss\" that the run creates itself and never takes over when it exists; a
// mailed report into a fresh temporary folder. Cleaning up after a failure removes
// the files the run wrote and the folders it made, nothing else.
//
// Thread-safety: every method except GetClsid holds the object's (recursive) lock
// for its whole duration, so Run blocks GetStatus and Cancel until its step ends.
// The controller and the steps run under that lock, on the caller of Run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "reports/reporter.h"
#include "tvgstat/adofacade.h"

namespace reporters {

// The product title of the page heads, headers and mail texts, and the product
// version the header page shows.
inline constexpr char16_t kProductTitle[] =
    u"Quorvanta Mailward для Microsoft Exchange Server 2003";
inline constexpr char16_t kProductVersion[] = u"5.5.1388.0";

// Page parts stored beside the sheets (neutral language).
inline constexpr UINT kHeadFrameSetId = 217;
inline constexpr UINT kTailId = 218;
inline constexpr UINT kHeadSinglePageId = 219;

class CReportController;
class CReportStep;

// The "ReportBuilder" and "Notifier" values a run needs, read from the
// configuration manager on first use and kept until invalidated. Values that
// cannot be read keep what they held (first the built-in 1000, true, "ZTR").
class CReportBuilderSettings {
public:
    virtual ~CReportBuilderSettings() = default;
    virtual HRESULT Load();

    // E_INVALIDARG for null, E_NOINTERFACE when it is no configuration manager.
    HRESULT SetConfig(IUnknown* cfgMgr);
    void Invalidate() { m_loaded = false; }
    bool IsBound() const { return m_bound; }

    LONG GetMaxLines();
    bool GetMaxLinesEnabled();
    std::u16string GetNotificationAddr();

private:
    bool m_loaded = false;
    platform::ComPtr<ICfgMgr> m_cfg;
    bool m_bound = false;
    LONG m_maxLines = 1000;
    bool m_maxLinesEnabled = true;
    std::u16string m_notificationAddr = u"ZTR";
};

class CReporterCore {
public:
    CReporterCore();
    virtual ~CReporterCore();
    CReporterCore(const CReporterCore&) = delete;
    CReporterCore& operator=(const CReporterCore&) = delete;

    // The interface bodies.
    HRESULT InitImpl(IUnknown* connection);
    HRESULT StartImpl(const ReportStartSettings& settings);
    HRESULT RunImpl();
    HRESULT CancelImpl();
    HRESULT GetStatusImpl(LONG* status);
    HRESULT SetConfigImpl(IUnknown* cfgMgr);
    HRESULT ReloadSettingsImpl();

    // What the controller and the steps use (all under the lock of Run).
    HRESULT PrepareOutput();
    HRESULT PrepareFragments();
    // E_FAIL for a missing step. The step it replaces is kept until the running
    // step has returned, so a step may replace itself.
    HRESULT MakeCurrent(std::unique_ptr<CReportStep> step);
    std::unique_ptr<CReportStep> NewIdleStep();
    // Ends a pass that will not be assembled: its fragments and, when it made the
    // output folder and wrote nothing into it, that folder go.
    void AbandonPassFolders();

    bool Publish() const { return m_publish != 0; }
    void ClearPublish() { m_publish = 0; }
    bool SendByEmail() const { return m_sendByEmail != 0; }
    BSTR To() const { return m_to; }
    BSTR CC() const { return m_cc; }
    const std::u16string& OutputFolder() const { return m_outputFolder; }
    const std::u16string& FragmentFolder() const { return m_fragmentFolder; }
    FILETIME PeriodStart() const { return m_from; }
    FILETIME PeriodEnd() const { return m_until; }
    // Whole seconds between the bounds, each bound's FILETIME truncated to seconds.
    LONGLONG PeriodSeconds() const;
    CReportBuilderSettings& Settings() { return m_settings; }
    _Connection* Connection() const { return m_connection.get(); }
    HMODULE Module() const { return m_module; }
    CReportController* Controller() const { return m_controller.get(); }

    // Output files this pass wrote, so that a failed assembly removes exactly them.
    void NoteOutputFile(const std::u16string& path);
    // Removes the noted files and, when this run made it, the output folder (only
    // when nothing else is left in it).
    void RemovePassOutput();
    // Removes the pass's fragment folder (a private temporary folder) with its files.
    void DropFragmentFolder();
    // A mailed pass's temporary output folder, with what is in it.
    void DropMailFolder();

    // The step name of a number; empty for a number without one.
    virtual std::u16string StepName(int number) const = 0;

protected:
    virtual std::unique_ptr<CReportController> NewController() = 0;

private:
    HRESULT ComputePeriod();
    void CloseConnection();
    void FreeStrings();

    platform::CriticalSection m_mu;
    std::unique_ptr<CReportStep> m_step;
    std::vector<std::unique_ptr<CReportStep>> m_retired;
    std::unique_ptr<CReportController> m_controller;

    DWORD m_reportPeriod = 0;
    DWORD m_recentCount = 0;
    DWORD m_recentType = 0;
    FILETIME m_from{};
    FILETIME m_until{};
    DWORD m_publish = 0;
    BSTR m_publishDir = nullptr;
    DWORD m_sendByEmail = 0;
    BSTR m_to = nullptr;
    BSTR m_cc = nullptr;
    BSTR m_name = nullptr;

    platform::ComPtr<_Connection> m_connection;
    CReportBuilderSettings m_settings;
    std::u16string m_outputFolder;
    std::u16string m_fragmentFolder;
    bool m_outputCreated = false;    // this pass made the output folder
    bool m_outputTemporary = false;  // the output folder is a mailed pass's own
    std::vector<std::u16string> m_outputFiles;
    HMODULE m_module;
};

// Creation of the three generator classes (the library's class table).
HRESULT CreateExchAvReporter(IReporter** out);
HRESULT CreateExchAsReporter(IReporter** out);
HRESULT CreateExchTrafficReporter(IReporter** out);

}  // namespace reporters
