// Stand-in for the outside updater: the service initialises it with the configuration
// manager, the task manager and the scanner administration. It registers the two
// update tasks with the task manager (the anti-virus and the content-filtering bases;
// their schedules follow the Updater section), and the background rescan by schedule.
// An update downloads the set from the source the section names (tvgupdfetch, run in
// the run-as account), checks and publishes it (updateset.h), and tells the outcome
// in sections UpdaterStatus and UpdaterStat and in the event log. The engine hosts
// take the new anti-virus bases from the bases folder themselves; rspamd is told to
// reload its maps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "config/cfgmgr.h"
#include "enginehost/engineapi.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "platform/comobj.h"
#include "platform/eventlog.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/vsapi.h"
#include "platform/wintime.h"
#include "runas.h"
#include "scankeeper/iscankeeper.h"
#include "schedule.h"
#include "sections/updstatcfg.h"
#include "tasks/tasker.h"
#include "updater/iupdater.h"
#include "updateset.h"

namespace updater {
namespace {

using platform::Bstr;
using platform::ComPtr;

// The background rescan by schedule: a task of the updater's own.
constexpr GUID kBackgroundScanTask = platform::MakeGuid("5d0f3c2e-8a41-4b6f-9e27-c4a1f0b8d913");

constexpr char16_t kEventSource[] = u"TVGUpdater";
// The top two bits of each id give the severity: 01 informational, 10 warning, 11 error. They
// agree with the type passed to Report, and the texts must be passed in the order noted beside
// each id.
constexpr DWORD kEventUpdated = 0x40050001;   // kind, date, records
constexpr DWORD kEventRefused = 0x80050002;   // kind, source, reason
constexpr DWORD kEventFailed = 0xC0050003;    // kind, source, reason
constexpr DWORD kEventNoReload = 0x80050004;  // rspamd did not take the maps

// Where the maker's update servers are; a site may point the default source elsewhere
// with this registry value (HKLM\Software\TVG4Exchange\Updater, DefaultSource).
constexpr char16_t kUpdaterKey[] = u"Software\\TVG4Exchange\\Updater";
constexpr char kDefaultSource[] = "https://update.quorvanta.invalid/tvg4e/";

// A download whose transfers each end after the time-out of silence still has an end.
constexpr int kLongestDownload = 900;

// How long after an update the rescan it asks for starts.
constexpr ULONGLONG kRescanSettleTicks = 10ull * 10000000ull;

// The values written to the status section for either kind. Started looks for the running value at
// start-up, so every update that sets it must end by writing one of the other two.
constexpr DWORD kStatusSucceeded = 1, kStatusRunning = 2, kStatusNotUpdated = 4;

std::string Narrow(BSTR b) {
    return platform::ToUtf8(platform::BstrView(b));
}

void Scrub(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
}

// One line of the download program's answer, fit for a status text.
std::string Reason(const std::string& output, const char* fallback) {
    // Without a newline find gives npos and substr takes the whole output. For example "a\tb\nc"
    // becomes "a b": the first line, with its control character blanked.
    std::string line = output.substr(0, output.find('\n'));
    // The cast to unsigned char keeps the bytes of non-ASCII UTF-8 letters, which may be negative
    // as plain char, from being taken for control characters.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (line.size() > 300) line.resize(300);
    return line.empty() ? fallback : line;
}

// The settings of one update, filled in place by ReadSettings. The object owns the strings of
// runAs and releases them at the end of its scope, so it is handed on by pointer and not copied.
struct Settings {
    DWORD source = 0;
    std::string path, region;
    bool useProxy = false, proxyAuth = false, passiveFtp = true;
    std::string proxyAddress, proxyLogin, proxyPassword;
    DWORD proxyPort = 0, timeout = 20;
    RunAsInfo runAs{};
    BgScanInfo bgScan{};
    bool automatic = false;
    DWORD freqMinutes = 0;
    ~Settings() {
        Scrub(proxyPassword);
        // ReadSettings may have returned before the run-as data was read, so the password can
        // still be null here. The wipe has to come before FreeRunAsInfo, which releases the
        // string.
        if (runAs.password) {
            std::fill(runAs.password, runAs.password + SysStringLen(runAs.password), u'\0');
        }
        FreeRunAsInfo(runAs);
    }
};

// Opens a section of the "local" namespace. Callers that pass TRUE for forWrite change the object
// they get and must hand it to CommitObject; readers pass FALSE and simply release it.
HRESULT LocalSection(ICfgMgr* cfg, REFIID iid, BOOL forWrite, IUnknown** out) {
    Bstr ns(u"local");
    FILETIME stamp{};
    return cfg->RequestObject(ns.get(), iid, forWrite, out, &stamp);
}

// The settings one update of `kind` runs with.
HRESULT ReadSettings(ICfgMgr* cfg, SetKind kind, Settings* s) {
    ComPtr<IUnknown> unk;
    HRESULT hr = LocalSection(cfg, IID_IUpdaterCfg, FALSE, unk.put());
    if (FAILED(hr)) return hr;
    ComPtr<IUpdaterCfg> u;
    if (FAILED(hr = unk.As(&u))) return hr;
    DWORD multipleSource = 0, multipleSchedule = 0, v = 0;
    // Calls one string getter through its member pointer, so that the choice between a common and
    // an AS getter can be made in the argument. On failure *out keeps its value.
    auto str = [&](HRESULT (IUpdaterCfg::*get)(BSTR*), std::string* out) {
        Bstr b;
        HRESULT r = (u.get()->*get)(b.put());
        if (SUCCEEDED(r)) *out = Narrow(b.get());
        return r;
    };
    u->getSourceMultipleMode(&multipleSource);
    u->getScheduleMultipleMode(&multipleSchedule);
    // The anti-virus kind reads the common settings in any case; content filtering has its own
    // only where the mode is on. Source and schedule switch separately: with multipleSource 1 and
    // multipleSchedule 0 it takes its own path and region but the common frequency.
    const bool asSource = kind == SetKind::ContentFiltering && multipleSource;
    const bool asSchedule = kind == SetKind::ContentFiltering && multipleSchedule;
    if (FAILED(hr = asSource ? u->getASUpdateSource(&s->source) : u->getUpdateSource(&s->source)))
        return hr;
    if (FAILED(hr =
                   str(asSource ? &IUpdaterCfg::getASLANPath : &IUpdaterCfg::getLANPath, &s->path)))
        return hr;
    if (FAILED(hr =
                   str(asSource ? &IUpdaterCfg::getASRegion : &IUpdaterCfg::getRegion, &s->region)))
        return hr;
    if (FAILED(hr = u->getUseProxy(&v))) return hr;
    s->useProxy = v != 0;
    if (FAILED(hr = str(&IUpdaterCfg::getProxyAddress, &s->proxyAddress))) return hr;
    if (FAILED(hr = u->getProxyPort(&s->proxyPort))) return hr;
    if (FAILED(hr = u->getProxyNeedAuth(&v))) return hr;
    s->proxyAuth = v != 0;
    // The login and password are fetched only when they will be used, so otherwise no proxy
    // password is held in memory. Update tests the same two flags before it passes them on.
    if (s->useProxy && s->proxyAuth) {
        if (FAILED(hr = str(&IUpdaterCfg::getProxyLogin, &s->proxyLogin))) return hr;
        if (FAILED(hr = str(&IUpdaterCfg::getProxyPwd, &s->proxyPassword))) return hr;
    }
    if (FAILED(hr = u->getTimeout(&s->timeout))) return hr;
    if (FAILED(hr = u->getUsePassiveFTP(&v))) return hr;
    s->passiveFtp = v != 0;
    if (FAILED(hr = u->getRunAsInfo(&s->runAs))) return hr;
    if (FAILED(hr = u->getBgScanInfo(&s->bgScan))) return hr;
    if (FAILED(hr = asSchedule ? u->getASAutomaticUpdates(&v) : u->getAutomaticUpdates(&v)))
        return hr;
    s->automatic = v != 0;
    return asSchedule ? u->getASAutoUpdatesFreq(&s->freqMinutes)
                      : u->getAutoUpdatesFreq(&s->freqMinutes);
}

// A proxy address is a host name or an address, nothing that could change the URL.
bool UsableProxyHost(const std::string& h) {
    // Colons and brackets are let through for IPv6 literals, while '/', '@' and spaces are not:
    // "proxy.local" passes, "user@proxy" fails. An empty address fails too; the port is checked by
    // the caller.
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return false;
    return true;
}

// The folder of this library, not of the program that loaded it. The download program, the
// anti-spam library and the fallback bases folder are all looked for from here.
std::string ModuleFolder() {
    std::string self = platform::ModuleHostPath(platform::ThisModule());
    auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// Gives the built-in address unless the registry holds a non-empty REG_SZ value. A missing key,
// another type or an empty string leaves the built-in one standing.
std::string DefaultSource() {
    HKEY key = nullptr;
    std::string source = kDefaultSource;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdaterKey, 0, KEY_QUERY_VALUE, &key) == 0) {
        WCHAR buf[1024];
        // The size is in bytes: 2048 less one character leaves 2046, that is 1023 characters. A
        // longer value makes the query fail, and the built-in address is used.
        DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
        if (RegQueryValueExW(key, u"DefaultSource", nullptr, &type, reinterpret_cast<BYTE*>(buf),
                             &size) == 0 &&
            type == REG_SZ) {
            // The returned size is in bytes and may count the terminating zero, so "abc" can come
            // back as 8 bytes, 4 units. The loop after this strips such zeros, which would
            // otherwise end up inside the address.
            std::u16string v(buf, size / sizeof(WCHAR));
            while (!v.empty() && v.back() == u'\0') v.pop_back();
            if (!v.empty()) source = platform::ToUtf8(v);
        }
        RegCloseKey(key);
    }
    return source;
}

// Writes one event and gives up silently when the log cannot be opened, so that a logging failure
// does not change the result of an update.
void Report(WORD type, DWORD id, std::initializer_list<std::u16string> texts) {
    HANDLE log = RegisterEventSourceW(nullptr, kEventSource);
    if (!log) return;
    // These pointers refer to the strings in the caller's initializer list, which live until the
    // call returns, so nothing is copied.
    std::vector<LPCWSTR> strings;
    for (const auto& t : texts) strings.push_back(t.c_str());
    ReportEventW(log, type, 0, id, nullptr, WORD(strings.size()), 0, strings.data(), nullptr);
    DeregisterEventSource(log);
}

std::u16string Wide(const std::string& s) {
    return platform::ToUtf16(s);
}

const char16_t* KindName(SetKind kind) {
    return kind == SetKind::AntiVirus ? u"антивирусные базы" : u"базы контентной фильтрации";
}

// The state the update tasks share with the component; it outlives the component
// while a task still runs.
class Core {
public:
    // Runs before the core is shared with any task, which is why it takes no lock. If either
    // interface is missing, Init drops the core again.
    HRESULT Bind(IUnknown* cfg, IUnknown* keeper) {
        HRESULT hr = cfg->QueryInterface(IID_ICfgMgr, m_cfg.put_void());
        if (FAILED(hr)) return hr;
        return keeper->QueryInterface(IID_IScanKeeper, m_keeper.put_void());
    }
    // Ends the core's service while tasks may still hold it. The stop flag is set before the lock
    // is taken, so a download sees it at once; clearing m_active turns later calls away. The core
    // holds the rescan task, whose handlers hold the core, so both task references are dropped
    // here to break that ring.
    void Unbind() {
        m_stopping = true;
        std::lock_guard lock(m_mu);
        m_active = false;
        m_tasker.reset();
        m_rescanTask.reset();
    }

