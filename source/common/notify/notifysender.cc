// The notification sender of the mail plug-ins.
#include "common/notify/notifysender.h"

#include <string>

#include "platform/wintime.h"

namespace notify {
namespace {

// Cuts at any one of the separator characters and drops empty pieces: "a;;b c" with "; " gives
// "a", "b" and "c". After the last piece `at` becomes size + 1, which ends the loop.
std::vector<std::u16string> Split(std::u16string_view text, std::u16string_view separators) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of(separators, at);
        if (end == std::u16string_view::npos) end = text.size();
        if (end > at) out.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A BSTR for the duration of one call.
using platform::Bstr;

std::u16string Str(BSTR b) {
    return std::u16string(platform::BstrView(b));
}

}  // namespace

std::vector<std::u16string> SplitAddressListSmtp(std::u16string_view text) {
    return Split(text.substr(0, 255), u"; ");
}

std::vector<std::u16string> SplitAddressListStore(std::u16string_view text) {
    return Split(text, u"; \t,");
}

// The arguments are checked before the lock is taken. A second Init changes nothing and keeps the
// first pair of objects; Reset must come before another one.
HRESULT CNotifySender::Init(ICfgMgr* cfg, INotifier* notifier) {
    if (!cfg || !notifier) return E_INVALIDARG;
    std::lock_guard lock(m_lock);
    if (m_initialised) return E_UNEXPECTED;
    m_cfg = platform::ComPtr<ICfgMgr>(cfg);
    m_notifier = platform::ComPtr<INotifier>(notifier);
    m_initialised = true;
    return S_OK;
}

// Waits for a running Send, since both hold m_lock, so the two interfaces are not released in the
// middle of a notification.
void CNotifySender::Reset() {
    std::lock_guard lock(m_lock);
    if (!m_initialised) return;
    m_cfg.reset();
    m_notifier.reset();
    m_initialised = false;
}

// Takes no lock: Send calls it with m_lock held, and m_cfg must be set. Any failure on the way to
// the items gives an empty list, which Send treats as nothing to notify.
std::vector<NotifyItemT> CNotifySender::EnabledTemplates(NotifyTypeT type) {
    std::vector<NotifyItemT> kept;
    Bstr ns(u"local");
    platform::ComPtr<IUnknown> section;
    if (FAILED(m_cfg->RequestObject(ns.get(), IID_INoticeCfg, FALSE, section.put(), nullptr)) ||
        !section)
        return kept;
    platform::ComPtr<INoticeCfg> notice;
    if (FAILED(section.As(&notice))) return kept;
    UINT count = 0;
    NotifyItemT* items = nullptr;
    if (FAILED(notice->getNotificationsByType(type, &count, &items)) || !items) return kept;
    for (UINT i = 0; i < count; ++i) {
        if (items[i].dwEnabled) {
            kept.push_back(items[i]);  // takes the strings over
        } else {
            // A disabled item is not passed on, so its strings are released here. The kept ones
            // must not be cleared, as Send still reads them.
            NotifyItemClear(items[i]);
        }
    }
    // Frees the array alone; the strings were either taken over or cleared in the loop.
    CoTaskMemFree(items);
    return kept;
}

// The lock is held for the whole call, including the filler and each Notify. The mutex is not
// recursive, so a filler must not call back into the same sender.
HRESULT CNotifySender::Send(NotifyTypeT type, const MacroFiller& fill,
                            const NotifyRecipients& recipients) {
    std::lock_guard lock(m_lock);
    if (!m_initialised) return S_OK;
    std::vector<NotifyItemT> items = EnabledTemplates(type);
    Bstr product(u"ZTR");
    for (NotifyItemT& item : items) {
        // Each template gets a fresh macro table, so the filler runs once per enabled template,
        // not once per event.
        CMacroText macros;
        if (fill) fill(macros);
        Bstr subject(macros.ExpandMacros(Str(item.bsSubj)));
        Bstr body(macros.ExpandMacros(Str(item.bsBody)));
        if (item.dwEmailNotifyEnabled) {
            // The fixed list, the message's recipients and its sender are independent switches.
            // With all three set and filled, one template queues three mails with the same subject
            // and body. Each list goes to the notifier whole, unlike Net send below.
            if (SysStringLen(item.bsEmailNotifyTo) != 0)
                m_notifier->Notify(kNotifyMail, product.get(), item.bsEmailNotifyTo, subject.get(),
                                   body.get());
            if (item.dwEmailNotifyRecvers && !recipients.recipients.empty()) {
                Bstr to(recipients.recipients);
                m_notifier->Notify(kNotifyMail, product.get(), to.get(), subject.get(), body.get());
            }
            if (item.dwEmailNotifySenders && !recipients.sender.empty()) {
                Bstr to(recipients.sender);
                m_notifier->Notify(kNotifyMail, product.get(), to.get(), subject.get(), body.get());
            }
        }
        if (item.dwNetsendNotifyEnabled) {
            // One notification per address, with the subject as its only text: "pc1;pc2" queues
            // two.
            for (const auto& address : m_split(Str(item.bsNetsendNotifyTo))) {
                Bstr to(address);
                m_notifier->Notify(kNotifyNetSend, nullptr, to.get(), subject.get(), nullptr);
            }
        }
        if (item.dwEvtlogNotifyEnabled)
            m_notifier->Notify(kNotifyEventLog, nullptr, nullptr, subject.get(), body.get());
        // The last use of the item's strings; clearing them earlier would pull bsEmailNotifyTo and
        // bsNetsendNotifyTo from under the calls above.
        NotifyItemClear(item);
    }
    return S_OK;
}

void FillSmtpMacros(CMacroText& m, const SmtpNotifyInfo& info) {
    m.Set(CMacroText::kPercent, u"%");
    m.Set(CMacroText::kObjectType, info.objectType.c_str());
    m.Set(CMacroText::kObjectName, info.objectName.c_str());
    // Submit and receive time share this one text, as the info carries a single message time. The
    // processed time is the clock at the moment of filling.
    std::u16string received = FormatFileTimeText(info.messageTime, true);
    m.Set(CMacroText::kSubmitTime, received.c_str());
    m.Set(CMacroText::kRecvTime, received.c_str());
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    m.Set(CMacroText::kProcessedTime, FormatFileTimeText(now, true).c_str());
    m.Set(CMacroText::kCc, info.cc.c_str());
    m.Set(CMacroText::kTo, info.to.c_str());
    m.Set(CMacroText::kServerName, info.serverName.c_str());
    m.Set(CMacroText::kFrom, info.from.c_str());
    std::string size = std::to_string(info.contentSize);
    // to_string yields ASCII digits and no more, so widening char by char is exact: 1536 becomes
    // u"1536".
    std::u16string sizeText(size.begin(), size.end());
    m.Set(CMacroText::kContentLength, sizeText.c_str());
    m.Set(CMacroText::kSubject, info.subject.c_str());
    m.Set(CMacroText::kAction, info.actionText.c_str());
    m.Set(CMacroText::kScannerVersion, info.version.c_str());
    m.Set(CMacroText::kScannerVendor, info.vendor.c_str());
}

}  // namespace notify
