// The report, notifier and log facades: binding checks and forwarding.
#include "service/facades.h"

#include <algorithm>
#include <new>

#include "platform/oleauto.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "service/servicelog.h"
#include "service/svcevents.h"

namespace svc {
namespace {

// Puts three thin COM-style facades in front of the report manager, the notifier and the log: a
// call is refused while its component is not bound, otherwise passed on. The report and notifier
// facades are bound by Init and unbound by Term, and hold their lock across the forwarded call, so
// Term cannot release a component in mid-call. Test messages also pass a rate limit and are
// logged, granted or refused, before anything reaches the notifier.
constexpr WCHAR kNotifySender[] = u"ZTR";

// A notification of the test methods; its texts are copies, a null text the empty
// one. Any failure, allocation included, is E_FAIL to the console.
HRESULT NotifyCopies(INotifier* notifier, DWORD kind, std::u16string_view to,
                     std::u16string_view subject, std::u16string_view body) {
    try {
        platform::Bstr from(kNotifySender), recipients(to), subj(subject), text(body);
        HRESULT hr = notifier->Notify(kind, from.get(), recipients.get(), subj.get(), text.get());
        // Success codes such as S_FALSE also come back as S_OK.
        return FAILED(hr) ? E_FAIL : S_OK;
    } catch (const std::bad_alloc&) {
        return E_FAIL;
    }
}

// Who asked for a test message, as the log names them: the remote console's
// certificate name, the local user, or the service itself for a call from inside.
std::u16string CallerName() {
    const platform::rpc::CallerIdentity caller = platform::rpc::CurrentCaller();
    if (!caller.valid) return u"(service)";
    std::u16string name = platform::ToUtf16(caller.name);
    // A caller without a name is still identifiable in the log by its uid.
    if (name.empty()) name = u"uid " + platform::DecimalText(caller.uid);
    return caller.remote ? u"remote " + name : name;
}

// Logs one request: the caller, the channel and how many messages it asked for.
void LogTestRequest(bool queued, DWORD channel, std::size_t messages) {
    const std::u16string who = CallerName();
    ReportEventArgs(queued ? ev::kTestNotificationQueued : ev::kTestNotificationRefused,
                    who.c_str(), LONG(messages), int(channel));
}

}  // namespace

CReportFacade::CReportFacade() {
    InitializeCriticalSection(&m_cs);
}

CReportFacade::~CReportFacade() {
    DeleteCriticalSection(&m_cs);
}

HRESULT CReportFacade::Init(IUnknown* reportMgr, IUnknown* tasker) {
    platform::CriticalSectionLock lock(m_cs);
    if (!reportMgr || !tasker) return E_INVALIDARG;
    if (m_initialised) return E_UNEXPECTED;
    platform::ComPtr<IReportMgr> r;
    platform::ComPtr<ITasker> t;
    // Both queries fill locals first, so if either fails the facade stays unbound and an interface
    // already obtained is released on return.
    HRESULT hr1 = reportMgr->QueryInterface(IID_IReportMgr, r.put_void());
    HRESULT hr2 = tasker->QueryInterface(IID_ITasker, t.put_void());
    if (FAILED(hr1) || FAILED(hr2)) return E_FAIL;
    m_reportMgr = std::move(r);
    m_tasker = std::move(t);
    m_initialised = true;
    return S_OK;
}

HRESULT CReportFacade::Term() {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_initialised) return E_UNEXPECTED;
    m_reportMgr.reset();
    m_tasker.reset();
    m_initialised = false;
    return S_OK;
}

HRESULT CReportFacade::ReloadSettings() {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_initialised || !m_reportMgr) return E_UNEXPECTED;
    // The manager's own result is not passed on; S_OK means only that the facade was bound.
    m_reportMgr->ReloadSettings();
    return S_OK;
}

HRESULT CReportFacade::StartReport(GUID reportId) {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_initialised) return E_UNEXPECTED;
    return m_reportMgr->StartReport(reportId);
}

