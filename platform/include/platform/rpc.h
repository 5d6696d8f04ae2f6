// Cross-process and remote component calls.
//
// An interface becomes callable from another process by one table that lists its
// methods in slot order; the same table drives the proxy (a C++ object implementing
// the interface in the caller's process) and the stub (which calls the real object):
//
//   using WatchdogRpc = platform::rpc::Interface<IWatchdog,
//       platform::rpc::Method<&IWatchdog::Reserved>,
//       platform::rpc::Method<&IWatchdog::GetScanKeeper>,
//       ...>;
//   TVG_RPC_TABLE(WatchdogRpc);              // in a header both sides include
//   TVG_RPC_TABLE_DEFINE(WatchdogRpc);       // in one file of the owner's table library
//
// Parameter directions follow from the C++ types (value -> in, `T*` -> out,
// `const T*` -> in, `I*` -> in reference, `I**` -> out reference) and can be named
// per parameter where the type says too little:
//   Method<&ICfgMgr::RequestObject, In, In, In, Out, Out>
//   Method<&IFoo::GetList, Out, OutArray<0>>   // (DWORD* count, Rec** items)
//   Method<&IFoo::SetList, In, InArray<0>>     // (UINT count, Rec* items)
//   Method<&IClassFactory::CreateInstance, In, In, IidIs<1>>
//   Method<&ISequentialStream::Read, OutBytes<1, 2>, In, BytesCount>  // (void*, cb, cb*)
//   Method<&ISequentialStream::Write, InBytes<1>, In, Out>           // (const void*, cb, cb*)
// Records travel field by field: specialise RecordFields<T> with a tuple of member
// pointers. Dual interfaces use DualInterface<...>: the four IDispatch slots answer
// E_NOTIMPL in the proxy and the table starts after them.
//
// Values: integers, enums, reals, GUIDs, UTF-16 text (BSTR and LPCWSTR; a null
// pointer stays null), records, arrays, VARIANTs (scalars, BSTR, objects and
// one-dimensional SAFEARRAYs of those) and interface references in both directions.
// An object that implements IMarshalByValue and answers S_OK from GetValueClass
// crosses as its state and is rebuilt in the receiving process as a new in-process
// object of that class (read-only configuration sections use this).
//
// Identity follows COM: QueryInterface(IID_IUnknown) on any proxy of one remote
// object gives the same pointer, an object passed twice arrives as one proxy, and
// one's own object passed back arrives as itself. Releasing the last proxy releases
// the remote object; a dropped connection releases everything the peer held.
//
// Errors: a call on a lost connection gives RPC_E_DISCONNECTED; a call that gets no
// answer within the call time-out gives RPC_E_TIMEOUT; a peer that is not allowed in
// gives E_ACCESSDENIED before any object is handed out.
//
// Thread-safety: proxies may be called from any thread, concurrently. The server
// runs every incoming call off the connection's event loop (on the thread that read
// it, or a pool thread), so an implementation may call back into its caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/rpctimeout.h"
#include "platform/types.h"
#include "platform/unknown.h"

// An object that crosses by value: the sender saves its state, the receiver creates
// an in-process object of the class GetValueClass names and loads the state into it.
// GetValueClass answering S_FALSE (or failing) makes the object cross by reference.
inline constexpr IID IID_IMarshalByValue =
    platform::MakeGuid("5b0c3a1e-7d41-4c2a-9e6f-0a8d2f6c1b37");
struct IMarshalByValue : IUnknown {
    virtual HRESULT GetValueClass(CLSID* clsid) = 0;
    virtual HRESULT SaveValue(BSTR* state) = 0;
    virtual HRESULT LoadValue(BSTR state) = 0;

protected:
    ~IMarshalByValue() = default;
};
TVG_DECLARE_IID(IMarshalByValue, IID_IMarshalByValue);

