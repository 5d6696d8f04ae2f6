// NoticeCfg: notification templates and the sender address of notification mail.
#include "sections/noticecfg.h"

#include <cstring>

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace {

// Letters and digits of the ASCII range and "@._-"; the empty text is valid.
bool IsValidNotifyAddress(std::u16string_view text) {
    // Only the set of characters is tested, not the form of an address: "a.b" passes, while
    // "a@b;c@d" is refused at the semicolon, so a list of addresses cannot be stored. For an empty
    // text the loop does not run and the result is true.
    for (char16_t c : text) {
        bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                  (c >= u'A' && c <= u'Z') || c == u'@' || c == u'.' || c == u'_' || c == u'-';
        if (!ok) return false;
    }
    return true;
}

// The stored form of one NotifyItemT. Each member registers itself with the record through `this`
// and hands over its name as a literal, so renaming the C++ member alone leaves that name as it
// was.
struct NotifyRecord : CCfgRecord {
    NotifyRecord() : CCfgRecord(u"item") {}
    CCfgGuid id{u"id", this};
    CCfgLong type{u"type", this};
    CCfgString bsName{u"bsName", this};
    CCfgString bsDesc{u"bsDesc", this};
    CCfgDword dwEnabled{u"dwEnabled", this};
    CCfgString bsSubj{u"bsSubj", this};
    CCfgString bsBody{u"bsBody", this};
    CCfgDword dwEmailNotifyEnabled{u"dwEmailNotifyEnabled", this};
    CCfgDword dwEmailNotifyFalsers{u"dwEmailNotifyFalsers", this};
    CCfgString bsEmailNotifyTo{u"bsEmailNotifyTo", this};
    CCfgDword dwEmailNotifyRecvers{u"dwEmailNotifyRecvers", this};
    CCfgDword dwEmailNotifySenders{u"dwEmailNotifySenders", this};
    CCfgString bsEmailNotifyCc{u"bsEmailNotifyCc", this};
    CCfgDword dwNetsendNotifyEnabled{u"dwNetsendNotifyEnabled", this};
    CCfgString bsNetsendNotifyTo{u"bsNetsendNotifyTo", this};
    CCfgDword dwEvtlogNotifyEnabled{u"dwEvtlogNotifyEnabled", this};

    // Copies all fields even after one has failed, so a failure can leave the record partly
    // filled. Callers therefore try it on a fresh record before they touch the list.
    HRESULT From(const NotifyItemT& ni) {
        HRESULT hr = S_OK;
        // Keeps the first failure: if bsDesc and bsBody are both refused, the caller gets the code
        // for bsDesc.
        auto keep = [&hr](HRESULT h) {
            if (FAILED(h) && SUCCEEDED(hr)) hr = h;
        };
        id.Set(ni.id);
        type.Set(ni.type);
        keep(bsName.SetBstr(ni.bsName));
        keep(bsDesc.SetBstr(ni.bsDesc));
        dwEnabled.Set(ni.dwEnabled);
        keep(bsSubj.SetBstr(ni.bsSubj));
        keep(bsBody.SetBstr(ni.bsBody));
        dwEmailNotifyEnabled.Set(ni.dwEmailNotifyEnabled);
        dwEmailNotifyFalsers.Set(ni.dwEmailNotifyFalsers);
        keep(bsEmailNotifyTo.SetBstr(ni.bsEmailNotifyTo));
        dwEmailNotifyRecvers.Set(ni.dwEmailNotifyRecvers);
        dwEmailNotifySenders.Set(ni.dwEmailNotifySenders);
        keep(bsEmailNotifyCc.SetBstr(ni.bsEmailNotifyCc));
        dwNetsendNotifyEnabled.Set(ni.dwNetsendNotifyEnabled);
        keep(bsNetsendNotifyTo.SetBstr(ni.bsNetsendNotifyTo));
        dwEvtlogNotifyEnabled.Set(ni.dwEvtlogNotifyEnabled);
        return hr;
    }
    // Strings are new copies; false when one could not be allocated (the record is
    // then cleared).
    bool To(NotifyItemT& ni) const {
        // Zeroed before anything can fail, so that the strings not yet copied are null, not
        // garbage, when NotifyItemClear runs.
        std::memset(&ni, 0, sizeof ni);
        ni.id = id.Get();
        ni.type = NotifyTypeT(type.Get());
        ni.dwEnabled = dwEnabled.Get();
        ni.dwEmailNotifyEnabled = dwEmailNotifyEnabled.Get();
        ni.dwEmailNotifyFalsers = dwEmailNotifyFalsers.Get();
        ni.dwEmailNotifyRecvers = dwEmailNotifyRecvers.Get();
        ni.dwEmailNotifySenders = dwEmailNotifySenders.Get();
        ni.dwNetsendNotifyEnabled = dwNetsendNotifyEnabled.Get();
        ni.dwEvtlogNotifyEnabled = dwEvtlogNotifyEnabled.Get();
        // The chain stops at the first null copy. If bsBody fails, the name, description and
        // subject are already set and get released, and the three strings after it are still null.
        // An empty text has to copy to a non-null BSTR, or it would count as a failed allocation.
        bool ok = (ni.bsName = bsName.Copy()) && (ni.bsDesc = bsDesc.Copy()) &&
                  (ni.bsSubj = bsSubj.Copy()) && (ni.bsBody = bsBody.Copy()) &&
                  (ni.bsEmailNotifyTo = bsEmailNotifyTo.Copy()) &&
                  (ni.bsEmailNotifyCc = bsEmailNotifyCc.Copy()) &&
                  (ni.bsNetsendNotifyTo = bsNetsendNotifyTo.Copy());
        if (!ok) NotifyItemClear(ni);
        return ok;
    }
};

// The whole content of the section: the list of templates and the sender address. The address
// field gets the validator as well, so the check belongs to the field and not only to
// setNotificationAddr.
struct NoticeRoot : CCfgRecord {
    NoticeRoot() : CCfgRecord(u"subset") {}
    CCfgRecordList<NotifyRecord> items{u"items", this};
    CCfgCheckedString bsNotifyAddr{u"bsNotifyAddr", this, &IsValidNotifyAddress};
};

using NotifyList = CCfgRecordList<NotifyRecord>;

// Serves the section from m_data, which holds the lock (cs) and the record tree (root). The
// methods that change the list take the lock first and then test ReadOnlyFlag, so the answer still
// holds while they edit.
class CNoticeCfg
    : public platform::ComObject<CNoticeCfg, platform::DispatchImpl<CNoticeCfg, INoticeCfg>,
                                 CCfgSubsetImpl<CNoticeCfg, NoticeRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_INoticeCfg;

    static std::span<const platform::DispMember<CNoticeCfg>> DispatchMembers() {
        // Only the address pair can be called by name through IDispatch; the methods that take
        // records or arrays are not listed. The ids count from 0x60020000 in the row order of
        // NoticeCfgRpc: five methods come before the pair, which gives 5 and 6. The array is
        // static because the returned span only points to it.
        static const platform::DispMember<CNoticeCfg> kMembers[] = {
            TVG_DISP_MEMBER(CNoticeCfg, u"getNotificationAddr", 0x60020005, getNotificationAddr),
            TVG_DISP_MEMBER(CNoticeCfg, u"setNotificationAddr", 0x60020006, setNotificationAddr),
        };
        return kMembers;
    }

    // The new record joins the list only after From has succeeded, so a refused text leaves the
    // list as it was. An id that is already present is not looked for.
    HRESULT addNotification(NotifyItemT ni) override {
        CfgLock lock(m_data.cs);
        if (ReadOnlyFlag()) return E_UNEXPECTED;
        auto r = NotifyList::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        if (HRESULT hr = r->From(ni); FAILED(hr)) return hr;
        m_data.root.items.items().push_back(std::move(r));
        return S_OK;
    }
    HRESULT delNotification(GUID id) override {
        CfgLock lock(m_data.cs);
        if (ReadOnlyFlag()) return E_UNEXPECTED;
        auto& items = m_data.root.items.items();
        auto it = Find(id);
        if (it == items.end()) return E_INVALIDARG;
        items.erase(it);
        return S_OK;
    }
    HRESULT setNotification(GUID id, NotifyItemT ni) override {
        CfgLock lock(m_data.cs);
        if (ReadOnlyFlag()) return E_UNEXPECTED;
        // The id inside the item must equal the one asked for, so an update cannot turn one
        // notification into another.
        if (id != ni.id) return E_INVALIDARG;
        auto it = Find(id);
        if (it == m_data.root.items.items().end()) return E_INVALIDARG;
        // Checked on a record of its own first, so a refused text changes nothing.
        auto r = NotifyList::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        if (HRESULT hr = r->From(ni); FAILED(hr)) return hr;
        // Writes into the record already in the list, so the notification keeps its place in the
        // order.
        return (*it)->From(ni);
    }
    // On success the caller owns the array and the strings in it: it clears each element, then
    // frees the array with CoTaskMemFree.
    HRESULT getNotifications(UINT* size, NotifyItemT** out) override {
        CfgLock lock(m_data.cs);
        return Copy(size, out, [](const NotifyRecord&) { return true; });
    }
    HRESULT getNotificationsByType(NotifyTypeT type, UINT* size, NotifyItemT** out) override {
        CfgLock lock(m_data.cs);
        return Copy(size, out, [type](const NotifyRecord& r) { return r.type.Get() == type; });
    }
    HRESULT getNotificationAddr(BSTR* p) override {
        return cfgsection::GetField(m_data, m_data.root.bsNotifyAddr, p, E_INVALIDARG);
    }
    HRESULT setNotificationAddr(BSTR v) override {
        CfgLock lock(m_data.cs);
        std::u16string_view text = platform::BstrView(v);
        // Tested here before the field does it, so that the caller gets the section's own error
        // code. An empty text passes and so clears the address.
        if (!IsValidNotifyAddress(text)) return NOTICECFG_E_BADADDRESS;
        return m_data.root.bsNotifyAddr.Set(text);
    }

private:
    // The caller must hold the lock, and the iterator is good only until the list changes. With
    // equal ids the first in list order is found, so delNotification removes one at a time.
    NotifyList::Items::iterator Find(const GUID& id) {
        auto& items = m_data.root.items.items();
        for (auto it = items.begin(); it != items.end(); ++it)
            if ((*it)->id.Get() == id) return it;
        return items.end();
    }

    // Runs under the caller's lock and passes over the list twice, first to count and then to
    // fill, so pred must give the same answer both times. With stored types 1, 2, 1 and a request
    // for type 1, n is 2 and the first and third records land in arr[0] and arr[1].
    template <class Pred>
    HRESULT Copy(UINT* size, NotifyItemT** out, Pred pred) {
        if (!size || !out) return E_POINTER;
        const auto& items = m_data.root.items.items();
        std::size_t n = 0;
        for (const auto& r : items) n += pred(*r) ? 1 : 0;
        NotifyItemT* arr = CfgTaskAllocArray<NotifyItemT>(n);
        // A null array is read as lack of memory even when n is 0, so an empty result relies on
        // CfgTaskAllocArray giving a non-null pointer for no elements.
        if (!arr) return E_OUTOFMEMORY;
        std::size_t i = 0;
        for (const auto& r : items) {
            if (!pred(*r)) continue;
            // To has already cleared arr[i] when it fails, so only the elements before it are
            // released here. The caller's size and out are written after the loop and stay
            // untouched on this path.
            if (!r->To(arr[i])) {
                for (std::size_t k = 0; k < i; ++k) NotifyItemClear(arr[k]);
                CoTaskMemFree(arr);
                return E_OUTOFMEMORY;
            }
            ++i;
        }
        *size = UINT(n);
        *out = arr;
        return S_OK;
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_NoticeCfg, &platform::NewFactory<CNoticeCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
