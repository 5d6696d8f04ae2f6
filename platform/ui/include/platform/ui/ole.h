// What the console uses of OLE: global memory blocks, clipboard formats, data objects
// with their media, persistence through streams, the Global Interface Table, the
// embedding of ActiveX controls (object, client site, in-place window, connection
// points) in the ActiveX host window, and the WebBrowser control.
#pragma once

#include <cstddef>
#include <string>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/stream.h"
#include "platform/types.h"
#include "platform/ui/winuser.h"
#include "platform/unknown.h"

inline constexpr HRESULT DV_E_FORMATETC = TVG_HR(0x80040064);
inline constexpr HRESULT DV_E_DVTARGETDEVICE = TVG_HR(0x80040065);
inline constexpr HRESULT DV_E_STGMEDIUM = TVG_HR(0x80040066);
inline constexpr HRESULT DV_E_STATDATA = TVG_HR(0x80040067);
inline constexpr HRESULT DV_E_LINDEX = TVG_HR(0x80040068);
inline constexpr HRESULT DV_E_TYMED = TVG_HR(0x80040069);
inline constexpr HRESULT DV_E_CLIPFORMAT = TVG_HR(0x8004006A);
inline constexpr HRESULT DV_E_DVASPECT = TVG_HR(0x8004006B);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = TVG_HR(0x80040003);
inline constexpr HRESULT E_NO_MORE_ITEMS = TVG_HR(0x80070103);

// Global memory: a block that stays where it is. GMEM_MOVEABLE blocks may grow with
// GlobalReAlloc (a stream over such a block grows it as it writes).
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_SHARE = 0x2000;
inline constexpr UINT GMEM_DDESHARE = GMEM_SHARE;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);  // null when freed

// A stream over a global block, from its start; the block stays the caller's when
// deleteOnRelease is FALSE. A null block makes a new growable one (as the platform's
// memory stream). GetHGlobalFromStream answers the block under such a stream.
HRESULT CreateStreamOnGlobalMemory(HGLOBAL block, BOOL deleteOnRelease, IStream** out);
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* out);

// Clipboard formats: one id per name for the life of the process, the same for every
// module; names compare without case. Ids start at 0xC000.
using CLIPFORMAT = WORD;
UINT RegisterClipboardFormatW(LPCWSTR name);
int GetClipboardFormatNameW(UINT format, LPWSTR buffer, int size);

inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD TYMED_NULL = 0;
inline constexpr DWORD TYMED_HGLOBAL = 1;
inline constexpr DWORD TYMED_FILE = 2;
inline constexpr DWORD TYMED_ISTREAM = 4;
inline constexpr DWORD TYMED_ISTORAGE = 8;

struct DVTARGETDEVICE;
struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};
struct STGMEDIUM {
    DWORD tymed;
    union {
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
    };
    IUnknown* pUnkForRelease;
};
// Frees the medium's contents (the block, the stream) unless pUnkForRelease owns them,
// in which case that is released instead.
void ReleaseStgMedium(STGMEDIUM* medium);

inline constexpr IID IID_IEnumFORMATETC =
    platform::MakeGuid("00000103-0000-0000-c000-000000000046");
struct IEnumFORMATETC : IUnknown {
    virtual HRESULT Next(ULONG count, FORMATETC* out, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** out) = 0;

protected:
    ~IEnumFORMATETC() = default;
};
TVG_DECLARE_IID(IEnumFORMATETC, IID_IEnumFORMATETC);

struct IAdviseSink;
struct IEnumSTATDATA;
inline constexpr IID IID_IDataObject = platform::MakeGuid("0000010e-0000-0000-c000-000000000046");
struct IDataObject : IUnknown {
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink,
                            DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** out) = 0;

protected:
    ~IDataObject() = default;
};
TVG_DECLARE_IID(IDataObject, IID_IDataObject);

// Persistence.
inline constexpr IID IID_IPersist = platform::MakeGuid("0000010c-0000-0000-c000-000000000046");
inline constexpr IID IID_IPersistStream =
    platform::MakeGuid("00000109-0000-0000-c000-000000000046");
