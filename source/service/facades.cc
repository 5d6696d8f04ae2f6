// The report, notifier and log facades: binding checks and forwarding.
#include "service/facades.h"

#include "service/servicelog.h"

namespace svc {
namespace {

BSTR Copy(BSTR s) {
    return s ? SysAllocStringLen(s, SysStringLen(s)) : SysAllocString(u"");
}

constexpr WCHAR kSender[] = u"ZTR";

}  // namespace

CReportFacade::CReportFacade() {
    InitializeCriticalSection(&m_cs);
}

CReportFacade::~CReportFacade() {
    if (m_tasker) m_tasker->Release();
    if (m_reportMgr) m_reportMgr->Release();
    DeleteCriticalSection(&m_cs);
}

HRESULT CReportFacade::Init(IUnknown* reportMgr, IUnknown* tasker) {
    platform::CriticalSectionLock lock(m_cs);
    if (!reportMgr || !tasker) return E_INVALIDARG;
    if (m_initialised) return E_UNEXPECTED;
    IReportMgr* r = nullptr;
    ITasker* t = nullptr;
    HRESULT hr1 = reportMgr->QueryInterface(IID_IReportMgr, reinterpret_cast<void**>(&r));
    HRESULT hr2 = tasker->QueryInterface(IID_ITasker, reinterpret_cast<void**>(&t));
    if (FAILED(hr1) || FAILED(hr2)) {
        if (SUCCEEDED(hr1) && r) r->Release();
        if (SUCCEEDED(hr2) && t) t->Release();
        return E_FAIL;
    }
    m_reportMgr = r;
    m_tasker = t;
    m_initialised = true;
    return S_OK;
}

HRESULT CReportFacade::Term() {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_initialised) return E_UNEXPECTED;
    m_reportMgr->Release();
    m_reportMgr = nullptr;
    m_tasker->Release();
    m_tasker = nullptr;
    m_initialised = false;
    return S_OK;
}

HRESULT CReportFacade::ReloadSettings() {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_initialised || !m_reportMgr) return E_UNEXPECTED;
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
    if (!m_reportMgr) return E_UNEXPECTED;
    return m_reportMgr->EnumReports(count, reports);
}

CNotifierFacade::CNotifierFacade() {
    InitializeCriticalSection(&m_cs);
}

CNotifierFacade::~CNotifierFacade() {
    if (m_notifier) m_notifier->Release();
    DeleteCriticalSection(&m_cs);
}

HRESULT CNotifierFacade::Init(IUnknown* notifier) {
    platform::CriticalSectionLock lock(m_cs);
    if (!notifier) return E_POINTER;
    INotifier* n = nullptr;
    if (FAILED(notifier->QueryInterface(IID_INotifier, reinterpret_cast<void**>(&n))) || !n)
        return E_FAIL;
    if (m_notifier) m_notifier->Release();
    m_notifier = n;
    return S_OK;
}

HRESULT CNotifierFacade::Term() {
    platform::CriticalSectionLock lock(m_cs);
    if (m_notifier) m_notifier->Release();
    m_notifier = nullptr;
    return S_OK;
}

HRESULT CNotifierFacade::SendTestMail(BSTR recipients, BSTR subject, BSTR body) {
    platform::CriticalSectionLock lock(m_cs);
    if (!m_notifier) return E_FAIL;
    BSTR from = SysAllocString(kSender);
    BSTR to = Copy(recipients), subj = Copy(subject), text = Copy(body);
    HRESULT hr = (from && to && subj && text)
                     ? m_notifier->Notify(kNotifyMail, from, to, subj, text)
                     : E_OUTOFMEMORY;
    for (BSTR s : {from, to, subj, text}) SysFreeString(s);
    return FAILED(hr) ? E_FAIL : S_OK;
}

std::vector<std::u16string> SplitNetRecipients(std::u16string_view list) {
    std::vector<std::u16string> out;
    std::u16string current;
    for (char16_t c : list) {
        if (c == u';' || c == u' ' || c == u'\t' || c == u',') {
            if (!current.empty()) out.push_back(std::move(current));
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
    std::u16string_view list =
        recipients ? std::u16string_view(recipients, SysStringLen(recipients)) : u"";
    for (const auto& name : SplitNetRecipients(list)) {
        BSTR from = SysAllocString(kSender);
        BSTR to = SysAllocStringLen(name.data(), UINT(name.size()));
        BSTR subj = Copy(text), body = Copy(text);
        HRESULT hr = (from && to && subj && body)
                         ? m_notifier->Notify(kNotifyNetSend, from, to, subj, body)
                         : E_OUTOFMEMORY;
        for (BSTR s : {from, to, subj, body}) SysFreeString(s);
        if (FAILED(hr)) return E_FAIL;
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

HRESULT CLogFacade::ReloadSettings() {
    if (!m_log) return E_UNEXPECTED;
    return m_log->Reload();
}

}  // namespace svc
