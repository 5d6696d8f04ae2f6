// CNotifySender: turns one filtering event into the notifications the administrator
// configured for its kind. It reads the enabled templates of the kind from the
// notification section at every Send, expands their subject and body with the
// event's macro values and queues one notification per channel and address list
// with the notifier. The mail plug-ins each own one; they differ in the macro
// values they fill (the filler given to Send) and in how a Net send list is split.
//
// Notification results are not examined: a notification that cannot be queued is
// lost, the filtering goes on.
//
// Thread-safety: the members are guarded by the object's lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/macrotext.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/comobj.h"
#include "sections/noticecfg.h"

namespace notify {

// The SMTP sink's rule: the first 255 characters, split at ";" and " ".
std::vector<std::u16string> SplitAddressListSmtp(std::u16string_view text);
// The store plug-in's rule: the whole text, split at ";", " ", tab and ",".
std::vector<std::u16string> SplitAddressListStore(std::u16string_view text);

// Sender of the scanned message, and its recipients ("to" + ";" + "cc").
struct NotifyRecipients {
    std::u16string sender;
    std::u16string recipients;
};

using AddressSplitter = std::vector<std::u16string> (*)(std::u16string_view);
using MacroFiller = std::function<void(CMacroText&)>;

class CNotifySender {
public:
    explicit CNotifySender(AddressSplitter split) : m_split(split) {}
    // E_INVALIDARG for a null argument, E_UNEXPECTED when already initialised.
    HRESULT Init(ICfgMgr* cfg, INotifier* notifier);
    void Reset();
    // Always S_OK; does nothing unless initialised.
    HRESULT Send(NotifyTypeT type, const MacroFiller& fill, const NotifyRecipients& recipients);

private:
    std::vector<NotifyItemT> EnabledTemplates(NotifyTypeT type);

    std::mutex m_lock;
    platform::ComPtr<ICfgMgr> m_cfg;
    platform::ComPtr<INotifier> m_notifier;
    bool m_initialised = false;
    AddressSplitter m_split;
};

// What the SMTP sink knows of a message, for its macro values.
struct SmtpNotifyInfo {
    std::u16string objectType;
    std::u16string objectName;
    FILETIME messageTime{};  // UTC
    std::u16string cc;
    std::u16string to;
    std::u16string serverName;
    std::u16string from;
    DWORD contentSize = 0;
    std::u16string subject;
    std::u16string actionText;
    std::u16string version;
    std::u16string vendor;
};
// The SMTP sink's macro values. All three time macros are local time with the zone.
void FillSmtpMacros(CMacroText& macros, const SmtpNotifyInfo& info);

}  // namespace notify