HRESULT CReportFacade::EnumReports(DWORD* count, ReportStatusEntry** reports) {
    platform::CriticalSectionLock lock(m_cs);
    // Init and Term change the pointer and m_initialised together under the lock, so this test is
    // equivalent to checking the flag.
    if (!m_reportMgr) return E_UNEXPECTED;
    return m_reportMgr->EnumReports(count, reports);
}

CNotifierFacade::CNotifierFacade() {
    InitializeCriticalSection(&m_cs);
}

CNotifierFacade::~CNotifierFacade() {
    DeleteCriticalSection(&m_cs);
}

HRESULT CNotifierFacade::Init(IUnknown* notifier) {
    platform::CriticalSectionLock lock(m_cs);
    if (!notifier) return E_POINTER;
    platform::ComPtr<INotifier> n;
    if (FAILED(notifier->QueryInterface(IID_INotifier, n.put_void())) || !n) return E_FAIL;
    // A second Init replaces the notifier held; a failed one leaves it in place.
    m_notifier = std::move(n);
    return S_OK;
}

HRESULT CNotifierFacade::Term() {
    platform::CriticalSectionLock lock(m_cs);
    m_notifier.reset();
    return S_OK;
}

// Sliding one-minute window with one time stamp per message; the caller must hold m_cs. At tick
// 100000 a stamp of 40000 is dropped and one of 40001 still counts. The request is granted whole
// or not at all, and a refusal adds no stamps.
bool CNotifierFacade::TakeAllowance(std::size_t count) {
    const ULONGLONG now = GetTickCount64();
    std::erase_if(m_sent, [now](ULONGLONG t) { return now - t >= 60000; });
    if (count > kTestMessagesPerMinute || m_sent.size() + count > kTestMessagesPerMinute)
        return false;
    m_sent.insert(m_sent.end(), count, now);
    return true;
}

HRESULT CNotifierFacade::SendTestMail(BSTR recipients, BSTR subject, BSTR body) {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_notifier) return E_FAIL;
    // One message, but every address of the list receives it.
    const std::size_t addresses =
        std::max<std::size_t>(1, SplitNetRecipients(platform::BstrView(recipients)).size());
    const bool allowed = TakeAllowance(addresses);
    LogTestRequest(allowed, kNotifyMail, addresses);
    if (!allowed) return E_FAIL;
    return NotifyCopies(m_notifier.get(), kNotifyMail, platform::BstrView(recipients),
                        platform::BstrView(subject), platform::BstrView(body));
}

// Runs of separators give no empty names: "a; b,,c" yields a, b and c.
std::vector<std::u16string> SplitNetRecipients(std::u16string_view list) {
    std::vector<std::u16string> out;
    std::u16string current;
    for (char16_t c : list) {
        if (c == u';' || c == u' ' || c == u'\t' || c == u',') {
            if (!current.empty()) out.push_back(std::move(current));
            // Needed after the move, which leaves the string's content unspecified.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

HRESULT CNotifierFacade::SendTestNetMessage(BSTR recipients, BSTR text) {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_notifier) return E_FAIL;
    const std::vector<std::u16string> names = SplitNetRecipients(platform::BstrView(recipients));
    // Nobody to send to is a success that uses no allowance and leaves no log entry.
    if (names.empty()) return S_OK;
    const bool allowed = TakeAllowance(names.size());
    LogTestRequest(allowed, kNotifyNetSend, names.size());
    if (!allowed) return E_FAIL;
    // The first failure ends the loop. If the second of three names fails, the first has been
    // handed over, the third is not tried, and all three stay charged to the allowance.
    for (const auto& name : names) {
        HRESULT hr = NotifyCopies(m_notifier.get(), kNotifyNetSend, name, platform::BstrView(text),
                                  platform::BstrView(text));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CLogFacade::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ILogFacade) return E_NOINTERFACE;
    *ppv = static_cast<ILogFacade*>(this);
    return S_OK;
}

// Takes no lock here, unlike the other facades, so concurrent calls reach the log's Reload
// unserialised.
HRESULT CLogFacade::ReloadSettings() {
    if (!m_log) return E_UNEXPECTED;
    return m_log->Reload();
}

}  // namespace svc
