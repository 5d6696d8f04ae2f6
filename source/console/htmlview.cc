// The HTML description view: the WebBrowser control in an ActiveX host window, its
// first navigation heard through DWebBrowserEvents2, documents written through the
// document's IPersistStreamInit, and the external object's calls given to the owner.
#include "htmlview.h"

#include <cstring>
#include <utility>

#include "consoleres.h"
#include "errortext.h"
#include "platform/com.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui/controls.h"

namespace console {

// The navigation sink: DWebBrowserEvents2 with one handled event, NavigateComplete2
// (the browser as VT_DISPATCH, the address as VT_VARIANT), forwarded to the view.
class [[gnu::visibility("hidden")]] CNavigationSink final
    : public platform::ComObject<CNavigationSink, platform::ui::NoNamesDispatch<IDispatch>> {
public:
    // The event interface is a dispinterface with no methods of its own beyond IDispatch, so the
    // IDispatch pointer serves for it.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != DIID_DWebBrowserEvents2) return false;
        *ppv = static_cast<IDispatch*>(this);
        return true;
    }
    // Needs a view whose host window already holds the browser control. The connection point and
    // cookie are stored only once the connection is made, so after a failure Unadvise has nothing
    // to disconnect.
    HRESULT Advise(CHtmlView * view) {
        if (!view) return E_INVALIDARG;
        try {
            m_pView = view;
            platform::ComPtr<IUnknown> control;
            ThrowIfFailed(AxHostGetControl(view->HostWindow(), control.put()));
            platform::ComPtr<IWebBrowser2> browser;
            ThrowIfFailed(control->QueryInterface(IID_IWebBrowser2, browser.put_void()));
            platform::ComPtr<IConnectionPointContainer> points;
            ThrowIfFailed(
                browser->QueryInterface(IID_IConnectionPointContainer, points.put_void()));
            platform::ComPtr<IConnectionPoint> point;
            ThrowIfFailed(points->FindConnectionPoint(DIID_DWebBrowserEvents2, point.put()));
            DWORD cookie = 0;
            ThrowIfFailed(point->Advise(static_cast<IDispatch*>(this), &cookie));
            m_point = std::move(point);
            m_cookie = cookie;
            return S_OK;
        } catch (const ComError& e) {
            return e.Error();
        }
    }
    // The view is forgotten first, so an event that arrives during the disconnection reaches
    // nobody. The point is moved out of the member, which makes a second call a harmless S_OK.
    HRESULT Unadvise() {
        m_pView = nullptr;
        if (!m_point) return S_OK;
        platform::ComPtr<IConnectionPoint> point = std::move(m_point);
        return point->Unadvise(std::exchange(m_cookie, 0));
    }

    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS * params, VARIANT*, EXCEPINFO*, UINT*)
        override {
        if (id != DISPID_NAVIGATECOMPLETE2) return S_OK;
        // Arguments come last first: the address, then the browser.
        if (!params || params->cArgs != 2 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
        VARIANT* url = &params->rgvarg[0];
        VARIANT* browser = &params->rgvarg[1];
        if (browser->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        // The view disconnects this sink and drops its reference inside this call, so no member
        // may be used after it.
        if (m_pView) m_pView->OnNavigateComplete(browser->pdispVal, url);
        return S_OK;
    }

private:
    // Not counted: the view clears it through Unadvise before it goes away.
    CHtmlView* m_pView = nullptr;
    platform::ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

namespace {

// The browser's document host flags: a dialog's look, no help menu, no borders or
// scroll bars, no theme.
constexpr DWORD kDocHostFlags = DOCHOSTUIFLAG_DIALOG | DOCHOSTUIFLAG_DISABLE_HELP_MENU |
                                DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO |
                                DOCHOSTUIFLAG_NOTHEME | DOCHOSTUIFLAG_NO3DOUTERBORDER;
static_assert(kDocHostFlags == 0x0028000F);
constexpr DWORD kHostStyle = 0x56000000;  // child, visible, clipping siblings and children
constexpr UINT kTopNoMoveNoSize = 0x203;  // SWP_NOSIZE | SWP_NOMOVE | SWP_NOOWNERZORDER

// Throws on failure, so it must be called inside a try block that ends in ShowError.
platform::ComPtr<IWebBrowser2> BrowserOf(HWND host) {
    platform::ComPtr<IUnknown> control;
    ThrowIfFailed(AxHostGetControl(host, control.put()));
    platform::ComPtr<IWebBrowser2> browser;
    ThrowIfFailed(control->QueryInterface(IID_IWebBrowser2, browser.put_void()));
    return browser;
}

}  // namespace

CHtmlView::CHtmlView() = default;

CHtmlView::~CHtmlView() {
    // The sink and the browser hold each other while connected.
    if (CNavigationSink* sink = std::exchange(m_pSink, nullptr)) {
        // Disconnecting must come before the release: the browser's own reference would otherwise
        // keep the sink alive with a pointer to a destroyed view.
        sink->Unadvise();
        sink->Release();
    }
    // A host that outlives its page's view must not call a view that is gone.
    platform::ComPtr<IUnknown> site;
    platform::ComPtr<IAxWinHostWindow> host;
    if (m_hWndHost && SUCCEEDED(AxHostGetHost(m_hWndHost, site.put())) &&
        SUCCEEDED(site->QueryInterface(IID_IAxWinHostWindow, host.put_void())))
        host->SetExternalDispatch(nullptr);
}

// Must be called from a catch handler, because it rethrows the exception in flight to find its
// type. A ComError is shown with the details it carries; another exception is shown by the HRESULT
// derived from it.
void CHtmlView::ShowError() {
    HRESULT hr = HResultOfCurrentException();
    ComError error(hr);
    try {
        throw;
    } catch (const ComError& e) {
        error = e;
    } catch (...) {
    }
    std::u16string caption = LoadConsoleString(IDS_PRODUCT_NAME);
    std::u16string text = ComposeErrorText(IDS_OPERATION_FAILED, error);
    MessageBoxW(m_hWndHost, text.c_str(), caption.c_str(), MB_OK | MB_ICONWARNING);
}

void CHtmlView::Create(HWND parent, CHtmlViewOwner* owner, const RECT& rect) {
    try {
        m_pOwner = owner;
        // The host makes the control its window text names.
        WCHAR clsid[40];
        // The braced text of a GUID takes 38 characters and a terminator, so 40 is enough; 0 would
        // mean it did not fit.
        if (StringFromGUID2(CLSID_WebBrowser, clsid, 40) == 0) ThrowIfFailed(E_UNEXPECTED);
        m_hWndHost = CreateWindowExW(0, AXHOST_CLASSW, clsid, kHostStyle, rect.left, rect.top,
                                     rect.right - rect.left, rect.bottom - rect.top, parent,
                                     nullptr, nullptr, nullptr);
        if (!m_hWndHost) ThrowIfFailed(E_FAIL);
        SetWindowPos(m_hWndHost, HWND_TOP, 0, 0, 0, 0, kTopNoMoveNoSize);

        platform::ComPtr<IWebBrowser2> browser = BrowserOf(m_hWndHost);
        if (CNavigationSink* old = std::exchange(m_pSink, nullptr)) {
            old->Unadvise();
            old->Release();
        }
        CNavigationSink* sink = nullptr;
        ThrowIfFailed(CNavigationSink::CreateObject(&sink));
        // The sink is stored before it is connected, so that the destructor still releases it if
        // Advise fails and throws.
        m_pSink = sink;
        // Connects before the navigation starts. If the completion were missed, m_bReady would
        // stay false and LoadHtml would only go on storing texts.
        ThrowIfFailed(sink->Advise(this));

        platform::Bstr blank(u"about:blank");
        // The variant borrows the string that blank owns and frees, so it must not be cleared with
        // VariantClear.
        VARIANT url;
        VariantInit(&url);
        url.vt = VT_BSTR;
        url.bstrVal = blank.get();
        ThrowIfFailed(browser->Navigate2(&url, nullptr, nullptr, nullptr, nullptr));

        platform::ComPtr<IUnknown> site;
        ThrowIfFailed(AxHostGetHost(m_hWndHost, site.put()));
        platform::ComPtr<IAxWinAmbientDispatch> ambient;
        ThrowIfFailed(site->QueryInterface(IID_IAxWinAmbientDispatch, ambient.put_void()));
        ThrowIfFailed(ambient->put_DocHostFlags(kDocHostFlags));
        ThrowIfFailed(ambient->put_AllowContextMenu(VARIANT_FALSE));
        platform::ComPtr<IAxWinHostWindow> hostWindow;
        ThrowIfFailed(site->QueryInterface(IID_IAxWinHostWindow, hostWindow.put_void()));
        // AddRef on the view counts nothing, so the host's pointer does not keep the view alive;
        // the destructor takes it back.
        ThrowIfFailed(hostWindow->SetExternalDispatch(this));
    } catch (...) {
        ShowError();
    }
}

void CHtmlView::OnNavigateComplete(IDispatch*, VARIANT*) {
    // Only the first completed navigation is the view's: the sink goes after it.
    platform::ComPtr<IUnknown> control;
    platform::ComPtr<IWebBrowser2> browser;
    // These checks decide only whether the sink is dropped. The view becomes ready and loads its
    // text even when they fail.
    if (SUCCEEDED(AxHostGetControl(m_hWndHost, control.put())) &&
        SUCCEEDED(control->QueryInterface(IID_IWebBrowser2, browser.put_void())) && m_pSink) {
        // The member is emptied before the sink is disconnected, so neither a nested call nor the
        // destructor can release it a second time.
        CNavigationSink* sink = std::exchange(m_pSink, nullptr);
        sink->Unadvise();
        sink->Release();
    }
    // Must be set before LoadHtml, which would otherwise put the text back into m_bstrPending.
    // With no text waiting, an empty document is loaded.
    m_bReady = true;
    platform::Bstr pending = std::move(m_bstrPending);
    LoadHtml(pending.get() ? pending.get() : u"");
}

void CHtmlView::LoadHtml(LPCWSTR text) {
    try {
        if (!m_bReady) {
            m_bstrPending = platform::Bstr(std::u16string_view(text ? text : u""));
            return;
        }
        platform::ComPtr<IStream> stream;
        ThrowIfFailed(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()));
        // The byte order mark of little-endian UTF-16, which tells the HTML parser how to read the
        // bytes that follow.
        static constexpr BYTE kMark[2] = {0xFF, 0xFE};
        ThrowIfFailed(stream->Write(kMark, 2, nullptr));
        std::size_t chars = text ? std::char_traits<char16_t>::length(text) : 0;
        std::string bytes;
        bytes.reserve(chars * 2);
        // Writes each UTF-16 unit low byte first to match the mark, whatever the machine's own
        // order: "A", 0x0041, becomes 41 00.
        for (std::size_t i = 0; i < chars; ++i) {
            bytes.push_back(char(text[i] & 0xFF));
            bytes.push_back(char(text[i] >> 8));
        }
        if (!bytes.empty())
            ThrowIfFailed(stream->Write(bytes.data(), ULONG(bytes.size()), nullptr));

        platform::ComPtr<IWebBrowser2> browser = BrowserOf(m_hWndHost);
        platform::ComPtr<IDispatch> document;
        ThrowIfFailed(browser->get_Document(document.put()));
        // get_Document can succeed and still give no document, so the pointer is tested apart from
        // the result.
        if (!document) ThrowIfFailed(E_UNEXPECTED);
        platform::ComPtr<IPersistStreamInit> persist;
        ThrowIfFailed(document->QueryInterface(IID_IPersistStreamInit, persist.put_void()));
        ThrowIfFailed(persist->InitNew());
        STATSTG stat{};
        ThrowIfFailed(stream->Stat(&stat, STATFLAG_NONAME));
        LARGE_INTEGER start{};
        // Writing left the position at the end, and Load reads from the current position; without
        // the rewind it would find no text.
        ThrowIfFailed(stream->Seek(start, STREAM_SEEK_SET, nullptr));
        ThrowIfFailed(persist->Load(stream.get()));
    } catch (...) {
        ShowError();
    }
}

// Hands out the pointer without counting it, in keeping with AddRef and Release, which do nothing.
// Only the two interfaces the view implements are answered.
HRESULT CHtmlView::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
}