    // One update now; S_FALSE when one of this kind already runs.
    HRESULT Run(SetKind kind) {
        // Held until the update returns, on every path, and tried rather than waited for: a second
        // request for the same kind gets S_FALSE at once. The two kinds have separate locks and
        // may run side by side.
        std::unique_lock running(m_running[Index(kind)], std::try_to_lock);
        if (!running.owns_lock()) return S_FALSE;
        ComPtr<ICfgMgr> cfg;
        {
            // The lock covers only this copy. Published takes m_mu again further down the same
            // call, and the mutex is not recursive.
            std::lock_guard lock(m_mu);
            if (!m_active) return E_UNEXPECTED;
            cfg = m_cfg;
            // Counts the updates begun, so those that fail later are included.
            ++m_updates;
        }
        SetStatus(cfg.get(), kind, kStatusRunning, "", "загрузка");
        std::string source, why;
        bool refused = false;
        SetInfo info;
        HRESULT hr = Update(cfg.get(), kind, &source, &info, &why, &refused);
        // Only the failure status is written here, since Published has already written the one for
        // success. A set that was downloaded but did not pass the checks is logged as a warning,
        // everything else as an error.
        if (FAILED(hr)) {
            SetStatus(cfg.get(), kind, kStatusNotUpdated, why, "");
            Report(refused ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE,
                   refused ? kEventRefused : kEventFailed,
                   {KindName(kind), Wide(source), Wide(why)});
            return hr;
        }
        SYSTEMTIME st{};
        // The date of the set is split as it stands, without a time zone conversion, and is then
        // shown as day.month.year hour:minute padded with zeros.
        FileTimeToSystemTime(&info.date, &st);
        char date[32];
        std::snprintf(date, sizeof date, "%02u.%02u.%04u %02u:%02u", st.wDay, st.wMonth, st.wYear,
                      st.wHour, st.wMinute);
        Report(EVENTLOG_INFORMATION_TYPE, kEventUpdated,
               {KindName(kind), Wide(date), Wide(std::to_string(info.records))});
        return S_OK;
    }