inline constexpr IID IID_IPersistStreamInit =
    platform::MakeGuid("7fd52380-4e07-101b-ae2d-08002b2ec713");
struct IPersist : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;

protected:
    ~IPersist() = default;
};
struct IPersistStream : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;

protected:
    ~IPersistStream() = default;
};
struct IPersistStreamInit : IPersist {
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
    virtual HRESULT InitNew() = 0;

protected:
    ~IPersistStreamInit() = default;
};
TVG_DECLARE_IID(IPersist, IID_IPersist);
TVG_DECLARE_IID(IPersistStream, IID_IPersistStream);
TVG_DECLARE_IID(IPersistStreamInit, IID_IPersistStreamInit);

// The Global Interface Table: an interface registered on one thread is fetched on any
// other by its cookie (a new reference each time) until it is revoked. In this process
// objects are free-threaded, so the same object comes back; the table keeps one
// reference per cookie.
inline constexpr CLSID CLSID_StdGlobalInterfaceTable =
    platform::MakeGuid("00000323-0000-0000-c000-000000000046");
inline constexpr IID IID_IGlobalInterfaceTable =
    platform::MakeGuid("00000146-0000-0000-c000-000000000046");
struct IGlobalInterfaceTable : IUnknown {
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) = 0;
    virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
    virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) = 0;

protected:
    ~IGlobalInterfaceTable() = default;
};
TVG_DECLARE_IID(IGlobalInterfaceTable, IID_IGlobalInterfaceTable);
// The process's table (what CoCreateInstance of CLSID_StdGlobalInterfaceTable gives
// once platform::ui::RegisterUiClasses ran), with a reference.
HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** out);

// --- Embedding ----------------------------------------------------------------------
// The interfaces through which a container hosts a control: the object and its client
// site, the in-place window of each side, the control's own (mnemonics, ambient
// properties), and the connection points that carry the control's events.

using SIZEL = SIZE;

inline constexpr LONG OLEIVERB_PRIMARY = 0;
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_OPEN = -2;
inline constexpr LONG OLEIVERB_HIDE = -3;
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
inline constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;
inline constexpr HRESULT OLE_E_NOCONNECTION = TVG_HR(0x80040004);
inline constexpr HRESULT OLE_E_INVALIDHWND = TVG_HR(0x8004000F);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = TVG_HR(0x80040180);
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = TVG_HR(0x00040180);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = TVG_HR(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = TVG_HR(0x80040202);

struct IMoniker;
struct IOleContainer;
struct IEnumOLEVERB;
struct LOGPALETTE;
struct CONTROLINFO;
struct IOleInPlaceFrame;
struct IOleInPlaceUIWindow;
struct OLEINPLACEFRAMEINFO;
struct IEnumConnections;
struct IEnumConnectionPoints;

inline constexpr IID IID_IOleClientSite =
    platform::MakeGuid("00000118-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleObject = platform::MakeGuid("00000112-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleWindow = platform::MakeGuid("00000114-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObject =
    platform::MakeGuid("00000113-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceSite =
    platform::MakeGuid("00000119-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleControl = platform::MakeGuid("B196B288-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPointContainer =
    platform::MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint =
    platform::MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");

struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    ~IOleClientSite() = default;
};

struct IOleObject : IUnknown {
    virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
    virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
    virtual HRESULT SetHostNames(LPCOLESTR app, LPCOLESTR object) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
    virtual HRESULT SetMoniker(DWORD which, IMoniker* moniker) = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT InitFromData(IDataObject* data, BOOL creation, DWORD reserved) = 0;
    virtual HRESULT GetClipboardData(DWORD reserved, IDataObject** data) = 0;
    // In-place activation: the control's window becomes a child of parent.
    virtual HRESULT DoVerb(LONG verb, MSG* msg, IOleClientSite* site, LONG index, HWND parent,
                           const RECT* position) = 0;
    virtual HRESULT EnumVerbs(IEnumOLEVERB** verbs) = 0;
    virtual HRESULT Update() = 0;
    virtual HRESULT IsUpToDate() = 0;
    virtual HRESULT GetUserClassID(CLSID* clsid) = 0;
    virtual HRESULT GetUserType(DWORD form, LPOLESTR* type) = 0;
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;  // HIMETRIC
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT Unadvise(DWORD connection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** advises) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
    virtual HRESULT SetColorScheme(LOGPALETTE* palette) = 0;

protected:
    ~IOleObject() = default;
};

struct IOleWindow : IUnknown {
    virtual HRESULT GetWindow(HWND* window) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;

protected:
    ~IOleWindow() = default;
};

struct IOleInPlaceObject : IOleWindow {
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;

protected:
    ~IOleInPlaceObject() = default;
};

// The container's side of in-place activation: GetWindow is the window the control's
// own becomes a child of. The host window has no frame or menus of its own to share,
// so GetWindowContext answers none.
struct IOleInPlaceSite : IOleWindow {
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc,
                                     RECT* position, RECT* clip, OLEINPLACEFRAMEINFO* info) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(const RECT* position) = 0;

protected:
    ~IOleInPlaceSite() = default;
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* msg) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID dispid) = 0;
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;

protected:
    ~IOleControl() = default;
};

struct IConnectionPointContainer;
struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

protected:
    ~IConnectionPoint() = default;
};
struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

