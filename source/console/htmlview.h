// CHtmlView: a short HTML text written by a property page, shown in a WebBrowser
// control on that page, whose script and links call back into the page through the
// document's external object. The view is that external object: every method name
// that script asks for is accepted (DISPID = its position + 1, names compared
// without case), and each call of one is handed to the owner by the name as it was
// first asked for.
//
// How a page uses it: a CHtmlView member, CHtmlView::Create(page, this, rect) in
// WM_INITDIALOG (the page derives from CHtmlViewOwner), then LoadHtml with the whole
// document each time what it describes changes. Texts given before the browser's
// first navigation (to "about:blank") has completed are kept, the last one wins, and
// shown once it has. The host window is a child of the page and goes with it.
//
// Thread-safety: apartment-bound; every call on the page's thread.
#pragma once

#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/ui/ole.h"
#include "platform/ui/winuser.h"
#include "platform/unknown.h"

namespace console {

class CHtmlView;

// What the view's owner hears: a call of the document's external object.
class CHtmlViewOwner {
public:
    virtual void OnExternalCall(CHtmlView* view, LPCWSTR method) = 0;

protected:
    ~CHtmlViewOwner() = default;
};

class CNavigationSink;

// A view keeps at most this many distinct method names: a document that asks for more
// gets DISP_E_UNKNOWNNAME, and its owner hears nothing of them.
inline constexpr std::size_t kMaxExternalNames = 256;

class [[gnu::visibility("hidden")]] CHtmlView final : public IDispatch {
public:
    CHtmlView();
    CHtmlView(const CHtmlView&) = delete;
    CHtmlView& operator=(const CHtmlView&) = delete;
    virtual ~CHtmlView();

    // Failures are shown by the view (the console's warning, owned by its host) and the
    // page goes on without a working description.
    void Create(HWND parent, CHtmlViewOwner * owner, const RECT& rect);
    void LoadHtml(LPCWSTR text);

    // IUnknown: the view lives as long as its page, not by references.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override {
        return 1;
    }
    ULONG Release() override {
        return 1;
    }
    // IDispatch: the document's external object.
    HRESULT GetTypeInfoCount(UINT * count) override;
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo * *info) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR * names, UINT count, LCID lcid, DISPID * ids)
        override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS * params,
                   VARIANT * result, EXCEPINFO * excep, UINT * argErr) override;

    // The sink's NavigateComplete2, with the event's two arguments (not used).
    void OnNavigateComplete(IDispatch * browser, VARIANT * url);

    HWND HostWindow() const {
        return m_hWndHost;
    }
    bool IsReady() const {
        return m_bReady;
    }

private:
    void ShowError();

    HWND m_hWndHost = nullptr;
    CHtmlViewOwner* m_pOwner = nullptr;
    CNavigationSink* m_pSink = nullptr;  // held
    bool m_bReady = false;
    platform::Bstr m_bstrPending;
    std::vector<std::u16string> m_names;
};

}  // namespace console
