// The transports of the Net send and event-log channels (the mail transport is the
// shared CDOTransport).
//
// Thread-safety: used by the sender thread only.
#pragma once

#include "common/notify/notifytransport.h"
#include "platform/types.h"

namespace notifier {

// Writes the subject to the terminals of the user named by bsTo, or of every
// logged-in user when bsTo is empty. E_FAIL when nothing could be written.
class CNetsendTransport : public CNotifyTransport {
public:
    HRESULT Send(NotifyMessage message) override;
};

// One warning event 0x41090001 under the source "ZTR": subject, CR LF, body.
class CEventlogTransport : public CNotifyTransport {
public:
    CEventlogTransport();
    ~CEventlogTransport() override;
    bool Registered() const { return m_source != nullptr; }
    HRESULT Send(NotifyMessage message) override;

private:
    HANDLE m_source = nullptr;
};

inline constexpr DWORD kNotificationEventId = 0x41090001;

}  // namespace notifier
