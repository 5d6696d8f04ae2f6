// The outbreak preventer: trigger loading, counting, ticking and notifications.
#include "service/outbreak.h"

#include <algorithm>

#include "common/macrotext.h"
#include "config/cfgmgr.h"
#include "platform/codepage.h"
#include "platform/comobj.h"
#include "platform/computer.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace svc {
namespace {

// Turns routed detections into administrator notifications. OnLogEvent and Tick both take the
// preventer's lock and pass the event, or the elapsed second, to each loaded trigger; the trigger
// counts within its window and calls the notifier itself. Count triggers send from the tick,
// same-name triggers straight from the event. Init loads the triggers and then starts the timer
// thread that drives Tick; Term stops that thread before it drops the triggers, the notifier and
// the configuration, after which Init may be called again.
constexpr WCHAR kSender[] = u"ZTR";
constexpr WORD kRussian = 1049;

std::u16string Str(BSTR s) {
    return std::u16string(platform::BstrView(s));
}

// One string of this program's string table in the given language; empty when the
// table has none.
std::u16string LoadStringForLanguage(UINT id, WORD language) {
    // String tables are stored in blocks of 16 strings, and the resource name is the block number
    // counted from 1. Id 103 is in block 103 / 16 + 1 = 7, at position 103 % 16 = 7.
    HMODULE module = platform::ThisModule();
    HRSRC res = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
    if (!res) return {};
    HGLOBAL data = LoadResource(module, res);
    auto* p = static_cast<const WCHAR*>(LockResource(data));
    DWORD size = SizeofResource(module, res) / sizeof(WCHAR);
    if (!p) return {};
    const WCHAR* end = p + size;
    // Each entry is a length followed by that many characters, with no terminator, so one step
    // skips 1 + *p. An unused id has length 0 and gives an empty string. The bounds checks keep a
    // short block from being read past its end.
    for (UINT i = 0; i < id % 16 && p < end; ++i) p += 1 + *p;
    if (p >= end || p + 1 + *p > end) return {};
    return std::u16string(p + 1, *p);
}

using platform::Bstr;

}  // namespace

// The texts have to be copied, because LoadTriggers frees the records as soon as the triggers are
// built, while a trigger uses its texts for its whole life.
TriggerSettings TriggerSettings::FromRecord(const OutbreakTriggerT& r) {
    TriggerSettings s;
    s.id = r.id;
    s.triggerType = r.type;
    s.name = Str(r.Name);
    s.desc = Str(r.Desc);
    s.enabled = r.Enabled;
    s.occurences = r.Occurences;
    s.period = r.Period;
    s.periodType = r.PeriodType;
    s.subj = Str(r.Subj);
    s.body = Str(r.Body);
    s.emailNotifyEnabled = r.EmailNotifyEnabled;
    s.emailNotifyTo = Str(r.EmailNotifyTo);
    s.emailNotifyCc = Str(r.EmailNotifyCc);
    s.netsendNotifyEnabled = r.NetsendNotifyEnabled;
    s.netsendNotifyTo = Str(r.NetsendNotifyTo);
    s.evtlogNotifyEnabled = r.EvtlogNotifyEnabled;
    return s;
}

// The result is compared with a count of one-second ticks: period 5 of type 2 gives 300 ticks. A
// period of 0 acts like 1, since the first tick already ends the window.
DWORD PeriodSeconds(DWORD period, DWORD periodType) {
    switch (periodType) {
        case 1:
            return period;
        case 2:
            return period * 60;
        case 3:
            return period * 3600;
        case 4:
            return period * 86400;
        default:
            return 1;
    }
}

std::vector<std::u16string> SplitRecipients(std::u16string_view text) {
    std::vector<std::u16string> names;
    // The cut comes before the split, so a name that crosses the limit is kept in shortened form.
    text = text.substr(0, std::min<std::size_t>(text.size(), 255));
    std::u16string current;
    for (char16_t c : text) {
        if (c == u';' || c == u' ') {
            if (!current.empty()) names.push_back(std::move(current));
            // A moved-from string has an unspecified value; clearing it makes sure the next name
            // starts empty.
            current.clear();
        } else {
            current += c;
        }
    }
    // The last name has no separator behind it. For "a; b" the loop stores "a" at the semicolon
    // and nothing at the space, and "b" is stored here.
    if (!current.empty()) names.push_back(std::move(current));
    return names;
}

