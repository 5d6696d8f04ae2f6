// The embedding interfaces through which a container hosts an ActiveX control: the
// object and its client site, the in-place window, the control's own (mnemonics,
// ambient properties). The window model's ActiveX host makes the control by its
// ProgID and nothing more yet, so these live beside the control that implements
// them; a host that embeds it asks for them as any container would.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"
#include "platform/ui/ole.h"
#include "platform/ui/winuser.h"
#include "platform/unknown.h"

namespace schedules::ole {

using SIZEL = SIZE;
using DISPID = LONG;

// Zero and the negative numbers are verbs with a meaning fixed by OLE; positive numbers are left
// for verbs that an object defines itself.
inline constexpr LONG OLEIVERB_PRIMARY = 0;
inline constexpr LONG OLEIVERB_SHOW = -1;
inline constexpr LONG OLEIVERB_OPEN = -2;
inline constexpr LONG OLEIVERB_HIDE = -3;
inline constexpr LONG OLEIVERB_UIACTIVATE = -4;
inline constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
inline constexpr DWORD OLECLOSE_SAVEIFDIRTY = 0;
inline constexpr DWORD OLECLOSE_NOSAVE = 1;
// Each OLEMISC value is a separate bit, so a status is built by OR and compared as one number:
// 0x1, 0x10, 0x80, 0x100 and 0x20000 together make 131473.
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
inline constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;
inline constexpr HRESULT OLE_E_NOCONNECTION = TVG_HR(0x80040004);
inline constexpr HRESULT OLE_E_INVALIDHWND = TVG_HR(0x8004000F);
inline constexpr HRESULT OLEOBJ_E_NOVERBS = TVG_HR(0x80040180);
// Same code as OLEOBJ_E_NOVERBS but with the severity bit clear (0x0004 against 0x8004), so
// SUCCEEDED holds for it. A caller that must know whether a verb was carried out has to compare
// with S_OK.
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = TVG_HR(0x00040180);

// Declared but not defined here: the methods below pass these types by pointer, so code that sees
// no more than this header can hand a pointer on or set it to null, not look inside.
struct IMoniker;
struct IOleContainer;
struct IEnumOLEVERB;
struct LOGPALETTE;
struct CONTROLINFO;

// A container finds an interface by these bytes and not by its C++ name, so a changed digit makes
// QueryInterface fail without any compile error.
inline constexpr IID IID_IOleClientSite =
    platform::MakeGuid("00000118-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleObject = platform::MakeGuid("00000112-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleWindow = platform::MakeGuid("00000114-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObject =
    platform::MakeGuid("00000113-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleControl = platform::MakeGuid("B196B288-BAB4-101A-B69C-00AA00341D07");

// The order of the virtual methods is the order of the vtable slots that a container calls
// through. Moving, inserting or dropping one shifts the slots after it and sends calls to the
// wrong method.
struct IOleClientSite : IUnknown {
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
    virtual HRESULT GetContainer(IOleContainer** container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;

protected:
    // Protected, so delete through an interface pointer does not compile and lifetime stays with
    // Release. It is also not virtual, because a virtual destructor would take up vtable slots
    // that a COM caller does not expect.
    ~IOleClientSite() = default;
};

// The slot order is binding here too, so methods an object has no use for still need an entry and
// answer with a failure code.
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
    // One HIMETRIC unit is 0.01 mm, so an inch is 2540 units; passing pixels here would give a
    // size many times too small.
    virtual HRESULT SetExtent(DWORD aspect, SIZEL* size) = 0;  // HIMETRIC
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT Advise(::IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT Unadvise(DWORD connection) = 0;
    virtual HRESULT EnumAdvise(::IEnumSTATDATA** advises) = 0;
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

// GetWindow and ContextSensitiveHelp come first in this vtable through IOleWindow. An object that
// implements this interface can therefore answer a request for IOleWindow with the same pointer.
struct IOleInPlaceObject : IOleWindow {
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;

protected:
    ~IOleInPlaceObject() = default;
};

struct IOleControl : IUnknown {
    virtual HRESULT GetControlInfo(CONTROLINFO* info) = 0;
    virtual HRESULT OnMnemonic(MSG* msg) = 0;
    virtual HRESULT OnAmbientPropertyChange(DISPID dispid) = 0;
    virtual HRESULT FreezeEvents(BOOL freeze) = 0;

protected:
    ~IOleControl() = default;
};

}  // namespace schedules::ole

// These stand at global scope, after the namespace closes, which is why both names are fully
// qualified. An interface added above needs a line of its own to be paired with its IID.
TVG_DECLARE_IID(schedules::ole::IOleClientSite, schedules::ole::IID_IOleClientSite);
TVG_DECLARE_IID(schedules::ole::IOleObject, schedules::ole::IID_IOleObject);
TVG_DECLARE_IID(schedules::ole::IOleWindow, schedules::ole::IID_IOleWindow);
TVG_DECLARE_IID(schedules::ole::IOleInPlaceObject, schedules::ole::IID_IOleInPlaceObject);
TVG_DECLARE_IID(schedules::ole::IOleControl, schedules::ole::IID_IOleControl);
