// The generators' shared object: interfaces, period, folders, settings (see
// reporter.h).
#include "reporter.h"

#include <climits>

#include "common/calendartime.h"
#include "common/fileutils.h"
#include "outsidecfg/reportbuildercfg.h"
#include "pipeline.h"
#include "platform/module.h"
#include "reporterevents.h"
#include "sections/noticecfg.h"

namespace reporters {
namespace {

using platform::ComPtr;

// Keeps the difference between null and empty: null in gives null out, so StartImpl can read a
// null copy of a non-null source as a failed allocation. The caller owns the result.
BSTR Copy(BSTR s) {
    return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
}

// Takes the length from the BSTR itself, so embedded nulls survive; a null BSTR becomes an empty
// string.
std::u16string Text(BSTR s) {
    return s ? std::u16string(s, SysStringLen(s)) : std::u16string();
}

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// A folder from the configuration is taken as the installation's: a relative one
// lies in the folder of the program that runs the reports.
std::u16string Anchored(const std::u16string& folder) {
    // Any name whose second character is a colon counts as absolute, as does one that starts with
    // a separator. The name must not be empty; ComputePeriod checks that before it calls.
    const bool absolute = (folder.size() > 1 && folder[1] == u':') || IsSeparator(folder[0]);
    if (absolute) return folder;
    std::u16string base;
    if (FAILED(GetModuleFolder(nullptr, base))) return folder;
    AppendPathSeparator(base);
    return base + folder;
}

// The report's name becomes part of one folder name: characters that would make
// it a path, or that file names cannot hold, become "_".
std::u16string FolderNamePart(const std::u16string& name) {
    // Works character by character, so the length stays the same: "Mail: 1/2" becomes "Mail_ 1_2".
    std::u16string out = name;
    for (auto& c : out)
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' ||
            c == u'"' || c == u'<' || c == u'>' || c == u'|')
            c = u'_';
    return out;
}

// SystemTimeToFileTime applies no time zone, so a local time stays local wall-clock time inside
// the FILETIME. It fails for a date that does not exist.
bool ToFileTime(SYSTEMTIME st, FILETIME* ft) {
    return SystemTimeToFileTime(&st, ft) != FALSE;
}

// The time of day of a FILETIME replaced, the date kept.
bool WithTimeOfDay(FILETIME* ft, WORD h, WORD m, WORD s, WORD ms) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(ft, &st)) return false;
    st.wHour = h;
    st.wMinute = m;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return ToFileTime(st, ft);
}