// Threshold and window length are fixed at construction; changed settings take effect through the
// new trigger objects that Reload builds.
COutbreakTrigger::COutbreakTrigger(const TriggerSettings& settings, INotifier* notifier)
    : m_notifier(platform::ComPtr<INotifier>::Share(notifier)),
      m_settings(settings),
      m_threshold(settings.occurences),
      m_periodSeconds(PeriodSeconds(settings.period, settings.periodType)) {}

COutbreakTrigger::~COutbreakTrigger() = default;

// Expands subject and body once and reuses them for every channel. Results of the single sends are
// dropped so that one failing channel does not hold back the next; S_OK therefore means attempted,
// not delivered. Count triggers pass an empty name.
HRESULT COutbreakTrigger::Notify(DWORD count, const std::string& name) {
    if (!m_notifier) return E_UNEXPECTED;
    CMacroText macros;
    macros.SetOccurrenceNumber(platform::DecimalText(count).c_str());
    macros.SetPeriodLength(platform::DecimalText(m_settings.period).c_str());
    macros.SetVirusName(platform::FromCodePage(name, CP_ACP).text.c_str());
    WCHAR computer[16] = {};
    DWORD size = 16;
    if (GetComputerNameW(computer, &size)) macros.SetServerName(computer);
    // Period types 1 to 4 select string ids 103 to 106. For any other type the macro is not set.
    if (m_settings.periodType >= 1 && m_settings.periodType <= 4)
        macros.SetPeriodType(LoadStringForLanguage(102 + m_settings.periodType, kRussian).c_str());

    Bstr subject(macros.ExpandMacros(m_settings.subj));
    Bstr body(macros.ExpandMacros(m_settings.body));
    Bstr sender(kSender);
    if (m_settings.emailNotifyEnabled) {
        // The Cc list gets a message of its own, so it is served even when the To list is empty.
        for (const auto* to : {&m_settings.emailNotifyTo, &m_settings.emailNotifyCc}) {
            if (to->empty()) continue;
            Bstr recipients(*to);
            m_notifier->Notify(kNotifyMail, sender.get(), recipients.get(), subject.get(),
                               body.get());
        }
    }
    if (m_settings.netsendNotifyEnabled) {
        // A net send message carries the subject alone, and each name gets a separate call.
        Bstr empty(u"");
        for (const auto& n : SplitRecipients(m_settings.netsendNotifyTo)) {
            Bstr recipient(n);
            m_notifier->Notify(kNotifyNetSend, sender.get(), recipient.get(), subject.get(),
                               empty.get());
        }
    }
    if (m_settings.evtlogNotifyEnabled) {
        Bstr empty(u"");
        m_notifier->Notify(kNotifyEventLog, sender.get(), empty.get(), subject.get(), body.get());
    }
    return S_OK;
}

// Only marks the threshold as reached; the next OnTick sends. With a threshold of 5, seven
// detections between two ticks give one message that reports 7.
void CCountTrigger::OnEvent(LONG kind, const std::string&) {
    if (!Accepts(kind)) return;
    ++m_count;
    if (m_count >= m_threshold) m_thresholdReached = 1;
}

void CCountTrigger::OnTick() {
    // Sending comes before the window check below, so a threshold reached in the last second of a
    // window is still reported. m_notified limits the trigger to one message per window.
    if (!m_notified && m_thresholdReached) {
        Notify(m_count, std::string());
        m_notified = 1;
    }
    // Windows follow one another and do not slide: with a threshold of 5, three detections at the
    // end of one window and three at the start of the next send nothing.
    if (++m_elapsed >= m_periodSeconds) {
        m_count = 0;
        m_elapsed = 0;
        m_thresholdReached = 0;
        m_notified = 0;
    }
}

void CSameNameTrigger::OnEvent(LONG kind, const std::string& name) {
    if (kind != 2 && kind != 3) return;
    // A name seen for the first time is inserted with count 0.
    DWORD& count = m_names[name];
    ++count;
    // Equality, not >=, gives one message per name and window: with a threshold of 3 the third
    // detection sends, the fourth does not.
    if (count == m_threshold) Notify(count, name);
}

// A name counted in one window stays with count 0 through the next and is erased at the end of
// that one if it was not seen again.
void CSameNameTrigger::OnTick() {
    if (++m_elapsed < m_periodSeconds) return;
    m_elapsed = 0;
    // Names not seen in the window that ended are forgotten; the rest start again.
    for (auto it = m_names.begin(); it != m_names.end();) {
        if (it->second == 0) {
            it = m_names.erase(it);
        } else {
            it->second = 0;
            ++it;
        }
    }
}