// Reports no type information, so callers have to find methods through GetIDsOfNames.
HRESULT CHtmlView::GetTypeInfoCount(UINT* count) {
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT CHtmlView::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    return E_NOTIMPL;
}

// Turns a name into its place in m_names, adding it when new. In an empty list "Next" gets 1,
// "Close" gets 2, and a later "next" gets 1 again. Entries must never be removed or reordered,
// because the document may keep the ids it was given.
HRESULT CHtmlView::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_INVALIDARG;
    if (count == 0) return S_OK;
    if (!names[0]) return E_INVALIDARG;
    std::u16string_view name(names[0]);
    std::u16string lower = platform::AsciiLower(name);
    DISPID found = DISPID_UNKNOWN;
    for (std::size_t i = 0; i < m_names.size(); ++i)
        if (platform::AsciiLower(m_names[i]) == lower) found = DISPID(i + 1);
    HRESULT hr = S_OK;
    if (found == DISPID_UNKNOWN) {
        // At the limit only new names are refused; those already listed were found above and keep
        // their ids.
        if (m_names.size() < kMaxExternalNames) {
            m_names.emplace_back(name);
            found = DISPID(m_names.size());
        } else {
            hr = DISP_E_UNKNOWNNAME;
        }
    }
    ids[0] = found;
    // Names after the first are those of arguments, which the view does not know. The call then
    // reports DISP_E_UNKNOWNNAME, though ids[0] still holds the method's id.
    for (UINT i = 1; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CHtmlView::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
    // Valid ids run from 1 to the number of names. The test for less than 1 comes first, so a
    // negative id is never converted to a huge unsigned value.
    if (id < 1 || std::size_t(id) > m_names.size()) return DISP_E_MEMBERNOTFOUND;
    // The owner may load a new document: the name stays, the vector only grows.
    std::u16string name = m_names[std::size_t(id) - 1];
    // The call's flags and arguments are ignored and no result is written, so reading the name as
    // a property reaches the owner just as a method call does.
    if (m_pOwner) m_pOwner->OnExternalCall(this, name.c_str());
    return S_OK;
}

}  // namespace console