namespace platform::rpc {

// ---------------------------------------------------------------------------------
// Settings, identity and hooks
// ---------------------------------------------------------------------------------

// The identity of the process on the far side of the connection that delivered the
// call being served on this thread (empty outside a served call).
struct CallerIdentity {
    bool valid = false;
    bool remote = false;    // came over TCP/TLS
    std::uint32_t uid = 0;  // local peers: from the socket's peer credentials
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
    std::string name;  // user name, or the remote credential's name
};
CallerIdentity CurrentCaller();

// Who may connect to this process's local endpoints: its own user always, root,
// and members (primary or supplementary) of the named group. Read from
// HKLM\SOFTWARE\TVGPlatform\Rpc "AdministratorsGroup" when a server first
// publishes; SetAdministratorsGroup overrides it ("" allows no group).
void SetAdministratorsGroup(const std::string& group);

// Starting a class's server when nothing listens on its endpoint. A class whose
// AppID names a LocalService is started through the service starter (the service
// supervisor registers one); without one, "tvgsc start <service>" is run when that
// program exists beside the binaries. Other classes run their LocalServer32 command
// with "-Embedding". Activation then waits up to the start time-out for the
// endpoint and fails with CO_E_SERVER_EXEC_FAILURE when it does not appear.
using ServiceStarter = HRESULT (*)(const std::u16string& serviceName);
ServiceStarter SetServiceStarter(ServiceStarter starter);
void SetServerStartTimeout(unsigned milliseconds);  // default 30 s

// The Unix socket on which this machine's server of a class listens.
std::string EndpointPath(REFCLSID clsid);

// Publishes (or withdraws) a class object registered with CoRegisterClassObject for
// CLSCTX_LOCAL_SERVER: its endpoint accepts connections while published.
HRESULT PublishClass(REFCLSID clsid);
void WithdrawClass(REFCLSID clsid);

// Remote access (the console on another computer): TCP with TLS, off until enabled.
// The server presents its certificate and admits only clients whose certificate it
// trusts (the listed certificates or the CA that signed them), before any object is
// handed out; it listens only on the configured address (loopback by default).
// The settings come from HKLM\SOFTWARE\TVGPlatform\Rpc\Remote when the process
// first publishes a class: Enabled (DWORD 1), Address, Port (DWORD), and the PEM files
// CertificateFile, KeyFile and ClientCertificatesFile; or from EnableRemoteAccess.
inline constexpr unsigned kDefaultRemotePort = 7135;
// A remote server's name may be "host:port": the computer and the port its service
// listens on, instead of the port of the computer's entry (the entry, with the pinned
// certificate and the client credential, is still the host's). False for a port that
// is not a number from 1 to 65535; *port is empty for a name without one.
bool SplitHostPort(const std::u16string& name, std::u16string* host, std::optional<unsigned>* port);
struct RemoteServerSettings {
    std::string address = "127.0.0.1";
    unsigned port = kDefaultRemotePort;  // 0: any free port (see RemotePort)
    std::string certificatePem, keyPem;
    std::string clientCertificatesPem;
};
HRESULT EnableRemoteAccess(const RemoteServerSettings& settings);
void DisableRemoteAccess();
unsigned RemotePort();  // the port listened on, 0 when remote access is off

// A client reaches server `name` (COSERVERINFO) at its address, trusting only the
// pinned server certificate (whose name must be `name`) and showing its own
// certificate. From HKLM\SOFTWARE\TVGPlatform\Rpc\Servers\<name>: Address, Port,
// CertificateFile (the pinned one), ClientCertificateFile, ClientKeyFile; or from
// SetRemoteServer. "localhost" and this computer's own name activate locally.
struct RemoteClientSettings {
    std::string address;  // empty: the name itself
    unsigned port = kDefaultRemotePort;
    std::string serverCertificatePem;
    std::string certificatePem, keyPem;
};
void SetRemoteServer(const std::u16string& name, const RemoteClientSettings& settings);

// Connects to the running server of a class on this machine, without the registry
// and without starting anything: the class object, or a new instance (`instance`).
HRESULT ConnectToServer(REFCLSID clsid, bool instance, REFIID iid, void** ppv);

// Drops every connection of this process (proxies then fail with
// RPC_E_DISCONNECTED), closes the endpoints and waits for served calls to end.
void Shutdown();

// Serves `object` over a fresh in-process socket pair and returns a proxy for
// `iid` on it: the full marshalling and transport path inside one process.
HRESULT MakeLoopbackProxy(IUnknown* object, REFIID iid, void** proxy);

// Whether the connection a proxy travels on still stands, without a round trip: S_OK
// while it does, RPC_E_DISCONNECTED once its end has been noticed (the peer ended or
// closed it), S_FALSE when `object` is not a proxy (an object of this process).
HRESULT ProxyConnectionState(IUnknown* object);

// Number of live objects this process currently serves to peers (for tests).
std::size_t ExportedObjectCount();

// ---------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------

struct Val;
using ValList = std::vector<Val>;
struct ByValue {
    CLSID clsid{};
    std::u16string state;
};
struct Bytes {
    std::string data;
};
// Copying, moving, destroying and setting a value are defined once, in the platform
// library, not inline: every method of every table does them, and the variant's code
// for each is large enough to dominate the object of a table compiled in debug.
struct Val {
    Val() noexcept;
    Val(const Val& o);
    Val(Val&& o) noexcept;
    Val& operator=(const Val& o);
    Val& operator=(Val&& o) noexcept;
    ~Val();

