// The queued notification and the transport interface every notification channel
// implements (mail, terminal message, event log).
//
// Thread-safety: a NotifyMessage is a plain value; a transport is used by one
// thread at a time.
#pragma once

#include <utility>

#include "platform/oleauto.h"
#include "platform/types.h"

// One notification. Copies duplicate the four strings byte for byte (null stays
// null); the record frees its strings.
struct NotifyMessage {
    DWORD dwChannel = 0;
    BSTR bsFrom = nullptr;
    BSTR bsTo = nullptr;
    BSTR bsSubject = nullptr;
    BSTR bsBody = nullptr;

    NotifyMessage() = default;
    // Copies of the given strings; `ok()` is false when a copy could not be made.
    NotifyMessage(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body)
        : dwChannel(channel),
          bsFrom(Dup(from)),
          bsTo(Dup(to)),
          bsSubject(Dup(subject)),
          bsBody(Dup(body)) {
        m_ok = (!from || bsFrom) && (!to || bsTo) && (!subject || bsSubject) && (!body || bsBody);
    }
    NotifyMessage(const NotifyMessage& o)
        : NotifyMessage(o.dwChannel, o.bsFrom, o.bsTo, o.bsSubject, o.bsBody) {}
    NotifyMessage(NotifyMessage&& o) noexcept { Swap(o); }
    NotifyMessage& operator=(NotifyMessage o) noexcept {
        Swap(o);
        return *this;
    }
    ~NotifyMessage() {
        SysFreeString(bsFrom);
        SysFreeString(bsTo);
        SysFreeString(bsSubject);
        SysFreeString(bsBody);
    }
    bool ok() const { return m_ok; }

private:
    static BSTR Dup(BSTR b) { return b ? SysAllocStringLen(b, SysStringLen(b)) : nullptr; }
    void Swap(NotifyMessage& o) noexcept {
        std::swap(dwChannel, o.dwChannel);
        std::swap(bsFrom, o.bsFrom);
        std::swap(bsTo, o.bsTo);
        std::swap(bsSubject, o.bsSubject);
        std::swap(bsBody, o.bsBody);
        std::swap(m_ok, o.m_ok);
    }
    bool m_ok = true;
};

class CNotifyTransport {
public:
    virtual ~CNotifyTransport() = default;
    virtual HRESULT Send(NotifyMessage message) = 0;
};
