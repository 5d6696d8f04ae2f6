// What the console uses of OLE: global memory blocks, clipboard formats, data objects
// with their media, persistence through streams, the Global Interface Table, and the
// ActiveX host window's controls.
#pragma once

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

// ActiveX host windows (class AXHOST_CLASSW): on creation the host makes the control
// named by its window text (CoCreateInstance by ProgID or braced CLSID, in-process).
// AxHostGetControl answers the control's IUnknown with a reference; E_FAIL when the
// control could not be made (the window stays, empty).
HRESULT AxHostGetControl(HWND host, IUnknown** control);