    std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::u16string, GUID, Bytes,
                 ValList, ComPtr<IUnknown>, ByValue>
        v;
    bool IsNone() const { return v.index() == 0; }
    void SetNone();
    void SetInt(std::int64_t x);
    void SetUnsigned(std::uint64_t x);
    void SetReal(double x);
    void SetText(std::u16string text);
    void SetGuid(const GUID& g);
    void SetList(ValList list);
};

// An object becomes Val: by value when it offers that, else as a reference.
HRESULT ObjectToVal(IUnknown* object, Val* out);
// Val becomes the interface `iid` (null stays null).
HRESULT ObjectFromVal(const Val& in, REFIID iid, void** out);
HRESULT VariantToVal(const VARIANT& v, Val* out);
HRESULT VariantFromVal(const Val& in, VARIANT* out);  // out is initialised first

template <class T>
struct RecordFields;  // specialise: static constexpr auto value = std::make_tuple(&T::a, ...);

template <>
struct RecordFields<FILETIME> {
    static constexpr auto value =
        std::make_tuple(&FILETIME::dwLowDateTime, &FILETIME::dwHighDateTime);
};
template <>
struct RecordFields<SYSTEMTIME> {
    static constexpr auto value = std::make_tuple(
        &SYSTEMTIME::wYear, &SYSTEMTIME::wMonth, &SYSTEMTIME::wDayOfWeek, &SYSTEMTIME::wDay,
        &SYSTEMTIME::wHour, &SYSTEMTIME::wMinute, &SYSTEMTIME::wSecond, &SYSTEMTIME::wMilliseconds);
};

template <class T>
concept IsRecord = requires {
    RecordFields<T>::value;
};
template <class T>
concept IsInterface = std::is_base_of_v<IUnknown, T>;
template <class T>
concept IsScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;

inline constexpr HRESULT kBadValue = RPC_E_SERVERFAULT;

// Codec<T>: ToVal (copy into a value), FromVal (build a T the receiver owns; what it
// allocates is released by Free).
template <class T>
struct Codec;

template <IsScalar T>
struct Codec<T> {
    static HRESULT ToVal(const T& x, Val* v) {
        if constexpr (std::is_floating_point_v<T>)
            v->SetReal(double(x));
        else if constexpr (std::is_enum_v<T>)
            v->SetInt(std::int64_t(x));
        else if constexpr (std::is_signed_v<T>)
            v->SetInt(std::int64_t(x));
        else
            v->SetUnsigned(std::uint64_t(x));
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, T* x) {
        if (auto* i = std::get_if<std::int64_t>(&v.v))
            *x = T(*i);
        else if (auto* u = std::get_if<std::uint64_t>(&v.v))
            *x = T(*u);
        else if (auto* d = std::get_if<double>(&v.v))
            *x = T(*d);
        else if (v.IsNone())
            *x = T{};
        else
            return kBadValue;
        return S_OK;
    }
    static void Free(T&) {}
};

template <>
struct Codec<GUID> {
    static HRESULT ToVal(const GUID& g, Val* v) {
        v->SetGuid(g);
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, GUID* g) {
        if (auto* p = std::get_if<GUID>(&v.v))
            *g = *p;
        else if (v.IsNone())
            *g = GUID{};
        else
            return kBadValue;
        return S_OK;
    }
    static void Free(GUID&) {}
};

// Text: a BSTR or a plain NUL-terminated string. An in-parameter may be either, so
// it is read up to its terminator; out-values are BSTRs and cross whole. Received
// text is always a BSTR, which also serves callees that take LPCWSTR.
template <>
struct Codec<WCHAR*> {
    static HRESULT ToVal(const WCHAR* s, Val* v) {
        if (!s)
            v->SetNone();
        else
            v->SetText(std::u16string(s));
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, WCHAR** s) {
        *s = nullptr;
        if (v.IsNone()) return S_OK;
        auto* t = std::get_if<std::u16string>(&v.v);
        if (!t) return kBadValue;
        *s = SysAllocStringLen(t->data(), UINT(t->size()));
        return *s ? S_OK : E_OUTOFMEMORY;
    }
    static void Free(WCHAR*& s) {
        SysFreeString(s);
        s = nullptr;
    }
};
template <>
struct Codec<const WCHAR*> {
    static HRESULT ToVal(const WCHAR* s, Val* v) { return Codec<WCHAR*>::ToVal(s, v); }
    static HRESULT FromVal(const Val& v, const WCHAR** s) {
        WCHAR* b = nullptr;
        HRESULT hr = Codec<WCHAR*>::FromVal(v, &b);
        *s = b;
        return hr;
    }
    static void Free(const WCHAR*& s) {
        SysFreeString(const_cast<WCHAR*>(s));
        s = nullptr;
    }
};

template <>
struct Codec<VARIANT> {
    static HRESULT ToVal(const VARIANT& x, Val* v) { return VariantToVal(x, v); }
    static HRESULT FromVal(const Val& v, VARIANT* x) { return VariantFromVal(v, x); }
    static void Free(VARIANT& x) { VariantClear(&x); }
};

template <IsInterface I>
struct Codec<I*> {
    static HRESULT ToVal(I* p, Val* v) { return ObjectToVal(p, v); }
    static HRESULT FromVal(const Val& v, I** p) {
        return ObjectFromVal(v, InterfaceId<I>::value(), reinterpret_cast<void**>(p));
    }
    static void Free(I*& p) {
        if (p) p->Release();
        p = nullptr;
    }
};

template <IsRecord T>
struct Codec<T> {
    static HRESULT ToVal(const T& x, Val* v) {
        ValList fields;
        HRESULT hr = S_OK;
        std::apply(
            [&](auto... m) { ((SUCCEEDED(hr) ? void(hr = Field(x.*m, &fields)) : void()), ...); },
            RecordFields<T>::value);
        v->SetList(std::move(fields));
        return hr;
    }
    static HRESULT FromVal(const Val& v, T* x) {
        *x = T{};
        auto* fields = std::get_if<ValList>(&v.v);
        if (!fields) return v.IsNone() ? S_OK : kBadValue;
        constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(RecordFields<T>::value)>>;
        if (fields->size() != n) return kBadValue;
        HRESULT hr = S_OK;
        std::size_t i = 0;
        std::apply(
            [&](auto... m) {
                ((SUCCEEDED(hr) ? void(hr = FieldFrom((*fields)[i++], &(x->*m))) : void(++i)), ...);
            },
            RecordFields<T>::value);
        if (FAILED(hr)) Free(*x);
        return hr;
    }
    static void Free(T& x) {
        std::apply([&](auto... m) { (FieldFree(x.*m), ...); }, RecordFields<T>::value);
    }

private:
    template <class F>
    static HRESULT Field(const F& f, ValList* out) {
        out->emplace_back();
        return Codec<std::remove_cv_t<F>>::ToVal(f, &out->back());
    }
    template <class F>
    static HRESULT FieldFrom(const Val& v, F* f) {
        return Codec<F>::FromVal(v, f);
    }
    template <class F>
    static void FieldFree(F& f) {
        Codec<F>::Free(f);
    }
};

// ---------------------------------------------------------------------------------
// Parameter directions
// ---------------------------------------------------------------------------------

struct Auto {};
struct In {};
struct Out {};
struct InOut {};
template <std::size_t CountParam>
struct InArray {};
template <std::size_t CountParam>
struct OutArray {};
template <std::size_t IidParam>
struct IidIs {};
// (const void* data, count): the caller's bytes cross as one value, at most
// kMaxBytesPerCall of them (more is E_INVALIDARG before anything is sent).
template <std::size_t CountParam>
struct InBytes {};
// (void* buffer, capacity, count*): the callee fills at most the capacity, which the
// server caps at kMaxBytesPerCall, and the bytes it reports cross back; the count
// parameter is marked BytesCount and is set from the bytes that arrived, so a reply
// never claims more than it carries.
template <std::size_t CapacityParam, std::size_t CountParam>
struct OutBytes {};
struct BytesCount {};
// Bytes of one call in either direction: well inside the message bound (16 MiB).
inline constexpr std::size_t kMaxBytesPerCall = std::size_t(4) << 20;

namespace detail {

template <class T>
struct IsInArrayT : std::false_type {};
template <std::size_t N>
struct IsInArrayT<InArray<N>> : std::true_type {
    static constexpr std::size_t count = N;
};
template <class T>
struct IsOutArrayT : std::false_type {};
template <std::size_t N>
struct IsOutArrayT<OutArray<N>> : std::true_type {
    static constexpr std::size_t count = N;
};
template <class T>
struct IsIidIsT : std::false_type {};
template <std::size_t N>
struct IsIidIsT<IidIs<N>> : std::true_type {
    static constexpr std::size_t param = N;
};

// The direction a parameter gets when the table does not name one.
template <class A>
struct DefaultDir {
    using type = In;
};
template <class T>
struct DefaultDir<T*> {
    using type =
        std::conditional_t<std::is_same_v<T, WCHAR> || IsInterface<T> || std::is_same_v<T, VARIANT>,
                           In, Out>;
};
template <class T>
struct DefaultDir<const T*> {
    using type = In;
};

template <class A, class D>
using Dir = std::conditional_t<std::is_same_v<D, Auto>, typename DefaultDir<A>::type, D>;

// The value type a parameter carries and how the C++ argument reaches it.
template <class A>
struct ValueOf {  // by value
    using type = std::remove_cvref_t<A>;
};
template <class A>
requires std::is_pointer_v<A>
struct ValueOf<A> {
    using type = A;
};

template <class A>
using Pointee = std::remove_cv_t<std::remove_pointer_t<A>>;

}  // namespace detail

// Everything a proxy or a stub needs of one method.
using StubFn = HRESULT (*)(IUnknown* itf, const ValList& in, ValList* out);
struct MethodEntry {
    std::size_t slot = 0;
    StubFn stub = nullptr;
    void* thunk = nullptr;
    // No parameter can carry an interface reference (those travel as capabilities of
    // the connection itself), so a call may take its thread's direct link.
    bool plain = false;
};
struct InterfaceEntry {
    IID iid{};
    const char* name = "";
    bool dual = false;
    std::vector<MethodEntry> methods;  // in slot order
    const std::type_info* shape = nullptr;
};

// Implemented by the transport: one remote call from a proxy.
HRESULT ProxyCall(void* facet, std::size_t slot, ValList&& in, ValList* out);
void RegisterInterface(const InterfaceEntry& entry);
const InterfaceEntry* FindInterface(REFIID iid);

namespace detail {

// Per-parameter proxy and stub behaviour; D is the resolved direction.
template <class A, class D>
struct Param;

// In by value / by const pointer / text / interface.
template <class A>
struct Param<A, In> {
    using V = std::remove_cvref_t<A>;
    static constexpr bool kPointerToValue =
        std::is_pointer_v<V> && !std::is_same_v<Pointee<V>, WCHAR> && !IsInterface<Pointee<V>>;
    using Stored = std::conditional_t<kPointerToValue, Pointee<V>, V>;

    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A& a, Val* v) {
        if constexpr (kPointerToValue) {
            if (!a) return S_OK;  // stays none
            return Codec<Stored>::ToVal(*a, v);
        } else {
            return Codec<Stored>::ToVal(a, v);
        }
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A&, const Val&) {
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple&, A&) {}

