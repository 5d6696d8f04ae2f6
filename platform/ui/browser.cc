// The WebBrowser control of the window model: an HTML view window inside its host,
// a document that holds the view's text, navigation that completes on the window's
// thread with its events, and the document's external object carried to the host.
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "internal.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/ole.h"

using platform::ComPtr;
using platform::ui::detail::Find;
using platform::ui::detail::Kind;
using platform::ui::detail::S;

// Models the WebBrowser control on top of a plain view window, from class registration to events.
// The registered factory creates a browser, a show verb gives it a child window and a document,
// and the window's shared record points back at the browser. Link clicks and script calls arrive
// with a window handle and use that record, under the shared lock, to find the browser or its
// host. A navigation is posted to the window's thread, where it empties the document and then
// tells the connected sinks. The window can go before the objects do, so the browser and the
// document both cope with having no view.
bool DecodeDocumentBytes(const BYTE* data, std::size_t size, std::u16string* text) {
    if (!text || (size && !data) || size > kMaxDocumentBytes) return false;
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        if (size % 2) return false;
        std::u16string t((size - 2) / 2, u'\0');
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = char16_t(data[2 + 2 * i] | (data[3 + 2 * i] << 8));
        // Halves of a pair that are not a pair are no text.
        for (std::size_t i = 0; i < t.size(); ++i) {
            char16_t c = t[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 >= t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) return false;
                ++i;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                return false;
            }
        }
        *text = std::move(t);
        return true;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    bool invalid = false;
    std::u16string t = platform::DecodeUtf8(bytes, &invalid);
    if (invalid) return false;
    *text = std::move(t);
    return true;
}

namespace {

// The document: its text is the view window's, so what the page wrote is what a
// snapshot shows.
class Document : public platform::ComObject<Document, platform::ui::NoNamesDispatch<IDispatch>,
                                            IPersistStreamInit> {
public:
    // The document, the connection point, the browser and the factory all set this to false.
    static constexpr bool kCountsInModule = false;
    // The window is borrowed. Clients can keep the document after the window is gone, so
    // DestroyView calls Forget to drop the handle.
    explicit Document(HWND view) : view_(view) {}
    void Forget() { view_ = nullptr; }

    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID{};
        return S_OK;
    }
    HRESULT IsDirty() override { return S_FALSE; }
    // Replaces the whole text of the view. Nothing is shown until all bytes have been read and
    // decoded, so a failed load leaves the old text in place.
    HRESULT Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        if (!view_) return E_UNEXPECTED;
        // One byte past the limit tells a stream that is too large from one that fits.
        std::string bytes;
        BYTE chunk[8192];
        for (;;) {
            ULONG got = 0;
            HRESULT hr = stream->Read(chunk, ULONG(sizeof chunk), &got);
            if (FAILED(hr)) return hr;
            // A read may return fewer bytes than asked for, so only a count of zero ends the loop.
            if (got == 0) break;
            bytes.append(reinterpret_cast<const char*>(chunk), got);
            // Tested after every chunk, so an endless stream is cut off at most one chunk past the
            // limit.
            if (bytes.size() > kMaxDocumentBytes) return E_OUTOFMEMORY;
        }
        std::u16string text;
        if (!DecodeDocumentBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), &text))
            return E_INVALIDARG;
        SetWindowTextW(view_, text.c_str());
        return S_OK;
    }
    // Writes the byte order mark and then UTF-16 with the low byte first, which is the form Load
    // recognises by its first two bytes.
    HRESULT Save(IStream* stream, BOOL) override {
        if (!stream) return E_POINTER;
        std::u16string text = platform::ui::HtmlViewText(view_);
        std::string bytes("\xFF\xFE", 2);
        for (char16_t c : text) {
            bytes.push_back(char(c & 0xFF));
            bytes.push_back(char(c >> 8));
        }
        ULONG written = 0;
        HRESULT hr = stream->Write(bytes.data(), ULONG(bytes.size()), &written);
        if (FAILED(hr)) return hr;
        // A stream that reports success but took fewer bytes is treated as full, so a cut-off
        // document is not reported as saved.
        return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        // Matches what Save writes: two bytes for the mark and two for each UTF-16 unit, so "abc"
        // needs 8.
        size->QuadPart = 2 + 2 * ULONGLONG(platform::ui::HtmlViewText(view_).size());
        return S_OK;
    }
    HRESULT InitNew() override {
        if (!view_) return E_UNEXPECTED;
        SetWindowTextW(view_, u"");
        return S_OK;
    }