// The caller has to check for null; LoadTriggers skips such a record and keeps loading the others.
std::unique_ptr<COutbreakTrigger> CreateTrigger(const TriggerSettings& s, INotifier* notifier) {
    switch (s.triggerType) {
        case 1:
            return std::make_unique<CInfectedTrigger>(s, notifier);
        case 2:
            return std::make_unique<CSameNameTrigger>(s, notifier);
        case 3:
            return std::make_unique<CSuspiciousTrigger>(s, notifier);
        case 4:
            return std::make_unique<CDamagedTrigger>(s, notifier);
        default:
            return nullptr;
    }
}

COutbreakTimerThread::COutbreakTimerThread() : CNamedThread(u"OutbreakPreventer") {
    InitializeCriticalSection(&m_cs);
}

COutbreakTimerThread::~COutbreakTimerThread() {
    // The thread must have ended before the lock and m_owner go away, as Run reads m_owner and
    // Stop itself enters the lock.
    Stop();
    DeleteCriticalSection(&m_cs);
}

HRESULT COutbreakTimerThread::Start(COutbreakPreventer* owner) {
    if (!owner) return E_INVALIDARG;
    platform::CriticalSectionLock lock(m_cs);
    // A set owner marks the thread as started. It is cleared again when the start fails, so that
    // Start can be retried.
    if (m_owner) return E_UNEXPECTED;
    m_owner = owner;
    if (FAILED(CNamedThread::Start(false))) {
        m_owner = nullptr;
        return E_FAIL;
    }
    return S_OK;
}

// Waits with this object's own lock held, which Run never takes. A caller must not hold the
// preventer's lock, because a tick in progress needs it to finish.
HRESULT COutbreakTimerThread::Stop() {
    platform::CriticalSectionLock lock(m_cs);
    CNamedThread::Stop(INFINITE, false);
    m_owner = nullptr;
    return S_OK;
}

DWORD COutbreakTimerThread::Run() {
    platform::UniqueHandle timer(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (!timer) return 0xFFFFFFFFu;
    for (;;) {
        LARGE_INTEGER due;
        // Negative means relative, in units of 100 ns: 10,000,000 of them are one second. The
        // timer is one-shot and armed again on each pass, so a slow tick delays the next one
        // instead of letting ticks pile up.
        due.QuadPart = -10000000LL;
        SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE);
        // The stop event comes first because the wait reports the lowest signalled index, so a
        // stop wins over a tick that is due at the same moment.
        HANDLE handles[2] = {m_stopEvent, timer.get()};
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1) {
            // The owner is set before the thread starts and cleared only after it ended.
            if (m_owner) m_owner->Tick();
            continue;
        }
        return r == WAIT_OBJECT_0 ? 0 : 0xFFFFFFFEu;
    }
}

COutbreakPreventer::COutbreakPreventer() {
    InitializeCriticalSection(&m_cs);
}

COutbreakPreventer::~COutbreakPreventer() {
    // Ends the timer thread while the lock its tick uses still exists.
    if (m_state != kIdle) Term();
    m_triggers.clear();
    m_notifier.reset();
    m_cfg.reset();
    DeleteCriticalSection(&m_cs);
}

HRESULT COutbreakPreventer::Init(IUnknown* cfgMgr, IUnknown* notifier) {
    if (!cfgMgr || !notifier) return E_INVALIDARG;
    platform::CriticalSectionLock lock(m_cs);
    if (m_state != kIdle) return E_UNEXPECTED;
    platform::ComPtr<ICfgMgr> cfg;
    if (FAILED(cfgMgr->QueryInterface(IID_ICfgMgr, cfg.put_void()))) return E_INVALIDARG;
    platform::ComPtr<INotifier> n;
    if (FAILED(notifier->QueryInterface(IID_INotifier, n.put_void()))) return E_FAIL;
    // Set before LoadTriggers, which hands m_notifier to each trigger it creates.
    m_notifier = std::move(n);
    std::list<std::unique_ptr<COutbreakTrigger>> triggers;
    HRESULT hr = LoadTriggers(cfg.get(), &triggers);
    // The timer starts last, as the final step that can fail. A first tick waits for the lock held
    // here and then finds the state already kRunning.
    if (SUCCEEDED(hr) && !m_manualTicks) hr = m_timer.Start(this);
    if (FAILED(hr)) {
        m_notifier.reset();
        return E_FAIL;
    }
    m_triggers.swap(triggers);
    m_cfg = std::move(cfg);
    m_state = kRunning;
    return S_OK;
}