    struct Store {
        Stored value{};
        bool null = false;
        HRESULT Load(const Val& v) {
            if constexpr (kPointerToValue) {
                null = v.IsNone();
                if (null) return S_OK;
            }
            if constexpr (std::is_same_v<Stored, VARIANT>) VariantInit(&value);
            return Codec<Stored>::FromVal(v, &value);
        }
        A Arg() {
            if constexpr (kPointerToValue)
                return null ? nullptr : &value;
            else
                return value;
        }
        template <class Stores>
        HRESULT Save(const Stores&, Val*) {
            return S_OK;
        }
        ~Store() {
            if (!null) Codec<Stored>::Free(value);
        }
    };
};

// Out (and InOut) through a pointer.
template <class A, bool kIn>
struct OutParam {
    using T = Pointee<A>;
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A& a, Val* v) {
        if constexpr (kIn) {
            if (a) return Codec<T>::ToVal(*a, v);
        }
        return S_OK;
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A& a, const Val& v) {
        if (!a) return S_OK;
        if constexpr (kIn) Codec<T>::Free(*a);
        if constexpr (std::is_same_v<T, VARIANT>) VariantInit(a);
        return Codec<T>::FromVal(v, a);
    }
    template <class Tuple>
    static void Clear(const Tuple&, A& a) {
        if constexpr (!kIn && (std::is_pointer_v<T> || std::is_same_v<T, VARIANT>)) {
            if (a) {
                if constexpr (std::is_same_v<T, VARIANT>)
                    VariantInit(a);
                else
                    *a = nullptr;
            }
        }
    }
    struct Store {
        T value{};
        bool null = false;
        HRESULT Load(const Val& v) {
            if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&value);
            if constexpr (kIn) return Codec<T>::FromVal(v, &value);
            return S_OK;
        }
        A Arg() { return &value; }
        template <class Stores>
        HRESULT Save(const Stores&, Val* v) {
            if constexpr (std::is_same_v<T, WCHAR*>) {
                // What the callee hands back is a BSTR: keep all of it.
                if (value) v->SetText(std::u16string(value, SysStringLen(value)));
                return S_OK;
            }
            return Codec<T>::ToVal(value, v);
        }
        ~Store() { Codec<T>::Free(value); }
    };
};
template <class A>
struct Param<A, Out> : OutParam<A, false> {};
template <class A>
struct Param<A, InOut> : OutParam<A, true> {};

