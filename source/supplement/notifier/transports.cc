// Net send and event-log transports over the platform's message and event-log
// services.
#include "transports.h"

#include <string>

#include "platform/eventlog.h"
#include "platform/lmmsg.h"

namespace notifier {
namespace {
// Turns one queued message into a single platform call, with null strings read as empty. Net send
// passes on the subject alone, the event log subject and body, and a failure comes back as the
// HRESULT.
std::u16string ToText(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}
}  // namespace

HRESULT CNetsendTransport::Send(NotifyMessage m) {
    std::u16string text = ToText(m.bsSubject);
    std::u16string to = ToText(m.bsTo);
    // An empty recipient becomes null, which addresses every logged-in user. The length is in
    // bytes: six characters make 12.
    NET_API_STATUS st = NetMessageBufferSend(nullptr, to.empty() ? nullptr : to.c_str(), nullptr,
                                             reinterpret_cast<BYTE*>(text.data()),
                                             DWORD(text.size() * sizeof(char16_t)));
    return st == 0 ? S_OK : E_FAIL;
}

CEventlogTransport::CEventlogTransport() : m_source(RegisterEventSourceW(nullptr, u"ZTR")) {}

CEventlogTransport::~CEventlogTransport() {
    if (m_source) DeregisterEventSource(m_source);
}

HRESULT CEventlogTransport::Send(NotifyMessage m) {
    // Registration happens once, in the constructor; if it failed, each send fails here.
    if (!m_source) return E_FAIL;
    std::u16string text = ToText(m.bsSubject) + u"\r\n" + ToText(m.bsBody);
    LPCWSTR strings[1] = {text.c_str()};
    if (!ReportEventW(m_source, EVENTLOG_WARNING_TYPE, 0, kNotificationEventId, nullptr, 1, 0,
                      strings, nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

}  // namespace notifier