// The 32-bit minute factor of the day and hour additions must not wrap: a count
// beyond it counts as a failed addition.
bool MoveBack(CSystemTime* t, DWORD unit, DWORD n) {
    // The limits are 1491308 days and 35791394 hours, the largest counts whose minutes still fit
    // an int. Weeks are checked against 1491308 / 7 = 213044 before the multiplication, so 7 * n
    // cannot wrap either. Months and years only have to survive the cast to int.
    constexpr DWORD kMaxDays = DWORD(INT_MAX) / 1440;
    constexpr DWORD kMaxHours = DWORD(INT_MAX) / 60;
    switch (unit) {
        case 1:
            return n <= kMaxHours && SUCCEEDED(t->AddHours(-int(n)));
        case 2:
            return n <= kMaxDays && SUCCEEDED(t->AddDays(-int(n)));
        case 3:
            return n <= kMaxDays / 7 && SUCCEEDED(t->AddDays(-int(7 * n)));
        case 4:
            return n <= DWORD(INT_MAX) && SUCCEEDED(t->AddMonths(-int(n)));
        case 5:
            return n <= DWORD(INT_MAX) && SUCCEEDED(t->AddYears(-int(n)));
        default:
            return false;
    }
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

HRESULT CReportBuilderSettings::SetConfig(IUnknown* cfgMgr) {
    // Both checks come before any member changes, so a rejected object leaves the earlier
    // configuration bound and its cached values in use.
    if (!cfgMgr) return E_INVALIDARG;
    ComPtr<ICfgMgr> cfg;
    HRESULT hr = ComPtr<IUnknown>(cfgMgr).As(&cfg);
    if (FAILED(hr) || !cfg) return E_NOINTERFACE;
    m_cfg = cfg;
    m_bound = true;
    m_loaded = false;
    return S_OK;
}

// Reads the two sections in order and stops at the first failure; values read up to then are kept.
// The loaded flag is set only when both sections succeeded, so after a failure the next getter
// tries again.
HRESULT CReportBuilderSettings::Load() {
    if (m_loaded) return S_OK;
    if (!m_cfg) return E_UNEXPECTED;
    BSTR ns = SysAllocString(u"local");
    if (!ns) return E_OUTOFMEMORY;
    ComPtr<IUnknown> unk;
    HRESULT hr = m_cfg->RequestObject(ns, IID_IReportBuilderCfg, FALSE, unk.put(), nullptr);
    if (SUCCEEDED(hr)) {
        ComPtr<IReportBuilderCfg> builder;
        hr = unk ? unk.As(&builder) : E_NOINTERFACE;
        LONG lines = 0;
        DWORD enabled = 0;
        if (SUCCEEDED(hr)) hr = builder->getMaxLines(&lines);
        if (SUCCEEDED(hr)) m_maxLines = lines;
        if (SUCCEEDED(hr)) hr = builder->getMaxLinesEnabled(&enabled);
        if (SUCCEEDED(hr)) m_maxLinesEnabled = enabled != 0;
    }
    if (SUCCEEDED(hr)) {
        // The pointer still holds the first section's object and has to be released before it
        // receives the second.
        unk.reset();
        hr = m_cfg->RequestObject(ns, IID_INoticeCfg, FALSE, unk.put(), nullptr);
        ComPtr<INoticeCfg> notice;
        if (SUCCEEDED(hr)) hr = unk ? unk.As(&notice) : E_NOINTERFACE;
        BSTR addr = nullptr;
        if (SUCCEEDED(hr)) hr = notice->getNotificationAddr(&addr);
        if (SUCCEEDED(hr)) m_notificationAddr = Text(addr);
        SysFreeString(addr);
    }
    SysFreeString(ns);
    if (FAILED(hr)) return hr;
    m_loaded = true;
    return S_OK;
}

// The result of Load is ignored on purpose of the fallback: when the configuration cannot be read,
// the caller gets the value held so far. The other two getters work the same way.
LONG CReportBuilderSettings::GetMaxLines() {
    Load();
    return m_maxLines;
}

bool CReportBuilderSettings::GetMaxLinesEnabled() {
    Load();
    return m_maxLinesEnabled;
}

std::u16string CReportBuilderSettings::GetNotificationAddr() {
    Load();
    return m_notificationAddr;
}

// ---- the generator ----------------------------------------------------------------

CReporterCore::CReporterCore()
    : m_step(std::make_unique<CIdleStep>()), m_module(platform::ThisModule()) {}

CReporterCore::~CReporterCore() {
    // The controller holds a plain pointer to this object, so it goes first, while the steps and
    // strings still exist.
    m_controller.reset();
    m_step.reset();
    m_retired.clear();
    FreeStrings();
}

void CReporterCore::FreeStrings() {
    for (BSTR* s : {&m_publishDir, &m_to, &m_cc, &m_name}) {
        SysFreeString(*s);
        *s = nullptr;
    }
}

std::unique_ptr<CReportStep> CReporterCore::NewIdleStep() {
    return std::make_unique<CIdleStep>();
}

HRESULT CReporterCore::MakeCurrent(std::unique_ptr<CReportStep> step) {
    // Refusing null keeps m_step non-null at all times; the status checks and RunImpl use it
    // without testing.
    if (!step) return E_FAIL;
    // Usually entered from inside RunImpl, which already holds the lock, so the lock has to be
    // recursive.
    std::lock_guard lock(m_mu);
    if (m_step) m_retired.push_back(std::move(m_step));
    m_step = std::move(step);
    return S_OK;
}

HRESULT CReporterCore::InitImpl(IUnknown* connection) {
    std::lock_guard lock(m_mu);
    if (m_step->GetStatus() == kReporterRunning) return E_FAIL;
    if (!connection) return E_INVALIDARG;
    // Dropped before the new object is examined: after a failed call there is no connection, and
    // StartImpl refuses until a later call succeeds.
    m_connection.reset();
    ComPtr<_Connection> c;
    if (FAILED(ComPtr<IUnknown>(connection).As(&c)) || !c) return E_INVALIDARG;
    m_connection = c;
    return S_OK;
}

HRESULT CReporterCore::SetConfigImpl(IUnknown* cfgMgr) {
    std::lock_guard lock(m_mu);
    if (m_step->GetStatus() == kReporterRunning) return E_FAIL;
    return m_settings.SetConfig(cfgMgr);
}

HRESULT CReporterCore::ReloadSettingsImpl() {
    std::lock_guard lock(m_mu);
    m_settings.Invalidate();
    m_settings.Load();
    return S_OK;
}

HRESULT CReporterCore::GetStatusImpl(LONG* status) {
    std::lock_guard lock(m_mu);
    if (status) *status = m_step->GetStatus();
    return S_OK;
}

HRESULT CReporterCore::StartImpl(const ReportStartSettings& s) {
    std::lock_guard lock(m_mu);
    if (!m_settings.IsBound() || !m_connection) return E_FAIL;
    if (m_step->GetStatus() == kReporterRunning) return E_FAIL;
    // Each start reads the configuration afresh. A failed read does not stop the start; the run
    // then uses the values held from before.
    m_settings.Invalidate();
    m_settings.Load();

    // The strings of the previous start are freed before the members are overwritten, otherwise
    // they would leak. ComputePeriod also replaces m_publishDir, so it must begin from a fresh
    // copy of the caller's folder.
    FreeStrings();
    m_reportPeriod = s.ReportPeriod;
    m_recentCount = s.RecentCount;
    m_recentType = s.ReportRecentType;
    m_from = s.From;
    m_until = s.To;
    m_publish = s.Publish;
    m_publishDir = Copy(s.PublishDir);
    m_sendByEmail = s.SendByEmail;
    m_to = Copy(s.bsTo);
    m_cc = Copy(s.bsCC);
    m_name = Copy(s.Name);
    if ((s.PublishDir && !m_publishDir) || (s.bsTo && !m_to) || (s.bsCC && !m_cc) ||
        (s.Name && !m_name))
        return E_OUTOFMEMORY;

    // Every failure of ComputePeriod reaches the caller as E_INVALIDARG, including its E_FAIL for
    // identical bounds.
    if (FAILED(ComputePeriod())) return E_INVALIDARG;

    m_controller = NewController();
    if (!m_controller) return E_OUTOFMEMORY;
    m_controller->OnStep(nullptr, kBeginPass);
    return S_OK;
}

// Completes the copied start settings in place: m_publishDir becomes the full dated folder, and
// m_from and m_until become the final bounds. Period kind 2 widens the given dates to whole days,
// kind 1 counts back from now, and any other kind uses the bounds as given.
HRESULT CReporterCore::ComputePeriod() {
    SYSTEMTIME now{};
    if (m_publish) {
        if (!m_publishDir || SysStringLen(m_publishDir) == 0) return E_INVALIDARG;
        std::u16string folder = Anchored(Text(m_publishDir));
        if (!IsSeparator(folder.back())) folder += u'\\';
        GetLocalTime(&now);
        std::u16string stamp;
        CSystemTime(now).FormatDateTime(&stamp, 2);
        // With the folder "D:\Reports" and the name "Week 1/2" the result is "D:\Reports\Week 1_2
        // ", then the time stamp and a closing backslash.
        folder += FolderNamePart(Text(m_name)) + u" " + stamp + u"\\";
        BSTR b = SysAllocStringLen(folder.data(), UINT(folder.size()));
        if (!b) return E_OUTOFMEMORY;
        SysFreeString(m_publishDir);
        m_publishDir = b;
    }
    if (m_sendByEmail && !m_to) return E_INVALIDARG;
    if (m_reportPeriod == 2) {
        // Bounds of 5 March 14:20 and 7 March 09:00 become 5 March 00:00:00.000 and 7 March
        // 23:59:59.999, so both end days count in full.
        if (!WithTimeOfDay(&m_from, 0, 0, 0, 0) || !WithTimeOfDay(&m_until, 23, 59, 59, 999))
            return E_INVALIDARG;
    } else if (m_reportPeriod == 1) {
        if (m_recentCount == 0) return E_INVALIDARG;
        if (m_recentType < 1 || m_recentType > 5) return E_INVALIDARG;
        GetLocalTime(&now);
        CSystemTime start(now);
        // A count that cannot be subtracted puts the start back to now. When both bounds then
        // convert to the same FILETIME, the comparison at the end rejects the period.
        if (!MoveBack(&start, m_recentType, m_recentCount)) start = CSystemTime(now);
        if (!ToFileTime(now, &m_until) || !ToFileTime(start.Value(), &m_from)) return E_INVALIDARG;
    }
    if (m_from.dwLowDateTime == m_until.dwLowDateTime &&
        m_from.dwHighDateTime == m_until.dwHighDateTime)
        return E_FAIL;
    return S_OK;
}

LONGLONG CReporterCore::PeriodSeconds() const {
    // Truncating each bound before subtracting can differ from the real distance: 10.9 s to 11.1 s
    // gives 1, while 10.1 s to 10.9 s gives 0. Callers that divide by the result must handle 0.
    const auto end = LONGLONG(platform::FileTimeToTicks(m_until) / platform::kTicksPerSecond);
    const auto start = LONGLONG(platform::FileTimeToTicks(m_from) / platform::kTicksPerSecond);
    return end - start;
}

HRESULT CReporterCore::PrepareOutput() {
    m_outputFolder = Text(m_publishDir);
    // Cleared before anything can fail. m_outputFolder may still name a folder from an earlier
    // pass, and with these flags unset the cleanup methods leave that folder alone.
    m_outputCreated = false;
    m_outputTemporary = false;
    m_outputFiles.clear();
    if (m_publish) {
        if (m_outputFolder.empty()) return E_INVALIDARG;
        // The dated folder is this run's own: made here, never taken over.
        std::u16string folder = WithoutTrailingSeparator(m_outputFolder.c_str());
        // Only the parents go through the tree helper. The last level uses CreateDirectoryW, which
        // fails when the folder already exists, and that makes the step fail instead of mixing two
        // reports.
        HRESULT hr = CreateDirectoryTree(GetParentPath(folder.c_str()).c_str());
        if (SUCCEEDED(hr) && !CreateDirectoryW(folder.c_str(), nullptr))
            hr = HResultFromLastError();
        if (FAILED(hr)) {
            Report(ev::kFolderFailed, {m_outputFolder, hr});
            // Without a folder of its own the pass writes nothing anywhere.
            m_outputFolder.clear();
            return hr;
        }
        // Set only after the folder was really created, because RemovePassOutput and
        // AbandonPassFolders take it as permission to remove the folder.
        m_outputCreated = true;
    } else if (m_sendByEmail) {
        std::u16string temp;
        HRESULT hr = CreateUniqueTempFolder(temp);
        if (FAILED(hr)) return hr;
        AppendPathSeparator(temp);
        BSTR b = SysAllocStringLen(temp.data(), UINT(temp.size()));
        if (!b) {
            DeleteDirectoryTree(temp.c_str(), true, true);
            return E_OUTOFMEMORY;
        }
        // From here m_publishDir names the temporary folder too. The new string was allocated
        // first, so a failure leaves the old value intact and removes the new folder.
        SysFreeString(m_publishDir);
        m_publishDir = b;
        m_outputFolder = temp;
        m_outputCreated = true;
        m_outputTemporary = true;
    }
    return S_OK;
}

HRESULT CReporterCore::PrepareFragments() {
    // Also stops a pass that has no place for its output, such as one whose dated folder could not
    // be made.
    if (m_outputFolder.empty()) return E_FAIL;
    // The path is about to be overwritten; without this the folder of an earlier pass would stay
    // on disk with nothing pointing to it.
    DropFragmentFolder();
    std::u16string temp;
    HRESULT hr = CreateUniqueTempFolder(temp);
    if (FAILED(hr)) return hr;
    AppendPathSeparator(temp);
    m_fragmentFolder = temp;
    return S_OK;
}

void CReporterCore::NoteOutputFile(const std::u16string& path) {
    m_outputFiles.push_back(path);
}

void CReporterCore::RemovePassOutput() {
    for (const auto& f : m_outputFiles) DeleteFileW(f.c_str());
    m_outputFiles.clear();
    // RemoveDirectoryW removes only an empty folder, so files that this pass did not note keep the
    // folder in place.
    if (m_outputCreated && !m_outputFolder.empty())
        RemoveDirectoryW(WithoutTrailingSeparator(m_outputFolder.c_str()).c_str());
    m_outputCreated = false;
}

void CReporterCore::DropFragmentFolder() {
    if (m_fragmentFolder.empty()) return;
    DeleteDirectoryTree(WithoutTrailingSeparator(m_fragmentFolder.c_str()).c_str(), true, true);
    m_fragmentFolder.clear();
}

void CReporterCore::DropMailFolder() {
    if (!m_outputTemporary || m_outputFolder.empty()) return;
    DeleteDirectoryTree(WithoutTrailingSeparator(m_outputFolder.c_str()).c_str(), true, true);
    // With the flags and the file list reset, a second call returns at once and RemovePassOutput
    // finds nothing to do.
    m_outputTemporary = false;
    m_outputCreated = false;
    m_outputFiles.clear();
}

void CReporterCore::AbandonPassFolders() {
    DropFragmentFolder();
    // A temporary folder goes with all its contents. A published folder goes only while no file
    // has been noted in it; once output exists, it stays.
    if (m_outputTemporary) {
        DropMailFolder();
    } else if (m_outputCreated && m_outputFiles.empty()) {
        RemovePassOutput();
    }
}

void CReporterCore::CloseConnection() {
    // The pointer is kept after closing, so a later start still finds a connection object without
    // a new InitImpl.
    if (m_connection) m_connection->Close();
}

HRESULT CReporterCore::RunImpl() {
    std::lock_guard lock(m_mu);
    // Taken before the step runs, because by the time Run returns another step may be current and
    // the log would name the wrong one.
    const std::u16string name = StepName(m_step->GetNumber());
    Report(ev::kStepRunning, {name});
    HRESULT rc = m_step->Run();
    // Safe to destroy replaced steps only now that Run has returned; one of them may be the step
    // that was executing.
    m_retired.clear();
    if (rc < 0) {
        // The run ends here; a mail pass that was still due is not begun, as it
        // would run without its connection and leave the generator busy.
        if (m_controller) m_controller->OnStep(nullptr, kStepEnded);
        AbandonPassFolders();
        m_retired.clear();
        Report(ev::kStepFailed, {name, rc});
        // The caller gets a plain E_FAIL; the step's own code goes only into the log event above.
        CloseConnection();
        return E_FAIL;
    }
    Report(ev::kStepDone, {name});
    // S_FALSE means a further step is current and still needs the connection; any other success
    // closes it.
    if (rc != S_FALSE) CloseConnection();
    return rc;
}

HRESULT CReporterCore::CancelImpl() {
    std::lock_guard lock(m_mu);
    // The controller is made by the first successful start and stays after its run ends, so this
    // fails only until then.
    if (!m_controller) return E_FAIL;
    m_controller->OnStep(nullptr, kFinishRun);
    m_retired.clear();
    return S_OK;
}

}  // namespace reporters