template <class Tuple, std::size_t N>
std::size_t CountOf(const Tuple& t) {
    using C = std::remove_cvref_t<std::tuple_element_t<N, Tuple>>;
    if constexpr (std::is_pointer_v<C>)
        return std::get<N>(t) ? std::size_t(*std::get<N>(t)) : 0;
    else
        return std::size_t(std::get<N>(t));
}

// (count, T* items): the caller's array goes over.
template <class A, std::size_t N>
struct Param<A, InArray<N>> {
    using T = Pointee<A>;
    template <class Tuple>
    static HRESULT Encode(const Tuple& t, const A& a, Val* v) {
        if (!a) return S_OK;
        std::size_t n = CountOf<Tuple, N>(t);
        ValList items(n);
        for (std::size_t i = 0; i < n; ++i)
            if (HRESULT hr = Codec<T>::ToVal(a[i], &items[i]); FAILED(hr)) return hr;
        v->SetList(std::move(items));
        return S_OK;
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A&, const Val&) {
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple&, A&) {}
    struct Store {
        std::vector<T> items;
        bool null = true;
        HRESULT Load(const Val& v) {
            if (v.IsNone()) return S_OK;
            auto* list = std::get_if<ValList>(&v.v);
            if (!list) return kBadValue;
            null = false;
            items.resize(list->size());
            for (std::size_t i = 0; i < list->size(); ++i) {
                if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&items[i]);
                if (HRESULT hr = Codec<T>::FromVal((*list)[i], &items[i]); FAILED(hr)) return hr;
            }
            return S_OK;
        }
        A Arg() { return null ? nullptr : items.data(); }
        template <class Stores>
        HRESULT Save(const Stores&, Val*) {
            return S_OK;
        }
        // The count the callee sees must not exceed what arrived (no array: none).
        template <class Stores>
        bool Fits(const Stores& s) const {
            std::size_t n = std::size_t(std::get<N>(s).value);
            return null ? n == 0 : n <= items.size();
        }
        ~Store() {
            for (auto& x : items) Codec<T>::Free(x);
        }
    };
};