private:
    HWND view_;
};

class WebBrowser;

// The browser's one connection point: DWebBrowserEvents2.
class EventPoint : public platform::ComObject<EventPoint, IConnectionPoint> {
public:
    static constexpr bool kCountsInModule = false;
    explicit EventPoint(IConnectionPointContainer* owner) : owner_(owner) {}
    ~EventPoint() override { Clear(); }

    HRESULT GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_DWebBrowserEvents2;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (!container) return E_POINTER;
        std::lock_guard g(mu_);
        *container = owner_;
        // The owner is gone once Clear has run. The caller then gets a null container along with
        // the error.
        if (!owner_) return E_UNEXPECTED;
        owner_->AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        *cookie = 0;
        // Accepts a sink that knows the event interface or, failing that, plain IDispatch. The
        // reference from QueryInterface is the one the table keeps until Unadvise or Clear.
        IDispatch* events = nullptr;
        if (FAILED(
                sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&events))) &&
            FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&events))))
            return CONNECT_E_CANNOTCONNECT;
        std::lock_guard g(mu_);
        if (sinks_.size() >= 64) {
            // The table is full, so the reference just obtained has to be given back here.
            events->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        *cookie = ++next_;
        // Cookies count up from 1, so the map's key order is also the order of connection, which
        // Fire relies on.
        sinks_[*cookie] = events;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        IDispatch* events;
        {
            std::lock_guard g(mu_);
            auto it = sinks_.find(cookie);
            if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
            events = it->second;
            sinks_.erase(it);
        }
        // Released after the lock is dropped. The last release can run the sink's own code, and a
        // call from there back into this object would block on a mutex that is not recursive.
        events->Release();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** connections) override {
        if (connections) *connections = nullptr;
        return E_NOTIMPL;
    }

    // Each sink connected when the event happens hears it, in the order they came; a
    // sink that unadvises itself (or another) while it is told is not told again.
    void Fire(DISPID id, DISPPARAMS* params) {
        // Works from a copy of the cookies, because a sink may connect or disconnect others while
        // it is being told, which would upset a loop over the map itself.
        std::vector<DWORD> cookies;
        {
            std::lock_guard g(mu_);
            for (auto& [c, s] : sinks_) cookies.push_back(c);
        }
        for (DWORD c : cookies) {
            IDispatch* events = nullptr;
            {
                std::lock_guard g(mu_);
                auto it = sinks_.find(c);
                if (it == sinks_.end()) continue;
                events = it->second;
                // The extra reference keeps the sink alive through its call even if it disconnects
                // itself meanwhile.
                events->AddRef();
            }
            // Called without the lock so that the sink may use Advise and Unadvise. Its result is
            // ignored, so one failing sink does not keep the event from the others.
            events->Invoke(id, IID{}, 0, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
            events->Release();
        }
    }
    void Clear() {
        std::map<DWORD, IDispatch*> gone;
        {
            std::lock_guard g(mu_);
            // The table is emptied under the lock and the sinks are released outside it, for the
            // same reason as in Unadvise.
            gone.swap(sinks_);
            owner_ = nullptr;
        }
        for (auto& [c, s] : gone) s->Release();
    }

private:
    std::mutex mu_;
    IConnectionPointContainer* owner_;  // not held: the browser holds this point
    std::map<DWORD, IDispatch*> sinks_;
    DWORD next_ = 0;
};