    // Used both by the rescan task and by a direct request. It reads the rescan settings afresh
    // instead of using m_bgScan, so a change counts even before ReloadSettings. S_FALSE means that
    // no rescan was asked for.
    HRESULT StartBackgroundScan() {
        ComPtr<ICfgMgr> cfg;
        ComPtr<IScanKeeper> keeper;
        {
            std::lock_guard lock(m_mu);
            if (!m_active) return S_FALSE;
            cfg = m_cfg;
            keeper = m_keeper;
        }
        BgScanInfo bg{};
        if (!ReadBgScan(cfg.get(), &bg) || !bg.Enabled) return S_FALSE;
        // The limit goes with the request, as the store reads it when the rescan starts.
        const DWORD hours = bg.EnabledScanStop ? bg.StopAfterHours : 0;
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) != 0)
            return S_FALSE;
        // A zero is written too, when no limit is set: otherwise a limit of, say, 8 hours left
        // from an earlier rescan would stay in the key. If the write fails the rescan is not
        // started, as it would run with the old value.
        bool written = RegSetValueExW(key, vsapi::kBackgroundScanHours, 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&hours), sizeof hours) == 0;
        RegCloseKey(key);
        if (!written) return S_FALSE;
        return keeper->StartBackgroundScan();
    }

    // The schedules' view of the settings, read again by ReloadSettings.
    void ReadSchedules() {
        // The configuration is read without holding m_mu, so tasks asking for their next run time
        // are not held up; the lock is taken again only to store each result.
        ComPtr<ICfgMgr> cfg;
        {
            std::lock_guard lock(m_mu);
            if (!m_active) return;
            cfg = m_cfg;
        }
        for (SetKind kind : {SetKind::AntiVirus, SetKind::ContentFiltering}) {
            Settings s;
            UpdatePlan plan;
            // When the settings cannot be read, the plan keeps its default values and these
            // replace the earlier schedule.
            if (SUCCEEDED(ReadSettings(cfg.get(), kind, &s))) {
                plan.automatic = s.automatic;
                plan.periodMinutes = s.freqMinutes;
            }
            std::lock_guard lock(m_mu);
            // Only the two fields that come from the settings are replaced; the rest of the stored
            // plan is left alone.
            m_plans[Index(kind)].automatic = plan.automatic;
            m_plans[Index(kind)].periodMinutes = plan.periodMinutes;
        }
        BgScanInfo bg{};
        bool ok = ReadBgScan(cfg.get(), &bg);
        std::lock_guard lock(m_mu);
        // A failed read stores an empty value, whose Enabled is zero, so NextRescan then offers no
        // scheduled rescan.
        m_bgScan = ok ? bg : BgScanInfo{};
    }

    // Local ticks of the next run of an update, or of the scheduled rescan.
    ULONGLONG NextUpdate(SetKind kind) {
        std::lock_guard lock(m_mu);
        // The last run counts from the service's start or from the task's latest run, in local
        // ticks. An update started through UpdateNow does not move it.
        return NextUpdateTime(m_plans[Index(kind)], m_lastRun[Index(kind)]);
    }
    ULONGLONG NextRescan() {
        std::lock_guard lock(m_mu);
        // Zero stands for no rescan pending after an update. The earlier of the two times wins:
        // one pending in ten seconds comes before one scheduled in three hours. With neither, the
        // result is kNever.
        ULONGLONG next = m_rescanAfterUpdate ? m_rescanAfterUpdate : kNever;
        // Type 2 is the rescan by schedule; Type 1, the rescan after an update, is handled in
        // Published.
        if (m_bgScan.Enabled && m_bgScan.Type == 2)
            next = std::min(next, NextRescanTime(m_bgScan, LocalNowTicks()));
        return next;
    }
    // The rescan task's run: the one asked for after an update, or the scheduled one.
    HRESULT RunRescan() {
        {
            std::lock_guard lock(m_mu);
            // Cleared before the rescan is asked for, whatever its outcome. Left in place, the
            // past time would be returned by NextRescan again and again. The block ends first
            // because StartBackgroundScan takes the same lock.
            m_rescanAfterUpdate = 0;
        }
        return StartBackgroundScan();
    }
    // The task manager keeps the rescan task's place in its queue until told.
    void SetRescanTask(ComPtr<ITasker> tasker, ComPtr<ITaskItem> task) {
        // Until this has been called Published finds no task manager; it still records the time of
        // the rescan but does not move the task in the queue.
        std::lock_guard lock(m_mu);
        m_tasker = std::move(tasker);
        m_rescanTask = std::move(task);
    }
    // Called when the task's action begins, not when the update ends. The run therefore counts
    // even if the update fails or is skipped because another is under way.
    void Ran(SetKind kind) {
        std::lock_guard lock(m_mu);
        m_lastRun[Index(kind)] = LocalNowTicks();
    }
    void Started() {
        ComPtr<ICfgMgr> cfg;
        {
            std::lock_guard lock(m_mu);
            // Both kinds count from now, so the first plan computed after start-up does not work
            // from a last run of zero. Init calls this before the tasks are added, which is when
            // their times start to matter.
            m_lastRun = {LocalNowTicks(), LocalNowTicks()};
            cfg = m_cfg;
        }
        // A status of "running" left by a service that ended during an update would
        // keep the console's update buttons disabled for good.
        ComPtr<IUnknown> unk;
        ComPtr<IUpdaterStatusCfg> s;
        if (FAILED(LocalSection(cfg.get(), IID_IUpdaterStatusCfg, FALSE, unk.put())) ||
            FAILED(unk.As(&s)))
            return;
        // Starting from zero, a status that cannot be read does not look like a running one and is
        // left untouched.
        DWORD av = 0, as = 0;
        s->getUpdaterStatus(&av);
        s->getASUpdaterStatus(&as);
        if (av == kStatusRunning)
            SetStatus(cfg.get(), SetKind::AntiVirus, kStatusNotUpdated, "обновление прервано", "");
        if (as == kStatusRunning)
            SetStatus(cfg.get(), SetKind::ContentFiltering, kStatusNotUpdated,
                      "обновление прервано", "");
    }
    DWORD Updates() {
        std::lock_guard lock(m_mu);
        return m_updates;
    }