// (count*, T** items): the callee allocates with CoTaskMemAlloc; the caller frees.
template <class A, std::size_t N>
struct Param<A, OutArray<N>> {
    using T = std::remove_pointer_t<Pointee<A>>;
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A&, Val*) {
        return S_OK;
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A& a, const Val& v) {
        if (!a) return S_OK;
        *a = nullptr;
        if (v.IsNone()) return S_OK;
        auto* list = std::get_if<ValList>(&v.v);
        if (!list) return kBadValue;
        T* items = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (list->empty() ? 1 : list->size())));
        if (!items) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < list->size(); ++i) {
            new (&items[i]) T{};
            if constexpr (std::is_same_v<T, VARIANT>) VariantInit(&items[i]);
            if (HRESULT hr = Codec<T>::FromVal((*list)[i], &items[i]); FAILED(hr)) {
                for (std::size_t j = 0; j < i; ++j) Codec<T>::Free(items[j]);
                CoTaskMemFree(items);
                return hr;
            }
        }
        *a = items;
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple&, A& a) {
        if (a) *a = nullptr;
    }
    struct Store {
        T* items = nullptr;
        std::size_t saved = 0;
        HRESULT Load(const Val&) { return S_OK; }
        A Arg() { return &items; }
        template <class Stores>
        HRESULT Save(const Stores& s, Val* v) {
            if (!items) return S_OK;
            saved = std::size_t(std::get<N>(s).value);
            ValList list(saved);
            for (std::size_t i = 0; i < saved; ++i)
                if (HRESULT hr = Codec<T>::ToVal(items[i], &list[i]); FAILED(hr)) return hr;
            v->SetList(std::move(list));
            return S_OK;
        }
        template <class Stores>
        void Release(const Stores& s) {
            if (!items) return;
            std::size_t n = std::size_t(std::get<N>(s).value);
            for (std::size_t i = 0; i < n; ++i) Codec<T>::Free(items[i]);
            CoTaskMemFree(items);
            items = nullptr;
        }
    };
};

// The proxy-side steps a parameter without a reply of its own leaves empty.
template <class A>
struct NoReply {
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A&, const Val&) {
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple&, A&) {}
};

// (const void* data, count) in.
template <class A, std::size_t N>
struct Param<A, InBytes<N>> : NoReply<A> {
    template <class Tuple>
    static HRESULT Encode(const Tuple& t, const A& a, Val* v) {
        std::size_t n = CountOf<Tuple, N>(t);
        if (n > kMaxBytesPerCall) return E_INVALIDARG;
        if (!a) return n ? E_POINTER : S_OK;  // stays none
        v->v = Bytes{std::string(static_cast<const char*>(a), n)};
        return S_OK;
    }
    struct Store {
        std::string data;
        bool null = true;
        HRESULT Load(const Val& v) {
            if (v.IsNone()) return S_OK;
            auto* b = std::get_if<Bytes>(&v.v);
            if (!b) return kBadValue;
            data = b->data;
            null = false;
            return S_OK;
        }
        A Arg() { return null ? nullptr : static_cast<A>(data.data()); }
        template <class Stores>
        HRESULT Save(const Stores&, Val*) {
            return S_OK;
        }
        // The count the callee sees never exceeds the bytes that arrived.
        template <class Stores>
        bool Fits(const Stores& s) const {
            return std::size_t(std::get<N>(s).value) <= data.size();
        }
    };
};

// (void* buffer, capacity, count*) out: see OutBytes.
template <class A, std::size_t C, std::size_t N>
struct Param<A, OutBytes<C, N>> {
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A&, Val*) {
        return S_OK;
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple& t, A& a, const Val& v) {
        auto* count = std::get<N>(t);
        if (count) *count = 0;
        if (v.IsNone()) return S_OK;
        auto* b = std::get_if<Bytes>(&v.v);
        if (!b || b->data.size() > CountOf<Tuple, C>(t) || (!a && !b->data.empty()))
            return kBadValue;
        if (!b->data.empty()) std::memcpy(a, b->data.data(), b->data.size());
        if (count) *count = std::remove_pointer_t<decltype(count)>(b->data.size());
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple& t, A&) {
        if (auto* count = std::get<N>(t)) *count = 0;
    }
    struct Store {
        std::string buffer;
        HRESULT Load(const Val&) { return S_OK; }
        // Caps the capacity the callee is told and makes room for it.
        template <class Stores>
        void Prepare(Stores& s) {
            auto& capacity = std::get<C>(s).value;
            if (std::size_t(capacity) > kMaxBytesPerCall)
                capacity = std::remove_reference_t<decltype(capacity)>(kMaxBytesPerCall);
            buffer.resize(std::size_t(capacity));
        }
        A Arg() { return buffer.data(); }
        template <class Stores>
        HRESULT Save(const Stores& s, Val* v) {
            std::size_t n = std::min<std::size_t>(std::size_t(std::get<N>(s).value), buffer.size());
            buffer.resize(n);
            v->v = Bytes{std::move(buffer)};
            return S_OK;
        }
    };
};

// The count of an OutBytes: set by the bytes that arrive, nothing of its own.
template <class A>
struct Param<A, BytesCount> : NoReply<A> {
    using T = Pointee<A>;
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A&, Val*) {
        return S_OK;
    }
    struct Store {
        T value{};
        HRESULT Load(const Val&) { return S_OK; }
        A Arg() { return &value; }
        template <class Stores>
        HRESULT Save(const Stores&, Val*) {
            return S_OK;
        }
    };
};

// void** whose interface is named by another parameter.
template <class A, std::size_t N>
struct Param<A, IidIs<N>> {
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A&, Val*) {
        return S_OK;
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple& t, A& a, const Val& v) {
        if (!a) return S_OK;
        *a = nullptr;
        return ObjectFromVal(v, std::get<N>(t), reinterpret_cast<void**>(a));
    }
    template <class Tuple>
    static void Clear(const Tuple&, A& a) {
        if (a) *a = nullptr;
    }
    struct Store {
        void* value = nullptr;
        HRESULT Load(const Val&) { return S_OK; }
        A Arg() { return reinterpret_cast<A>(&value); }
        template <class Stores>
        HRESULT Save(const Stores&, Val* v) {
            return ObjectToVal(static_cast<IUnknown*>(value), v);
        }
        ~Store() {
            if (value) static_cast<IUnknown*>(value)->Release();
        }
    };
};