TVG_DECLARE_IID(IOleClientSite, IID_IOleClientSite);
TVG_DECLARE_IID(IOleObject, IID_IOleObject);
TVG_DECLARE_IID(IOleWindow, IID_IOleWindow);
TVG_DECLARE_IID(IOleInPlaceObject, IID_IOleInPlaceObject);
TVG_DECLARE_IID(IOleInPlaceSite, IID_IOleInPlaceSite);
TVG_DECLARE_IID(IOleControl, IID_IOleControl);
TVG_DECLARE_IID(IConnectionPoint, IID_IConnectionPoint);
TVG_DECLARE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);

namespace platform::ui {
// The IDispatch of an object whose members are called through its own interface I
// only (an event sink overrides Invoke): no type information, no names.
template <class I>
class NoNamesDispatch : public I {
public:
    using Interface = I;
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
        for (UINT i = 0; ids && i < count; ++i) ids[i] = -1;  // DISPID_UNKNOWN
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }
};
}  // namespace platform::ui

// --- ActiveX host windows -----------------------------------------------------------
// A window of class AXHOST_CLASSW makes the control named by its window text
// (CoCreateInstance by ProgID or braced CLSID, in-process) when it is created, and
// activates it: the host's site becomes the control's client site (before anything
// else when the control asks for that), a control that persists through a stream is
// initialised new, and OLEIVERB_INPLACEACTIVATE builds the control's window as a child
// of the host, over the host's whole client area. When the host goes (DestroyWindow of
// it or of a window above it), the control is deactivated in place and closed while
// the host still stands, its site is taken back, and the host lets it go.
//
// The host's site answers IOleClientSite, IOleInPlaceSite, IAxWinHostWindow and
// IAxWinAmbientDispatch.
inline constexpr IID IID_IAxWinHostWindow =
    platform::MakeGuid("B6EA2050-048A-11D1-82B9-00C04FB9942E");
inline constexpr IID IID_IAxWinAmbientDispatch =
    platform::MakeGuid("B6EA2051-048A-11D1-82B9-00C04FB9942E");