private:
    // The one mapping from a kind to its place in m_running, m_plans and m_lastRun. The first two
    // task ids follow the same order.
    static std::size_t Index(SetKind kind) { return kind == SetKind::AntiVirus ? 0 : 1; }

    static bool ReadBgScan(ICfgMgr* cfg, BgScanInfo* bg) {
        ComPtr<IUnknown> unk;
        ComPtr<IUpdaterCfg> u;
        return SUCCEEDED(LocalSection(cfg, IID_IUpdaterCfg, FALSE, unk.put())) &&
               SUCCEEDED(unk.As(&u)) && SUCCEEDED(u->getBgScanInfo(bg));
    }

    // Replaces the status and both texts of one kind together, so an empty string clears the
    // earlier error or progress. It is best effort: a section that cannot be opened leaves the old
    // status and does not stop the update.
    void SetStatus(ICfgMgr* cfg, SetKind kind, DWORD status, const std::string& error,
                   const std::string& progress) {
        ComPtr<IUnknown> unk;
        if (FAILED(LocalSection(cfg, IID_IUpdaterStatusCfg, TRUE, unk.put()))) return;
        ComPtr<IUpdaterStatusCfg> s;
        if (FAILED(unk.As(&s))) return;
        Bstr e(Wide(error)), p(Wide(progress));
        if (kind == SetKind::AntiVirus) {
            s->setUpdaterStatus(status);
            s->setErrorDescription(e.get());
            s->setProgressDescription(p.get());
        } else {
            s->setASUpdaterStatus(status);
            s->setASErrorDescription(e.get());
            s->setASProgressDescription(p.get());
        }
        Bstr ns(u"local");
        FILETIME stamp{};
        // The setters changed only the object obtained for writing; this hands the changes back to
        // the configuration manager.
        cfg->CommitObject(ns.get(), unk.get(), &stamp);
    }

    static std::string BasesFolder(ICfgMgr* cfg, SetKind kind) {
        if (kind == SetKind::ContentFiltering) return platform::MachineRoot() + "/rspamd/bases";
        ComPtr<IUnknown> unk;
        ComPtr<IScanMgrCfg> scan;
        ComPtr<IUnknown> subset;
        ComPtr<IAvEngineSubset> av;
        Bstr client(u"ExchangeInformationStore");
        Bstr folder;
        std::string host;
        // Each step needs the one before it, and a failure anywhere just leaves host empty, which
        // leads to the fallback below. The subset is also tested for null because the call may
        // succeed without giving one.
        if (SUCCEEDED(LocalSection(cfg, IID_IScanMgrCfg, FALSE, unk.put())) &&
            SUCCEEDED(unk.As(&scan)) &&
            SUCCEEDED(scan->getEngineSubset(kAvEngineSubset, client.get(), subset.put())) &&
            subset && SUCCEEDED(subset.As(&av)) && SUCCEEDED(av->getBasesFolder(folder.put())) &&
            !folder.view().empty())
            host = platform::ToHostPath(folder.view());
        // As the anti-virus adapter does: without a configured folder, bases/ beside it.
        return host.empty() ? ModuleFolder() + "/bases" : host;
    }

    // Takes one update from the settings through source, account, download and checks to the bases
    // folder. Each failure puts its reason in *why, and *source is filled early so that the event
    // can name it. *refused is set only when a set was fetched but did not pass StageSet.
    HRESULT Update(ICfgMgr* cfg, SetKind kind, std::string* source, SetInfo* info, std::string* why,
                   bool* refused) {
        Settings s;
        if (FAILED(ReadSettings(cfg, kind, &s))) {
            *why = "не удается прочитать параметры обновления";
            return E_FAIL;
        }
        if (s.source == 0) {
            *source = DefaultSource();
            // The region is appended as a folder, so the address must end in a slash first; a
            // value from the registry may lack it.
            if (!source->empty() && source->back() != '/') *source += '/';
            std::string region;
            for (char c : s.region)
                if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                    region += platform::AsciiToLower(c);
            // Only letters were kept, in lower case, and exactly two of them count as a region:
            // "RU" adds "ru/", while an empty or longer name adds nothing and the general folder
            // is used.
            if (region.size() == 2) *source += region + "/";
        } else if (IsSourceAddress(s.path)) {
            *source = s.path;
        } else {
            *source = s.path.empty() ? std::string() : platform::ToHostPath(Wide(s.path));
            // Reached for an empty path as well as for one that has no host form; either way there
            // is nowhere to fetch from.
            if (source->empty()) {
                *why = "неверный путь к источнику обновлений";
                return E_INVALIDARG;
            }
        }
        Account account;
        {
            // The plain copy of the password lives only for this call and is wiped before the
            // result is looked at, so both outcomes are covered.
            std::string password = Narrow(s.runAs.password);
            bool ok = ResolveAccount(s.runAs.type, Narrow(s.runAs.login), Narrow(s.runAs.domain),
                                     password, kShadowFile, &account, why);
            Scrub(password);
            if (!ok) return E_ACCESSDENIED;
        }
        // The time-out is held between 5 and 600 seconds: 0 becomes 5, 20 stays, 9999 becomes 600.
        std::vector<std::string> args = {
            "--kind",    kind == SetKind::AntiVirus ? "av" : "as",
            "--source",  *source,
            "--timeout", std::to_string(std::clamp<DWORD>(s.timeout, 5, 600))};
        std::string input;
        if (!s.passiveFtp) args.push_back("--active-ftp");
        if (s.useProxy) {
            // Host and port are joined into one argument, so both are checked beforehand. Zero and
            // anything above 65535 are not usable TCP ports.
            if (!UsableProxyHost(s.proxyAddress) || s.proxyPort == 0 || s.proxyPort > 65535) {
                *why = "неверный адрес прокси-сервера";
                return E_INVALIDARG;
            }
            args.push_back("--proxy");
            args.push_back(s.proxyAddress + ":" + std::to_string(s.proxyPort));
            if (s.proxyAuth) {
                args.push_back("--proxy-auth");
                // Login and password go in the input, one per line with the login first, and not
                // in the arguments, because other processes on the machine can read a command
                // line. From here on every way out has to wipe input.
                input = s.proxyLogin + "\n" + s.proxyPassword + "\n";
            }
        }
        // The result of mkdir is not looked at because the folder normally exists already; if it
        // really is missing, mkdtemp fails next and reports it.
        const std::string work = platform::MachineRoot() + "/updater";
        ::mkdir(work.c_str(), 0700);
        std::string download = work + "/download-XXXXXX";
        // mkdtemp writes the final name over the X characters, hence data(), and makes the folder
        // with mode 0700 for the service's own user.
        if (!mkdtemp(download.data())) {
            Scrub(input);
            *why = "не удается создать каталог загрузки";
            return E_FAIL;
        }
        // With mode 0700 only the owner gets in, so the folder is given to the run-as account. The
        // system account needs no such change.
        if (!account.system && ::chown(download.c_str(), account.uid, account.gid) != 0) {
            Scrub(input);
            RemoveTree(download);
            *why = "не удается создать каталог загрузки";
            return E_FAIL;
        }
        // The run-as account writes into the folder through the descriptor it is handed,
        // without a way to the machine root's path.
        int dir = ::open(download.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        args.push_back("--dest-fd");
        args.push_back("3");
        // The address of m_stopping is passed along so that Unbind, called from another thread,
        // can cut the download short.
        RunResult r = dir < 0 ? RunResult{}
                              : RunAs(account, ModuleFolder() + "/tvgupdfetch", args, input,
                                      kLongestDownload, dir, &m_stopping);
        if (dir >= 0) ::close(dir);
        Scrub(input);
        // Cancellation and time-out are tested before the exit code, since a program that was
        // stopped may carry a meaningless code. Below 126 the first line of the program's own
        // output serves as the reason.
        if (!r.started || r.exitCode != 0) {
            RemoveTree(download);
            *why = r.cancelled         ? "обновление прервано"
                   : r.timedOut        ? "истекло время загрузки"
                   : !r.started        ? "не удается запустить загрузку"
                   : r.exitCode >= 126 ? "не удается запустить загрузку от имени учетной записи"
                                       : Reason(r.output, "загрузка не удалась");
            return E_FAIL;
        }
        const std::string bases = BasesFolder(cfg, kind);
        std::string staging;
        // The set is checked in a staging folder and the bases in use are not replaced until
        // PublishSet. The download is of no more use after this call, whether the set passed or
        // not, and is removed either way.
        bool staged = StageSet(kind, download, bases, &staging, info, why);
        RemoveTree(download);
        if (!staged) {
            *refused = true;
            return E_FAIL;
        }
        // By now the set has passed its checks, so a failure here counts as an error and not as a
        // refusal. The staged copy has to be removed by hand.
        if (!PublishSet(staging, bases, why)) {
            RemoveTree(staging);
            return E_FAIL;
        }
        // Comes only after the new files are in place, because it announces them and makes their
        // readers load them.
        Published(cfg, kind, *info, s.bgScan);
        return S_OK;
    }

    static bool IsSourceAddress(const std::string& path) {
        return path.find("://") != std::string::npos;
    }

    // What follows a set in the bases folder: the bases information, the status, and
    // whoever reads the bases told.
    void Published(ICfgMgr* cfg, SetKind kind, const SetInfo& info, const BgScanInfo& bg) {
        ComPtr<IUnknown> unk;
        // The bases are already published, so failing to record their date and count does not turn
        // the update into a failure.
        if (SUCCEEDED(LocalSection(cfg, IID_IUpdStatCfg, TRUE, unk.put()))) {
            ComPtr<IUpdStatCfg> stat;
            if (SUCCEEDED(unk.As(&stat))) {
                if (kind == SetKind::AntiVirus) {
                    stat->setDatabaseTime(info.date);
                    stat->setVirusCount(info.records);
                } else {
                    stat->setAsDatabaseTime(info.date);
                }
                Bstr ns(u"local");
                FILETIME stamp{};
                cfg->CommitObject(ns.get(), unk.get(), &stamp);
            }
        }
        // Written after the date and count, so that whoever sees the success status can already
        // read the new figures.
        SetStatus(cfg, kind, kStatusSucceeded, "", "");
        if (kind == SetKind::ContentFiltering) {
            ReloadSpamMaps();
        } else if (bg.Enabled && bg.Type == 1) {
            // The engine hosts take the new set from the folder within a second or two
            // (a large set takes longer to build); a rescan asked for at once would
            // meet engines of the old set.
            ComPtr<ITasker> tasker;
            ComPtr<ITaskItem> task;
            {
                std::lock_guard lock(m_mu);
                // Must be set before UpdateTask, which makes the manager look at the task's time
                // again through NextRescan. A second update within the ten seconds pushes the time
                // further out, so one rescan serves both.
                m_rescanAfterUpdate = LocalNowTicks() + kRescanSettleTicks;
                tasker = m_tasker;
                task = m_rescanTask;
            }
            // Called without m_mu: working out the task's place may lead to GetNextRunTime, which
            // takes that lock, and on the same thread this would deadlock.
            if (tasker && task) tasker->UpdateTask(kBackgroundScanTask, task.get());
        }
    }

    // rspamd reads its maps again on SIGHUP, which the anti-spam library sends and
    // waits out. A daemon that does not run reads them when it starts.
    static void ReloadSpamMaps() {
        HMODULE lib = LoadLibraryW(Wide(ModuleFolder() + "/libspamfilter.so").c_str());
        using ReinitFn = int (*)();
        // A missing library and a missing export end alike, in E_NOINTERFACE, and are reported as
        // a warning; the new maps stay published.
        auto reinit =
            lib ? reinterpret_cast<ReinitFn>(GetProcAddress(lib, "ExchASFilter_EngineReinit"))
                : nullptr;
        HRESULT hr = reinit ? HRESULT(reinit()) : E_NOINTERFACE;
        // Win32 error 1062, service not active, is 0x426 and so becomes 0x80070426. It is no
        // failure here and gives no event.
        constexpr HRESULT kNotRunning = HRESULT_FROM_WIN32(1062);
        if (FAILED(hr) && hr != kNotRunning) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
            Report(EVENTLOG_WARNING_TYPE, kEventNoReload, {Wide(code)});
        }
    }

    // Guards the fields below except m_running, which locks itself, and the atomic m_stopping. It
    // is held for short accesses and not while the configuration is read, an update runs or
    // UpdateTask is called.
    std::mutex m_mu;
    // One lock for each kind, held for a whole update. It is taken before m_mu, and that order
    // must be kept.
    std::array<std::mutex, 2> m_running;
    bool m_active = true;
    std::atomic<bool> m_stopping{false};  // a download under way ends at once
    ComPtr<ICfgMgr> m_cfg;
    ComPtr<IScanKeeper> m_keeper;
    std::array<UpdatePlan, 2> m_plans{};
    std::array<ULONGLONG, 2> m_lastRun{};
    BgScanInfo m_bgScan{};
    ULONGLONG m_rescanAfterUpdate = 0;
    ComPtr<ITasker> m_tasker;
    ComPtr<ITaskItem> m_rescanTask;
    DWORD m_updates = 0;
};