template <class Fn>
struct MemberSig;
template <class I, class... A>
struct MemberSig<HRESULT (I::*)(A...)> {
    using Iface = I;
    using Args = std::tuple<A...>;
};

template <class Args>
struct AutoDirs;
template <class... A>
struct AutoDirs<std::tuple<A...>> {
    using type = std::tuple<std::conditional_t<true, Auto, A>...>;
};

std::size_t SlotOfRaw(const void* memberPointer, std::size_t size);
template <auto Fn>
std::size_t SlotOf() {
    auto fn = Fn;
    return SlotOfRaw(&fn, sizeof(fn));
}

// The proxy's and the stub's work for one interface and one list of parameter types
// and directions. Every method of that shape shares it; what each method adds is two
// forwarding functions (MethodImpl), so a section table of a hundred getters and
// setters compiles a handful of these rather than a hundred.
template <class I, class DirList, class ArgList, class Idx>
struct CallImpl;

template <class I, class... D, class... A, std::size_t... K>
struct CallImpl<I, std::tuple<D...>, std::tuple<A...>, std::index_sequence<K...>> {
    template <std::size_t k>
    using P =
        Param<std::tuple_element_t<k, std::tuple<A...>>, std::tuple_element_t<k, std::tuple<D...>>>;
    using Fn = HRESULT (I::*)(A...);

    static HRESULT Call(void* self, std::size_t slot, A... a) {
        [[maybe_unused]] std::tuple<A&...> args(a...);
        ValList in(sizeof...(A));
        HRESULT hr = S_OK;
        ((SUCCEEDED(hr) ? void(hr = P<K>::Encode(args, std::get<K>(args), &in[K])) : void()), ...);
        if (FAILED(hr)) return hr;
        ValList out;
        HRESULT result = ProxyCall(self, slot, std::move(in), &out);
        if (out.size() != sizeof...(A)) {
            (P<K>::Clear(args, std::get<K>(args)), ...);
            return FAILED(result) ? result : kBadValue;
        }
        HRESULT dec = S_OK;
        ((SUCCEEDED(dec) ? void(dec = P<K>::Decode(args, std::get<K>(args), out[K]))
                         : void(P<K>::Clear(args, std::get<K>(args)))),
         ...);
        return FAILED(dec) && SUCCEEDED(result) ? dec : result;
    }

    static HRESULT Serve(Fn fn, IUnknown* itf, const ValList& in, ValList* out) {
        if (in.size() != sizeof...(A)) return kBadValue;
        std::tuple<typename P<K>::Store...> stores;
        HRESULT hr = S_OK;
        ((SUCCEEDED(hr) ? void(hr = std::get<K>(stores).Load(in[K])) : void()), ...);
        if (FAILED(hr)) return hr;
        bool fits = true;
        (
            [&] {
                if constexpr (requires { std::get<K>(stores).Fits(stores); })
                    fits = fits && std::get<K>(stores).Fits(stores);
            }(),
            ...);
        if (!fits) return E_INVALIDARG;
        (
            [&] {
                if constexpr (requires { std::get<K>(stores).Prepare(stores); })
                    std::get<K>(stores).Prepare(stores);
            }(),
            ...);
        HRESULT result = (static_cast<I*>(itf)->*fn)(std::get<K>(stores).Arg()...);
        out->assign(sizeof...(A), Val{});
        HRESULT enc = S_OK;
        ((SUCCEEDED(enc) ? void(enc = std::get<K>(stores).Save(stores, &(*out)[K])) : void()), ...);
        (
            [&] {
                if constexpr (requires { std::get<K>(stores).Release(stores); })
                    std::get<K>(stores).Release(stores);
            }(),
            ...);
        if (FAILED(enc)) return enc;
        return result;
    }
};

// Whether values of a parameter's type can never hold an interface reference: scalars,
// GUIDs, text, records of those and pointers to them. Everything else (interfaces,
// VARIANTs, untyped pointers) may.
template <class T>
struct PlainType
    : std::bool_constant<IsScalar<T> || std::is_same_v<T, GUID> || std::is_same_v<T, WCHAR>> {};
template <class T>
struct PlainType<T*> : PlainType<std::remove_cv_t<T>> {};
template <class T>
struct PlainType<T&> : PlainType<std::remove_cv_t<T>> {};
template <IsRecord T>
struct PlainType<T> {
    static constexpr bool value = std::apply(
        [](auto... m) {
            return (PlainType<std::remove_cvref_t<decltype(std::declval<T&>().*m)>>::value && ... &&
                    true);
        },
        RecordFields<T>::value);
};
template <class A, class D>
inline constexpr bool kPlainParam = PlainType<std::remove_cv_t<A>>::value;
template <class A, std::size_t N>
inline constexpr bool kPlainParam<A, InBytes<N>> = true;
template <class A, std::size_t C, std::size_t N>
inline constexpr bool kPlainParam<A, OutBytes<C, N>> = true;
template <class A, std::size_t N>
inline constexpr bool kPlainParam<A, IidIs<N>> = false;
template <class Args, class Dirs>
struct PlainParams;
template <class... A, class... D>
struct PlainParams<std::tuple<A...>, std::tuple<D...>> {
    static constexpr bool value = (kPlainParam<A, D> && ... && true);
};