// The view and document exist together, from the first show verb until Close, InPlaceDeactivate or
// destruction. The site is held by reference, and the event point lives as long as the browser or
// longer, if a client keeps it.
class WebBrowser
    : public platform::ComObject<WebBrowser, platform::ui::NoNamesDispatch<IWebBrowser2>,
                                 IOleObject, IOleInPlaceObject, IConnectionPointContainer> {
public:
    static constexpr bool kCountsInModule = false;

    HRESULT FinalConstruct() {
        EventPoint* p = nullptr;
        // The point gets a plain pointer back to the browser. A counted one would form a cycle and
        // neither object would ever be freed.
        HRESULT hr = EventPoint::CreateObject(&p, static_cast<IConnectionPointContainer*>(this));
        if (FAILED(hr)) return hr;
        events_ = ComPtr<EventPoint>::Attach(p);
        return S_OK;
    }
    ~WebBrowser() override {
        DestroyView();
        // The member is emptied before the release, so code run by the site's release finds no
        // stale pointer here.
        if (site_) std::exchange(site_, nullptr)->Release();
        // A client may still hold the connection point, so its pointer to this browser has to be
        // cleared.
        if (events_) events_->Clear();
    }
    bool QueryExtra(REFIID riid, void** ppv) {
        // IOleWindow is a base of IOleInPlaceObject and not listed as an interface of its own, so
        // a request for it is answered here.
        if (riid == IID_IOleWindow) {
            *ppv = static_cast<IOleWindow*>(static_cast<IOleInPlaceObject*>(this));
            return true;
        }
        return false;
    }

    // IWebBrowser2
    HRESULT Navigate2(VARIANT* url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        if (!url) return E_INVALIDARG;
        // Callers may wrap the address in a variant that refers to another variant. One such level
        // is unwrapped.
        const VARIANT* v = url->vt == (VT_VARIANT | VT_BYREF) ? url->pvarVal : url;
        if (!v) return E_INVALIDARG;
        std::u16string address;
        if (v->vt == VT_BSTR)
            address = v->bstrVal ? v->bstrVal : u"";
        else if (v->vt == (VT_BSTR | VT_BYREF) && v->byref && *static_cast<BSTR*>(v->byref))
            address = *static_cast<BSTR*>(v->byref);
        else
            return E_INVALIDARG;
        return Navigate(address) ? S_OK : E_FAIL;
    }
    HRESULT get_Document(IDispatch** document) override {
        if (!document) return E_POINTER;
        *document = nullptr;
        // Before the view has been created there is no document, which is a success code with a
        // null result, not an error.
        if (!document_) return S_FALSE;
        *document = document_.get();
        document_->AddRef();
        return S_OK;
    }
    // Gives the address of the latest request: Navigate sets it at once, before the navigation
    // completes.
    HRESULT get_LocationURL(BSTR* url) override {
        if (!url) return E_POINTER;
        *url = SysAllocString(location_.c_str());
        return *url ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_Busy(VARIANT_BOOL* busy) override {
        if (!busy) return E_POINTER;
        *busy = pending_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // IOleObject
    HRESULT SetClientSite(IOleClientSite* site) override {
        // The new site is referenced before the old one is released. If both are the same object,
        // the other order could destroy it in between.
        if (site) site->AddRef();
        if (site_) site_->Release();
        site_ = site;
        return S_OK;
    }
    HRESULT GetClientSite(IOleClientSite** site) override {
        if (!site) return E_POINTER;
        *site = site_;
        if (site_) site_->AddRef();
        return S_OK;
    }
    HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT Close(DWORD) override {
        DestroyView();
        return S_OK;
    }
    HRESULT SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
        if (moniker) *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT GetClipboardData(DWORD, IDataObject** data) override {
        if (data) *data = nullptr;
        return E_NOTIMPL;
    }
    HRESULT DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND parent,
                   const RECT* position) override {
        // A site passed with the verb replaces the current one before the window is made.
        if (site && site != site_) SetClientSite(site);
        switch (verb) {
            case OLEIVERB_PRIMARY:
            case OLEIVERB_SHOW:
            case OLEIVERB_OPEN:
            case OLEIVERB_UIACTIVATE:
            case OLEIVERB_INPLACEACTIVATE:
                return CreateView(parent, position);
            case OLEIVERB_HIDE:
                // Hiding keeps the window and the document; closing is what destroys them.
                if (view_) ShowWindow(view_, SW_HIDE);
                return S_OK;
            default:
                return OLEOBJ_S_INVALIDVERB;
        }
    }
    HRESULT EnumVerbs(IEnumOLEVERB** verbs) override {
        if (verbs) *verbs = nullptr;
        return OLEOBJ_E_NOVERBS;
    }
    HRESULT Update() override { return S_OK; }
    HRESULT IsUpToDate() override { return S_OK; }
    HRESULT GetUserClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_WebBrowser;
        return S_OK;
    }
    HRESULT GetUserType(DWORD, LPOLESTR* type) override {
        if (type) *type = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetExtent(DWORD, SIZEL*) override { return S_OK; }
    HRESULT GetExtent(DWORD, SIZEL* size) override {
        if (!size) return E_POINTER;
        *size = SIZEL{};
        return S_OK;
    }
    HRESULT Advise(IAdviseSink*, DWORD* connection) override {
        if (connection) *connection = 0;
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT Unadvise(DWORD) override { return OLE_E_NOCONNECTION; }
    HRESULT EnumAdvise(IEnumSTATDATA** advises) override {
        if (advises) *advises = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT GetMiscStatus(DWORD, DWORD* status) override {
        if (!status) return E_POINTER;
        *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE;
        return S_OK;
    }
    HRESULT SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleWindow, IOleInPlaceObject
    HRESULT GetWindow(HWND* window) override {
        if (!window) return E_POINTER;
        *window = view_;
        return view_ ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT InPlaceDeactivate() override {
        // Deactivation destroys the window and its text with it. A later show verb starts over
        // with an empty document.
        DestroyView();
        return S_OK;
    }
    HRESULT UIDeactivate() override { return S_OK; }
    HRESULT SetObjectRects(const RECT* position, const RECT*) override {
        if (!position) return E_POINTER;
        // The model wants a width and height, so a rectangle of 10, 20, 110, 70 becomes 100 by 50
        // at 10, 20. The clipping rectangle is not used.
        if (view_)
            MoveWindow(view_, position->left, position->top, position->right - position->left,
                       position->bottom - position->top, TRUE);
        return S_OK;
    }
    HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        if (points) *points = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        if (iid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
        *point = events_.get();
        events_->AddRef();
        return S_OK;
    }

    // A navigation completes later, on the view's thread, as the platform's does.
    bool Navigate(const std::u16string& address) {
        if (!view_) return false;
        location_ = address;
        // Counted before posting, so that the completion, which may run on another thread, finds
        // its own navigation already counted.
        ++pending_;
        // The navigation holds the browser until it completes or its window goes.
        ComPtr<WebBrowser> self(this);
        // The address is captured by value because the call may run after the caller's string is
        // gone.
        bool posted =
            platform::ui::RunOnWindowThread(view_, [self, address] { self->Complete(address); });
        // A call that was not posted will not run Complete, so its count is taken back here.
        if (!posted) --pending_;
        return posted;
    }

private:
    HRESULT CreateView(HWND parent, const RECT* position) {
        // Showing twice is harmless: an existing window is kept and the new parent and position
        // are ignored.
        if (view_) return S_OK;
        if (!parent || !IsWindow(parent)) return OLE_E_INVALIDHWND;
        RECT r = position ? *position : RECT{0, 0, 100, 100};
        HWND view =
            CreateWindowExW(0, HTMLVIEW_CLASSW, u"", WS_CHILD | WS_VISIBLE, r.left, r.top,
                            r.right - r.left, r.bottom - r.top, parent, nullptr, nullptr, nullptr);
        if (!view) return E_FAIL;
        Document* d = nullptr;
        HRESULT hr = Document::CreateObject(&d, view);
        if (FAILED(hr)) {
            // Without a document the window is of no use, so it is destroyed and the browser stays
            // as it was before the call.
            DestroyWindow(view);
            return hr;
        }
        document_ = ComPtr<Document>::Attach(d);
        {
            std::lock_guard g(S().mu);
            // The record holds a plain pointer, not a reference. DestroyView, which the destructor
            // also runs, removes it before the browser goes away.
            if (auto* w = Find(view)) w->browser = static_cast<IWebBrowser2*>(this);
        }
        view_ = view;
        return S_OK;
    }
    void DestroyView() {
        // Emptying view_ first makes a second call, even one made from within this one, find
        // nothing left to destroy.
        HWND view = std::exchange(view_, nullptr);
        if (document_) {
            // A client may still hold the document. After this its Load and InitNew fail instead
            // of touching a dead window.
            document_->Forget();
            document_.reset();
        }
        if (!view) return;
        {
            std::lock_guard g(S().mu);
            // The link is cut before the window is destroyed, so BrowserOf no longer finds this
            // browser through it.
            if (auto* w = Find(view)) w->browser = nullptr;
        }
        DestroyWindow(view);
    }
    void Complete(const std::u16string& address) {
        // Lowered before the view test, so a navigation whose window has gone still stops counting
        // as busy.
        --pending_;
        // The window may have been closed between posting and now. Then no event is sent.
        if (!view_ || !document_) return;
        // This browser fetches nothing: every address shows an empty document.
        document_->InitNew();
        platform::Bstr url(address);
        VARIANT urlValue;
        VariantInit(&urlValue);
        urlValue.vt = VT_BSTR;
        // The string still belongs to url, so urlValue must not be cleared, or it would be freed
        // twice.
        urlValue.bstrVal = url.get();
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        // Arguments go last to first in DISPPARAMS: args[1] is the browser, the event's first
        // parameter, and args[0] is the address, passed by reference.
        args[0].vt = VT_VARIANT | VT_BYREF;
        args[0].pvarVal = &urlValue;
        args[1].vt = VT_DISPATCH;
        args[1].pdispVal = static_cast<IWebBrowser2*>(this);
        DISPPARAMS params{args, nullptr, 2, 0};
        ComPtr<EventPoint> events = events_;
        events->Fire(DISPID_NAVIGATECOMPLETE2, &params);
        // A handler of the first event may close the browser. The second is sent only if the view
        // is still there.
        if (view_) events->Fire(DISPID_DOCUMENTCOMPLETE, &params);
    }

    HWND view_ = nullptr;
    IOleClientSite* site_ = nullptr;
    ComPtr<Document> document_;
    ComPtr<EventPoint> events_;
    std::u16string location_;
    // A count and not a flag, since a second navigation can be requested before the first
    // completes.
    int pending_ = 0;
};

WebBrowser* BrowserOf(HWND view) {
    std::lock_guard g(S().mu);
    auto* w = Find(view);
    if (!w || w->kind != Kind::HtmlView || !w->browser) return nullptr;
    // The reference is taken under the lock that DestroyView needs to cut the link. The caller
    // must release it.
    w->browser->AddRef();
    // The cast goes back through IWebBrowser2, the interface CreateView stored. With several
    // bases, a direct cast from another pointer type could give a wrong address.
    return static_cast<WebBrowser*>(static_cast<IWebBrowser2*>(w->browser));
}

class BrowserFactory : public platform::ComObject<BrowserFactory, IClassFactory> {
public:
    static constexpr bool kCountsInModule = false;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return WebBrowser::Create(outer, riid, ppv);
    }
    // Locking has no effect, as no lock count is kept.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::ui::detail {

bool IsBrowserView(HWND view) {
    WebBrowser* b = BrowserOf(view);
    if (!b) return false;
    static_cast<IWebBrowser2*>(b)->Release();
    return true;
}

void BrowserFollowLink(HWND view, const std::u16string& href) {
    WebBrowser* b = BrowserOf(view);
    if (!b) return;
    // This returns before the navigation completes. The posted call holds its own reference, so
    // the one from BrowserOf can be released right away.
    b->Navigate(href);
    static_cast<IWebBrowser2*>(b)->Release();
}

void BrowserCallExternal(HWND view, const std::u16string& name) {
    HWND host;
    {
        std::lock_guard g(S().mu);
        auto* w = Find(view);
        if (!w || w->kind != Kind::HtmlView || !w->browser) return;
        // The parent is copied under the lock, which is then dropped, because the calls below run
        // the host's code.
        host = w->parent;
    }
    IDispatch* external = HostExternal(host);
    if (!external) return;
    // GetIDsOfNames takes a pointer to writable characters, so the name is copied.
    std::u16string n = name;
    LPOLESTR names[1] = {n.data()};
    DISPID id = DISPID_UNKNOWN;
    // A name the host does not know is ignored without any report to the page.
    if (external->GetIDsOfNames(IID{}, names, 1, 0, &id) == S_OK) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        external->Invoke(id, IID{}, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
        // The method's result is not used, but it may own a string or an object that has to be
        // freed.
        VariantClear(&result);
    }
    external->Release();
}

void RegisterBrowserClass() {
    BrowserFactory* f = nullptr;
    if (FAILED(BrowserFactory::CreateObject(&f))) return;
    DWORD cookie = 0;
    // The cookie is not kept, so the class stays registered and is not revoked here. Multiple use
    // lets one factory serve every request.
    CoRegisterClassObject(CLSID_WebBrowser, static_cast<IClassFactory*>(f), CLSCTX_INPROC_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    // The registration keeps its own reference to the factory, so this one can go.
    f->Release();
}

}  // namespace platform::ui::detail
