// The component runtime: apartments (as far as CoInitializeEx results matter),
// class objects registered by the process, activation of in-process servers from
// the registry (HKCR\CLSID\{...}\InprocServer32, loaded and kept while their objects
// live), ProgIDs, per-thread error information, and the hook through which the
// cross-process layer serves local and remote servers.
//
// Activation order for CoGetClassObject/CoCreateInstance(Ex): a named remote server
// goes to the server activator; otherwise the class objects this process registered
// with CoRegisterClassObject (matching context) come first, then an in-process
// server from the registry, then a local server (LocalServer32) through the server
// activator. Without an activator, local-server classes fail with
// CO_E_SERVER_EXEC_FAILURE; classes with no usable registration with
// REGDB_E_CLASSNOTREG.
//
// A thread that never called CoInitializeEx may still activate while some thread
// of the process holds the multithreaded apartment (as the platform's implicit
// apartment does); otherwise activation gives CO_E_NOTINITIALIZED.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER =
    CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;
inline constexpr DWORD REGCLS_SUSPENDED = 4;

inline constexpr HRESULT CO_S_NOTALLINTERFACES = TVG_HR(0x00080012);
inline constexpr HRESULT CO_E_OBJNOTREG = TVG_HR(0x800401FB);
inline constexpr HRESULT CO_E_APPNOTFOUND = TVG_HR(0x800401F5);
inline constexpr HRESULT SELFREG_E_CLASS = TVG_HR(0x80040201);
inline constexpr HRESULT SELFREG_E_TYPELIB = TVG_HR(0x80040200);

struct COAUTHINFO;
struct COSERVERINFO {
    DWORD dwReserved1;
    LPWSTR pwszName;  // null or empty: this computer
    COAUTHINFO* pAuthInfo;
    DWORD dwReserved2;
};

struct MULTI_QI {
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

inline constexpr IID IID_IClassFactory = platform::MakeGuid("00000001-0000-0000-c000-000000000046");
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
TVG_DECLARE_IID(IClassFactory, IID_IClassFactory);

inline constexpr IID IID_ISupportErrorInfo =
    platform::MakeGuid("df0b3d60-548f-101b-8e65-08002b2bd119");
struct ISupportErrorInfo : IUnknown {
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};
TVG_DECLARE_IID(ISupportErrorInfo, IID_ISupportErrorInfo);

inline constexpr IID IID_IErrorInfo = platform::MakeGuid("1cf2b120-547d-101b-8e65-08002b2bd119");
struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};
TVG_DECLARE_IID(IErrorInfo, IID_IErrorInfo);

inline constexpr IID IID_ICreateErrorInfo =
    platform::MakeGuid("22f03340-547d-101b-8e65-08002b2bd119");
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

protected:
    ~ICreateErrorInfo() = default;
};
TVG_DECLARE_IID(ICreateErrorInfo, IID_ICreateErrorInfo);

// S_OK on a thread's first call, S_FALSE on later ones (each needs a
// CoUninitialize); RPC_E_CHANGED_MODE when the thread already chose the other model.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
HRESULT CoInitialize(LPVOID reserved);  // the apartment-threaded model
void CoUninitialize();

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, COSERVERINFO* server, REFIID riid,
                         LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, LPVOID* ppv);
// S_OK when every interface was found, CO_S_NOTALLINTERFACES when some were,
// E_NOINTERFACE when none was; each MULTI_QI gets its own result.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsctx, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results);

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD clsctx, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoResumeClassObjects();

// Unloads every in-process server library whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD delay, DWORD reserved);

// "{...}" texts are taken as the class id itself. A ProgID with a CurVer subkey
// resolves through its current version. CO_E_CLASSSTRING when unknown.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The class's ProgID value, in task memory; REGDB_E_CLASSNOTREG when it has none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Per-thread error object. SetErrorInfo takes a reference (null clears);
// GetErrorInfo hands the object over and clears it (S_FALSE and null when none).
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);
HRESULT CreateErrorInfo(ICreateErrorInfo** info);

// Entry points every in-process server exports.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();

namespace platform {

// The cross-process layer installs this to serve classes this process cannot serve
// itself: LocalServer32 classes and every request naming a remote computer.
// kind says whether the caller wants the class object (CoGetClassObject) or a new
// instance (CoCreateInstance(Ex), outer always null).
enum class ActivationKind { ClassObject, Instance };
struct ActivationRequest {
    CLSID clsid;
    DWORD clsctx;
    std::u16string server;       // empty: this computer
    std::u16string localServer;  // the LocalServer32 command, when registered
    ActivationKind kind;
};
using ServerActivator = HRESULT (*)(const ActivationRequest& request, REFIID riid, void** ppv);
// Returns the previous activator; null removes it.
ServerActivator SetServerActivator(ServerActivator activator);

// The cross-process layer also installs this to learn which classes the process
// serves to others: called (outside the runtime's locks) when a class object
// registered for CLSCTX_LOCAL_SERVER or CLSCTX_REMOTE_SERVER becomes available
// (CoRegisterClassObject, or CoResumeClassObjects for a suspended one) and when its
// last such registration is revoked.
using ClassPublisher = void (*)(REFCLSID clsid, bool available);
ClassPublisher SetClassPublisher(ClassPublisher publisher);

// Count of in-process server libraries the runtime holds loaded (for tests/tools).
std::size_t LoadedServerLibraryCount();

}  // namespace platform
