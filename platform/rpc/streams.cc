// IStream by reference: a stream that does not cross by value is reached through a
// proxy, one round trip per call. Reads and writes move at most kMaxBytesPerCall
// bytes per call (a larger read returns that much, as a short read; a larger write is
// refused), so a stream of any size crosses in bounded memory on both sides.
//
// Stat's name does not cross: the caller always gets a null pwcsName, as with
// STATFLAG_NONAME (the name is task memory the proxy would have to allocate on the
// peer's say-so, and no caller here needs it).
#include "platform/rpc.h"
#include "platform/stream.h"

template <>
struct platform::rpc::Codec<LARGE_INTEGER> {
    static HRESULT ToVal(const LARGE_INTEGER& x, Val* v) {
        v->SetInt(x.QuadPart);
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, LARGE_INTEGER* x) {
        return Codec<LONGLONG>::FromVal(v, &x->QuadPart);
    }
    static void Free(LARGE_INTEGER&) {}
};
template <>
struct platform::rpc::Codec<ULARGE_INTEGER> {
    static HRESULT ToVal(const ULARGE_INTEGER& x, Val* v) {
        v->SetUnsigned(x.QuadPart);
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, ULARGE_INTEGER* x) {
        return Codec<ULONGLONG>::FromVal(v, &x->QuadPart);
    }
    static void Free(ULARGE_INTEGER&) {}
};
template <>
struct platform::rpc::Codec<STATSTG> {
    static HRESULT ToVal(const STATSTG& s, Val* v) {
        ValList f(9);
        Codec<DWORD>::ToVal(s.type, &f[0]);
        Codec<ULARGE_INTEGER>::ToVal(s.cbSize, &f[1]);
        Codec<FILETIME>::ToVal(s.mtime, &f[2]);
        Codec<FILETIME>::ToVal(s.ctime, &f[3]);
        Codec<FILETIME>::ToVal(s.atime, &f[4]);
        Codec<DWORD>::ToVal(s.grfMode, &f[5]);
        Codec<DWORD>::ToVal(s.grfLocksSupported, &f[6]);
        Codec<GUID>::ToVal(s.clsid, &f[7]);
        Codec<DWORD>::ToVal(s.grfStateBits, &f[8]);
        v->SetList(std::move(f));
        return S_OK;
    }
    static HRESULT FromVal(const Val& v, STATSTG* s) {
        *s = STATSTG{};
        if (v.IsNone()) return S_OK;
        auto* f = std::get_if<ValList>(&v.v);
        if (!f || f->size() != 9) return kBadValue;
        HRESULT hr = Codec<DWORD>::FromVal((*f)[0], &s->type);
        if (SUCCEEDED(hr)) hr = Codec<ULARGE_INTEGER>::FromVal((*f)[1], &s->cbSize);
        if (SUCCEEDED(hr)) hr = Codec<FILETIME>::FromVal((*f)[2], &s->mtime);
        if (SUCCEEDED(hr)) hr = Codec<FILETIME>::FromVal((*f)[3], &s->ctime);
        if (SUCCEEDED(hr)) hr = Codec<FILETIME>::FromVal((*f)[4], &s->atime);
        if (SUCCEEDED(hr)) hr = Codec<DWORD>::FromVal((*f)[5], &s->grfMode);
        if (SUCCEEDED(hr)) hr = Codec<DWORD>::FromVal((*f)[6], &s->grfLocksSupported);
        if (SUCCEEDED(hr)) hr = Codec<GUID>::FromVal((*f)[7], &s->clsid);
        if (SUCCEEDED(hr)) hr = Codec<DWORD>::FromVal((*f)[8], &s->grfStateBits);
        return hr;
    }
    // A name the callee returned on the serving side is the callee's task memory.
    static void Free(STATSTG& s) {
        CoTaskMemFree(s.pwcsName);
        s.pwcsName = nullptr;
    }
};

namespace platform::rpc {
namespace {

using StreamRpc =
    Interface<IStream, Method<&ISequentialStream::Read, OutBytes<1, 2>, In, BytesCount>,
              Method<&ISequentialStream::Write, InBytes<1>, In, Out>,
              Method<&IStream::Seek, In, In, Out>, Method<&IStream::SetSize, In>,
              Method<&IStream::CopyTo, In, In, Out, Out>, Method<&IStream::Commit, In>,
              Method<&IStream::Revert>, Method<&IStream::LockRegion, In, In, In>,
              Method<&IStream::UnlockRegion, In, In, In>, Method<&IStream::Stat, Out, In>,
              Method<&IStream::Clone, Out>>;

[[maybe_unused]] const bool g_streamRegistered = Register<StreamRpc>("StreamRpc");

}  // namespace
}  // namespace platform::rpc