using CorePtr = std::shared_ptr<Core>;

// The schedule of one of the updater's tasks.
class CSchedule : public platform::ComObject<CSchedule, ITaskSchedule> {
public:
    // Called once before the task is added. The number is the task's index in kTaskIds: 0
    // anti-virus, 1 content filtering, 2 rescan.
    void Bind(CorePtr core, int which) {
        m_core = std::move(core);
        m_which = which;
    }
    HRESULT GetNextRunTime(FILETIME* next) override {
        if (!next) return E_POINTER;
        // The time is worked out anew on each call from the core's present state, so changed
        // settings need no new schedule object, only an UpdateTask.
        ULONGLONG t = m_which == 2   ? m_core->NextRescan()
                      : m_which == 0 ? m_core->NextUpdate(SetKind::AntiVirus)
                                     : m_core->NextUpdate(SetKind::ContentFiltering);
        *next = platform::TicksToFileTime(t);
        return S_OK;
    }
    // The rule comes from the configuration through the core, so it cannot be set from outside.
    HRESULT SetRule(DWORD) override { return E_NOTIMPL; }
    HRESULT SetTime(FILETIME) override { return E_NOTIMPL; }
    HRESULT SetDuration(FILETIME) override { return E_NOTIMPL; }

private:
    CorePtr m_core;
    int m_which = 0;
};

