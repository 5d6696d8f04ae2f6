// Notifier: the service's component that delivers notifications by mail, by a
// message on the terminals of logged-in users ("Net send") and into the event log.
// Notify only queues; one sender thread sends the messages one after the other.
//
// Thread-safety: the object is free-threaded.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_Notifier = platform::MakeGuid("4cc9ed0a-338f-4c46-8695-79010c109b65");
inline constexpr IID IID_INotifier = platform::MakeGuid("37ec4db4-44a1-431e-912b-17061ef833a3");

// Notification channels.
inline constexpr DWORD kNotifyMail = 1;
inline constexpr DWORD kNotifyNetSend = 2;
inline constexpr DWORD kNotifyEventLog = 3;

struct INotifier : IUnknown {
    // Keeps the configuration manager and starts the sender (once: after Term the
    // object does not start again).
    virtual HRESULT Init(IUnknown* cfgMgr) = 0;
    // Releases the configuration manager and stops the sender.
    virtual HRESULT Term() = 0;
    // Queues one notification; the strings stay the caller's. For mail the sender is
    // always the configured notification address.
    virtual HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) = 0;

protected:
    ~INotifier() = default;
};
TVG_DECLARE_IID(INotifier, IID_INotifier);

// Every process that uses the interface registers its cross-process table.
#include "notifier/notifier_rpc.h"