struct IAxWinHostWindow : IUnknown {
    // The hosted control, asked for riid.
    virtual HRESULT QueryControl(REFIID riid, void** ppv) = 0;
    // The object a hosted document's script reaches as its external object (held).
    virtual HRESULT SetExternalDispatch(IDispatch* external) = 0;

protected:
    ~IAxWinHostWindow() = default;
};
// Ambient properties of the host that a document control reads.
inline constexpr DWORD DOCHOSTUIFLAG_DIALOG = 0x1;
inline constexpr DWORD DOCHOSTUIFLAG_DISABLE_HELP_MENU = 0x2;
inline constexpr DWORD DOCHOSTUIFLAG_NO3DBORDER = 0x4;
inline constexpr DWORD DOCHOSTUIFLAG_SCROLL_NO = 0x8;
inline constexpr DWORD DOCHOSTUIFLAG_NOTHEME = 0x80000;
inline constexpr DWORD DOCHOSTUIFLAG_NO3DOUTERBORDER = 0x200000;
struct IAxWinAmbientDispatch : IDispatch {
    virtual HRESULT put_AllowContextMenu(VARIANT_BOOL allow) = 0;
    virtual HRESULT get_AllowContextMenu(VARIANT_BOOL* allow) = 0;
    virtual HRESULT put_DocHostFlags(DWORD flags) = 0;
    virtual HRESULT get_DocHostFlags(DWORD* flags) = 0;

protected:
    ~IAxWinAmbientDispatch() = default;
};
TVG_DECLARE_IID(IAxWinHostWindow, IID_IAxWinHostWindow);
TVG_DECLARE_IID(IAxWinAmbientDispatch, IID_IAxWinAmbientDispatch);

// The host's control (its IUnknown, with a reference); E_FAIL when the control could
// not be made (the window stays, empty), E_INVALIDARG for a window that is no host.
HRESULT AxHostGetControl(HWND host, IUnknown** control);
// The host's site (its IUnknown, with a reference), as for AxHostGetControl.
HRESULT AxHostGetHost(HWND host, IUnknown** site);

// --- The WebBrowser control ---------------------------------------------------------
// The window model's browser (registered by platform::ui::RegisterUiClasses): its
// window is an HTML view (HTMLVIEW_CLASSW) child of its host, and its document holds
// the text that the front end shows as a page. Navigate2 completes on the window's
// thread after the call returns, as a browser's navigation does: DWebBrowserEvents2
// hears NavigateComplete2 (the browser, the address) and then DocumentComplete. Any
// address other than "about:blank" gives an empty document too: this browser fetches
// nothing. A link a person follows in the document navigates the same way; a call of
// the document's external object goes to the host's external dispatch
// (IAxWinHostWindow::SetExternalDispatch): GetIDsOfNames with the method's name, then
// Invoke of that DISPID as a method without arguments.
//
// The document answers IPersistStreamInit: InitNew empties it, Load takes the whole
// stream as its text (UTF-16LE after FF FE, UTF-8 after EF BB BF or without a mark;
// at most kMaxDocumentBytes, a larger or malformed stream is refused and changes
// nothing), Save writes FF FE and the text as UTF-16LE.
inline constexpr CLSID CLSID_WebBrowser =
    platform::MakeGuid("8856F961-340A-11D0-A96B-00C04FD705A2");
inline constexpr IID IID_IWebBrowser2 = platform::MakeGuid("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");
inline constexpr IID DIID_DWebBrowserEvents2 =
    platform::MakeGuid("34A715A0-6587-11D0-924A-0020AFC7AC4D");
inline constexpr DISPID DISPID_BEFORENAVIGATE2 = 250;
inline constexpr DISPID DISPID_NAVIGATECOMPLETE2 = 252;
inline constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
struct IWebBrowser2 : IDispatch {
    virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* target, VARIANT* postData,
                              VARIANT* headers) = 0;
    virtual HRESULT get_Document(IDispatch** document) = 0;
    virtual HRESULT get_LocationURL(BSTR* url) = 0;
    virtual HRESULT get_Busy(VARIANT_BOOL* busy) = 0;

protected:
    ~IWebBrowser2() = default;
};
TVG_DECLARE_IID(IWebBrowser2, IID_IWebBrowser2);
// The text of a document stream as the browser's document reads it (the byte-order
// marks above); false for a stream above kMaxDocumentBytes, an odd UTF-16 length or
// bytes that are no UTF-8 or UTF-16.
bool DecodeDocumentBytes(const BYTE* data, std::size_t size, std::u16string* text);