class CAction : public platform::ComObject<CAction, ITaskAction> {
public:
    void Bind(CorePtr core, int which) {
        m_core = std::move(core);
        m_which = which;
    }
    HRESULT Execute() override {
        if (m_which == 2) return m_core->RunRescan();
        SetKind kind = m_which == 0 ? SetKind::AntiVirus : SetKind::ContentFiltering;
        // The start is noted before the update, which may take many minutes, so a next run time
        // asked for meanwhile is already based on this run.
        m_core->Ran(kind);
        return m_core->Run(kind);
    }
    HRESULT SetRunCount(LONG) override { return E_NOTIMPL; }
    HRESULT GetRunCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = -1;
        return S_OK;
    }

private:
    CorePtr m_core;
    int m_which = 0;
};

// The order is binding: the index is what CSchedule and CAction get as their number, and Init
// hands the third task to the core as the rescan task.
const GUID kTaskIds[3] = {kUpdateAvBasesTask, kUpdateAsBasesTask, kBackgroundScanTask};
const char16_t* const kTaskNames[3] = {
    u"Обновление антивирусных баз", u"Обновление баз контентной фильтрации", u"Фоновая проверка"};

// The COM object the service talks to. A non-null m_core means initialised; calls that may take
// long copy what they need under m_mu and then work without it, so Term can come in meanwhile.
class CUpdater : public platform::ComObject<CUpdater, IUpdater> {
public:
    ~CUpdater() override { Term(); }
    HRESULT Init(IUnknown* cfg, IUnknown* tasker, IUnknown* keeper) override {
        if (!cfg || !tasker || !keeper) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (m_core) return E_UNEXPECTED;
        auto core = std::make_shared<Core>();
        HRESULT hr = core->Bind(cfg, keeper);
        if (FAILED(hr)) return hr;
        ComPtr<ITasker> t;
        if (FAILED(hr = tasker->QueryInterface(IID_ITasker, t.put_void()))) return hr;
        // The last run times and plans must be in place before the first AddTask, since the
        // manager may ask for a run time from then on.
        core->Started();
        core->ReadSchedules();
        for (int i = 0; i < 3; ++i) {
            ComPtr<ITaskItem> task;
            if (FAILED(hr = t->CreateTask(task.put()))) break;
            ComPtr<CSchedule> schedule;
            ComPtr<CAction> action;
            if (FAILED(hr = CSchedule::CreateObject(schedule.put())) ||
                FAILED(hr = CAction::CreateObject(action.put())))
                break;
            schedule->Bind(core, i);
            action->Bind(core, i);
            Bstr name(kTaskNames[i]);
            task->SetId(kTaskIds[i]);
            task->SetName(name.get());
            if (FAILED(hr = task->SetHandlers(static_cast<ITaskSchedule*>(schedule.get()),
                                              static_cast<ITaskAction*>(action.get()))) ||
                FAILED(hr = t->AddTask(task.get())))
                break;
            // Stored only once the manager has taken the task, so that the clean-up below removes
            // just the tasks that were really added.
            m_tasks[i] = task;
        }
        // Undoes a partial start: the added tasks leave the queue and the core is shut, leaving
        // the object as before so that Init can be called again.
        if (FAILED(hr)) {
            for (int i = 0; i < 3; ++i)
                if (m_tasks[i]) t->RemoveTask(kTaskIds[i]);
            m_tasks = {};
            core->Unbind();
            return hr;
        }
        core->SetRescanTask(t, m_tasks[2]);
        m_core = core;
        m_tasker = t;
        return S_OK;
    }
    // May be called repeatedly, and the destructor does so too; without a running core it returns
    // S_FALSE. The tasks go first so that the manager starts nothing new, then Unbind stops a
    // download under way. An update still running keeps the core alive through its own reference.
    HRESULT Term() override {
        std::lock_guard lock(m_mu);
        if (!m_core) return S_FALSE;
        for (int i = 0; i < 3; ++i)
            if (m_tasks[i]) m_tasker->RemoveTask(kTaskIds[i]);
        m_tasks = {};
        m_core->Unbind();
        m_core.reset();
        m_tasker.reset();
        return S_OK;
    }
    HRESULT ReloadSettings() override {
        CorePtr core;
        ComPtr<ITasker> tasker;
        std::array<ComPtr<ITaskItem>, 3> tasks;
        {
            std::lock_guard lock(m_mu);
            if (!m_core) return E_UNEXPECTED;
            core = m_core;
            tasker = m_tasker;
            tasks = m_tasks;
            ++m_reloads;
        }
        // The plans have to be new before the tasks are queued again, or they would be placed by
        // the old times. Both steps run without m_mu, because the schedules may be called back.
        core->ReadSchedules();
        // The queue orders tasks by the time their schedule gave when they joined it.
        for (int i = 0; i < 3; ++i) tasker->UpdateTask(kTaskIds[i], tasks[i].get());
        return S_OK;
    }
    // Kind 0 is anti-virus and 1 content filtering. The update runs on the caller's thread to its
    // end, and S_FALSE tells that one of this kind was already running.
    HRESULT UpdateNow(DWORD kind) override {
        if (kind > 1) return E_INVALIDARG;
        CorePtr core;
        {
            std::lock_guard lock(m_mu);
            if (!m_core) return E_UNEXPECTED;
            core = m_core;
        }
        return core->Run(kind == 0 ? SetKind::AntiVirus : SetKind::ContentFiltering);
    }
    // The number of updates belongs to the core and starts again from zero after Term and Init,
    // while the number of reloads lasts as long as this object.
    HRESULT GetCounts(DWORD* updates, DWORD* reloads) override {
        if (!updates || !reloads) return E_POINTER;
        std::lock_guard lock(m_mu);
        *updates = m_core ? m_core->Updates() : 0;
        *reloads = m_reloads;
        return S_OK;
    }
    HRESULT StartBackgroundScan() override {
        CorePtr core;
        {
            std::lock_guard lock(m_mu);
            core = m_core;
        }
        return core ? core->StartBackgroundScan() : S_FALSE;
    }

private:
    // Guards the fields below. Where both are needed it is taken before the core's own lock, as in
    // GetCounts and Term; the core does not call back into this class.
    std::mutex m_mu;
    CorePtr m_core;
    ComPtr<ITasker> m_tasker;
    std::array<ComPtr<ITaskItem>, 3> m_tasks;
    DWORD m_reloads = 0;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_Updater, &platform::NewFactory<CUpdater>},
};

}  // namespace
}  // namespace updater

TVG_COM_SERVER(updater::kClasses, 101)