template <auto Fn, class DirList, class Sig, class Idx>
struct MethodImpl;

template <auto Fn, class... D, class I, class... A, std::size_t... K>
struct MethodImpl<Fn, std::tuple<D...>, HRESULT (I::*)(A...), std::index_sequence<K...>> {
    using Iface = I;
    // Keyed by the directions as resolved, so a table that names the default
    // direction shares the work of one that leaves it out.
    using Work = CallImpl<I, std::tuple<Dir<A, D>...>, std::tuple<A...>, std::index_sequence<K...>>;

    static HRESULT Thunk(void* self, A... a) { return Work::Call(self, SlotOf<Fn>(), a...); }
    static HRESULT Stub(IUnknown* itf, const ValList& in, ValList* out) {
        return Work::Serve(Fn, itf, in, out);
    }
};

}  // namespace detail

template <auto Fn, class... D>
struct Method {
    using Sig = detail::MemberSig<decltype(Fn)>;
    using Dirs =
        std::conditional_t<sizeof...(D) == 0, typename detail::AutoDirs<typename Sig::Args>::type,
                           std::tuple<D...>>;
    static_assert(std::tuple_size_v<Dirs> == std::tuple_size_v<typename Sig::Args>,
                  "name a direction for every parameter, or for none");
    using Impl = detail::MethodImpl<Fn, Dirs, decltype(Fn),
                                    std::make_index_sequence<std::tuple_size_v<Dirs>>>;
    static MethodEntry Entry() {
        return {detail::SlotOf<Fn>(), &Impl::Stub, reinterpret_cast<void*>(&Impl::Thunk),
                detail::PlainParams<typename Sig::Args, Dirs>::value};
    }
};

namespace detail {
// Never instantiated: its type information tells sanitizers and dynamic_cast that a
// proxy is an I.
template <class I>
struct ProxyShape : I {
    virtual void ProxyShapeAnchor() = 0;
};
}  // namespace detail

template <class I, class... Methods>
struct Interface {
    static InterfaceEntry Entry(const char* name, bool dual = false) {
        InterfaceEntry e;
        e.iid = InterfaceId<I>::value();
        e.name = name;
        e.dual = dual;
        e.methods = {Methods::Entry()...};
        e.shape = &typeid(detail::ProxyShape<I>);
        return e;
    }
    static constexpr bool kDual = false;
    using Iface = I;
};
template <class I, class... Methods>
struct DualInterface : Interface<I, Methods...> {
    static constexpr bool kDual = true;
};

template <class Table>
bool Register(const char* name) {
    RegisterInterface(Table::Entry(name, Table::kDual));
    return true;
}

}  // namespace platform::rpc

#define TVG_RPC_CONCAT2(a, b) a##b
#define TVG_RPC_CONCAT(a, b) TVG_RPC_CONCAT2(a, b)

// A table is compiled once, in the library that owns its interface, and registered in
// every process that includes the interface's header:
//
//   // foo_rpc.h (the interface's header), in the table's namespace:
//   using FooRpc = platform::rpc::Interface<IFoo, ...>;
//   TVG_RPC_TABLE(FooRpc);
//
//   // in the owner's table library only, same namespace (tvg_rpc_tables in
//   // cmake/Tvg.cmake writes this file, one per table):
//   TVG_RPC_TABLE_DEFINE(FooRpc);
//
// TVG_RPC_TABLE declares the owner's registration function and calls it from every
// module that includes the header, so no caller or server depends on the host process
// having registered the table; that call also makes each such module link the owner's
// table library. The proxies and stubs are instantiated only by TVG_RPC_TABLE_DEFINE.
#define TVG_RPC_TABLE(Table)                                                              \
    __attribute__((visibility("default"))) bool TVG_RPC_CONCAT(TvgRpcRegister_, Table)(); \
    [[maybe_unused]] inline const bool TVG_RPC_CONCAT(tvg_rpc_registered_, Table) =       \
        TVG_RPC_CONCAT(TvgRpcRegister_, Table)()
#define TVG_RPC_TABLE_DEFINE(Table)                                                        \
    __attribute__((visibility("default"))) bool TVG_RPC_CONCAT(TvgRpcRegister_, Table)() { \
        static const bool registered = ::platform::rpc::Register<Table>(#Table);           \
        return registered;                                                                 \
    }                                                                                      \
    static_assert(true, "")

// Registers a table, instantiating its proxy and stub, in every file that includes the
// line. Only for tables private to one test program; a production interface uses
// TVG_RPC_TABLE and TVG_RPC_TABLE_DEFINE.
#define TVG_RPC_INTERFACE(Table)                                                    \
    [[maybe_unused]] inline const bool TVG_RPC_CONCAT(tvg_rpc_registered_, Table) = \
        ::platform::rpc::Register<Table>(#Table)