HRESULT COutbreakPreventer::Term() {
    {
        platform::CriticalSectionLock lock(m_cs);
        if (m_state != kRunning) return E_UNEXPECTED;
        // With the lock released for the wait below, this state makes ticks and detections do
        // nothing and turns away a second Term, an Init or a Reload.
        m_state = kStopping;
    }
    m_timer.Stop();
    std::list<std::unique_ptr<COutbreakTrigger>> gone;
    platform::CriticalSectionLock lock(m_cs);
    gone.swap(m_triggers);
    gone.clear();
    m_notifier.reset();
    m_cfg.reset();
    m_state = kIdle;
    return S_OK;
}

HRESULT COutbreakPreventer::Reload() {
    platform::CriticalSectionLock lock(m_cs);
    if (m_state != kRunning) return E_UNEXPECTED;
    std::list<std::unique_ptr<COutbreakTrigger>> triggers;
    HRESULT hr = LoadTriggers(m_cfg.get(), &triggers);
    if (FAILED(hr)) return hr;
    // The new triggers start with zero counts, so a successful reload also restarts every window.
    m_triggers.swap(triggers);
    return S_OK;
}

// Call with m_cs held and m_notifier set. On failure the list may be partly filled; both callers
// then discard it.
HRESULT COutbreakPreventer::LoadTriggers(ICfgMgr* cfg,
                                         std::list<std::unique_ptr<COutbreakTrigger>>* out) {
    if (!cfg) return E_UNEXPECTED;
    platform::ComPtr<IUnknown> section;
    HRESULT hr =
        cfg->RequestObject(Bstr(u"local").get(), IID_IOutbreakCfg, FALSE, section.put(), nullptr);
    if (FAILED(hr) || !section) return E_FAIL;
    platform::ComPtr<IOutbreakCfg> oc;
    hr = section.As(&oc);
    if (FAILED(hr) || !oc) return E_NOINTERFACE;
    DWORD count = 0;
    OutbreakTriggerT* records = nullptr;
    hr = oc->GetTriggers(&count, &records);
    if (FAILED(hr)) return E_FAIL;
    try {
        for (DWORD i = 0; i < count; ++i) {
            if (!records[i].Enabled) continue;
            auto t = CreateTrigger(TriggerSettings::FromRecord(records[i]), m_notifier.get());
            if (t) out->push_back(std::move(t));
        }
    } catch (...) {
        // The records belong to this method, so they are freed on the exception path as well as on
        // the normal one.
        FreeOutbreakTriggers(records, count);
        return E_OUTOFMEMORY;
    }
    FreeOutbreakTriggers(records, count);
    return S_OK;
}

// Exceptions must not cross the interface, so a failure only loses this detection. The caller gets
// S_OK in that case too, and also when the preventer is not running.
HRESULT COutbreakPreventer::OnLogEvent(LONG kind, BSTR name) {
    try {
        // Converted before the lock is taken, to keep the locked part short.
        std::string narrow = platform::ToCodePage(platform::BstrView(name), CP_ACP).text;
        platform::CriticalSectionLock lock(m_cs);
        if (m_state == kRunning)
            for (auto& t : m_triggers) t->OnEvent(kind, narrow);
    } catch (...) {
    }
    return S_OK;
}

void COutbreakPreventer::Tick() {
    platform::CriticalSectionLock lock(m_cs);
    if (m_state != kRunning) return;
    for (auto& t : m_triggers) t->OnTick();
}

// Counts the loaded triggers: disabled records and those of unknown type are not among them.
std::size_t COutbreakPreventer::TriggerCount() {
    platform::CriticalSectionLock lock(m_cs);
    return m_triggers.size();
}

// The object comes back idle and ignores detections until Init succeeds. The cast names one
// interface because the class reaches IUnknown through two.
HRESULT CreateOutbreakPreventer(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    COutbreakPreventer* p = nullptr;
    HRESULT hr = COutbreakPreventer::CreateObject(&p);
    if (FAILED(hr)) return hr;
    *out = static_cast<ILogEventSink*>(p);
    return S_OK;
}

}  // namespace svc
