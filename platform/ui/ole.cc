// Global memory, streams over it, clipboard formats, media, the Global Interface
// Table, ActiveX hosts, the console's notify handles and help.
#include "platform/ui/ole.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/mmc.h"
#include "platform/ui/shell.h"

namespace {

// The record behind an HGLOBAL: the handle is this object's address, so it stays the same when the
// data vector moves its storage. While locks is above zero, a caller may hold a raw pointer into
// data, and the code that resizes checks for that first.
struct Block {
    std::vector<BYTE> data;
    UINT flags = 0;
    int locks = 0;
};
// Guards the block set and the contents of every Block. It is not recursive, so GlobalSize,
// GlobalFree and the other entry points must not be called while it is held.
std::mutex g_blockMu;
std::set<Block*>& Blocks() {
    // Allocated once and never deleted, so handles can still be checked while other static objects
    // are being destroyed.
    static auto* s = new std::set<Block*>();
    return *s;
}
// Turns a handle into its Block only if the address is in the set. The pointer is compared but
// never dereferenced, so null, freed and foreign handles all come back as null. The caller must
// hold g_blockMu, and keep holding it while using the result.
Block* B(HGLOBAL h) {
    auto* b = static_cast<Block*>(h);
    return Blocks().count(b) ? b : nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // The limit is 2 GiB inclusive: a request for exactly 1 << 31 bytes passes and one byte more
    // is refused. GlobalReAlloc and the stream below keep to the same ceiling.
    if (bytes > (SIZE_T(1) << 31)) return nullptr;
    auto* b = new (std::nothrow) Block();
    if (!b) return nullptr;
    b->data.assign(bytes, 0);
    // Gives a zero-byte block some storage too, so that locking it yields a usable non-null
    // pointer, which callers can tell from the null of a bad handle.
    b->data.reserve(std::max<SIZE_T>(bytes, 1));
    b->flags = flags;
    std::lock_guard g(g_blockMu);
    Blocks().insert(b);
    return b;
}
HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T bytes, UINT flags) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    // Resizing may move the bytes, which would leave a pointer from GlobalLock dangling, so a
    // locked block is refused even when it would shrink. On refusal the old block is untouched and
    // still belongs to the caller.
    if (!b || b->locks || bytes > (SIZE_T(1) << 31)) return nullptr;
    // Only the vector inside the Block changes, so the returned handle equals the one passed in.
    // Bytes added at the end are zero.
    b->data.resize(bytes, 0);
    (void)flags;
    return b;
}
LPVOID GlobalLock(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b) return nullptr;
    // Locks nest: each successful GlobalLock needs its own GlobalUnlock before the block can be
    // resized again.
    ++b->locks;
    return b->data.data();
}
BOOL GlobalUnlock(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b || b->locks == 0) return FALSE;
    // TRUE means that locks remain. After two locks, the first unlock goes from 2 to 1 and returns
    // TRUE, the second from 1 to 0 and returns FALSE. FALSE is therefore also the normal answer to
    // the final unlock, not just the sign of a bad or unlocked handle.
    return --b->locks > 0;
}
SIZE_T GlobalSize(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    // Zero is ambiguous: it is the size of an empty block and also the answer for an unknown
    // handle.
    return b ? b->data.size() : 0;
}
HGLOBAL GlobalFree(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    // Success is reported as null and failure by handing the handle back. A second free of the
    // same address ends here, provided no newer block has been given that address.
    if (!b) return h;
    Blocks().erase(b);
    delete b;
    return nullptr;
}

namespace {

// An IStream whose bytes live in a Block. It keeps the handle and looks it up on each access, so a
// block freed elsewhere makes Read, Write, Seek and SetSize return STG_E_INVALIDHANDLE instead of
// touching dead memory. The position belongs to the stream object, not to the block.
class GlobalStream : public platform::ComObject<GlobalStream, platform::StreamBase> {
public:
    GlobalStream(HGLOBAL block, bool owns) : block_(block), owns_(owns) {}
    ~GlobalStream() override {
        // GlobalFree takes g_blockMu itself, so the last reference to an owning stream must not be
        // dropped while that mutex is held.
        if (owns_) GlobalFree(block_);
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        std::lock_guard g(g_blockMu);
        Block* b = B(block_);
        if (!b) return STG_E_INVALIDHANDLE;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // The position may lie past the end after a Seek or a shrinking SetSize, so that case is
        // tested before the subtraction, which would otherwise wrap. With 10 bytes and the
        // position at 8, a request for 5 reads 2. A short or empty read still returns S_OK, so
        // callers must look at the count.
        std::size_t n =
            pos_ >= b->data.size() ? 0 : std::min<std::size_t>(cb, b->data.size() - pos_);
        if (n) std::memcpy(pv, b->data.data() + pos_, n);
        pos_ += n;
        if (read) *read = ULONG(n);
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
        std::lock_guard g(g_blockMu);
        Block* b = B(block_);
        if (!b) return STG_E_INVALIDHANDLE;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // Only a write that passes the end needs to grow the block; one that fits goes through
        // even while the block is locked. With 10 bytes and the position at 8, writing 5 grows the
        // block to 13. If the position was already past the end, the gap is filled with zeros.
        if (pos_ + cb > b->data.size()) {
            // A locked block cannot move, so it cannot grow under the writer either.
            if (b->locks) return STG_E_MEDIUMFULL;
            if (pos_ + cb > (std::size_t(1) << 31)) return STG_E_MEDIUMFULL;
            b->data.resize(pos_ + cb, 0);
        }
        if (cb) std::memcpy(b->data.data() + pos_, pv, cb);
        pos_ += cb;
        if (written) *written = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
        std::lock_guard g(g_blockMu);
        Block* b = B(block_);
        if (!b) return STG_E_INVALIDHANDLE;
        // The base is -1 for an origin that is none of the three known ones, which the next test
        // turns into an error.
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? (long long)pos_
                         : origin == STREAM_SEEK_END ? (long long)b->data.size()
                                                     : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        // Signed arithmetic lets a negative move be seen as such. A target before the start is
        // refused and leaves the position as it was, while one past the end is accepted without
        // growing the block.
        long long to = base + move.QuadPart;
        if (to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = std::size_t(to);
        if (now) now->QuadPart = ULONGLONG(pos_);
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER size) override {
        std::lock_guard g(g_blockMu);
        Block* b = B(block_);
        if (!b) return STG_E_INVALIDHANDLE;
        // The position is deliberately not part of this: after a shrink it can stand beyond the
        // new end, where Read returns zero bytes.
        if (b->locks || size.QuadPart > (1ull << 31)) return STG_E_MEDIUMFULL;
        b->data.resize(std::size_t(size.QuadPart), 0);
        return S_OK;
    }
    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        // GlobalSize locks g_blockMu, which is why this method does not hold it. The memset leaves
        // every field other than type and size zero, so there is no name for the caller to free.
        st->cbSize.QuadPart = GlobalSize(block_);
        return S_OK;
    }
    HGLOBAL block() const { return block_; }

private:
    HGLOBAL block_;
    // Whether the destructor frees the block. When false, the block's creator must free it, and
    // the stream only borrows it.
    bool owns_;
    std::size_t pos_ = 0;
};

}  // namespace

HRESULT CreateStreamOnGlobalMemory(HGLOBAL block, BOOL deleteOnRelease, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    bool owns = deleteOnRelease != FALSE;
    // With no block given, the stream starts on a new empty one and owns it whatever
    // deleteOnRelease says, because the caller was never handed a handle it could be expected to
    // free.
    if (!block) {
        block = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!block) return E_OUTOFMEMORY;
        owns = owns || true;
    } else {
        // The check needs the mutex, but its scope ends before the stream is created.
        std::lock_guard g(g_blockMu);
        if (!B(block)) return E_INVALIDARG;
    }
    GlobalStream* s = nullptr;
    HRESULT hr = GlobalStream::CreateObject(&s, block, owns);
    if (FAILED(hr)) return hr;
    *out = s;
    return S_OK;
}
// Gives out the handle without transferring ownership: if the stream owns the block, the handle
// dies with the stream's last reference.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* out) {
    if (!stream || !out) return E_INVALIDARG;
    // Only streams made here have a block; the object's own address says which.
    auto* gs = dynamic_cast<GlobalStream*>(stream);
    if (!gs) return E_INVALIDARG;
    *out = gs->block();
    return S_OK;
}

namespace {
// Guards both format maps, which are always changed together so that an id found in one has its
// name in the other.
std::mutex g_formatMu;
std::map<std::u16string, UINT>& Formats() {
    static auto* m = new std::map<std::u16string, UINT>();
    return *m;
}
std::map<UINT, std::u16string>& FormatNames() {
    static auto* m = new std::map<UINT, std::u16string>();
    return *m;
}
}  // namespace

UINT RegisterClipboardFormatW(LPCWSTR name) {
    if (!name || !*name) return 0;
    std::lock_guard g(g_formatMu);
    // The lower-cased name is the key, so spellings that differ only in ASCII case share one id.
    std::u16string key = platform::AsciiLower(name);
    auto it = Formats().find(key);
    if (it != Formats().end()) return it->second;
    // Entries are never removed, so the map's size doubles as the id counter. The first name gets
    // 0xC000, the second 0xC001, and the last one admitted 0xFFFE; after that new names get 0,
    // while names already known still resolve.
    if (Formats().size() >= 0x3FFF) return 0;
    UINT id = UINT(0xC000 + Formats().size());
    Formats()[key] = id;
    // Keeps the spelling of the first registration, which is what GetClipboardFormatNameW reports
    // for later variants too.
    FormatNames()[id] = name;
    return id;
}
int GetClipboardFormatNameW(UINT format, LPWSTR buffer, int size) {
    std::lock_guard g(g_formatMu);
    auto it = FormatNames().find(format);
    if (it == FormatNames().end() || !buffer || size <= 0) return 0;
    // One place is reserved for the terminator. A 10-character name in a buffer of 5 yields 4
    // characters, a null at index 4 and a return of 4. A buffer of 1 receives just the terminator
    // and returns 0, the same value as a failure.
    int n = std::min<int>(size - 1, int(it->second.size()));
    std::copy_n(it->second.data(), n, buffer);
    buffer[n] = 0;
    return n;
}
void ReleaseStgMedium(STGMEDIUM* m) {
    if (!m) return;
    // When a release object is set, whoever filled the medium keeps control of the data, so only
    // that object is released. Freeing the handle as well could free the data twice.
    if (m->pUnkForRelease) {
        m->pUnkForRelease->Release();
    } else if (m->tymed == TYMED_HGLOBAL && m->hGlobal) {
        GlobalFree(m->hGlobal);
    } else if (m->tymed == TYMED_ISTREAM && m->pstm) {
        m->pstm->Release();
    } else if (m->tymed == TYMED_FILE && m->lpszFileName) {
        CoTaskMemFree(m->lpszFileName);
    }
    // The payload pointers share a union, so clearing hGlobal clears the others as well. A second
    // call on the same record then does nothing.
    m->tymed = TYMED_NULL;
    m->hGlobal = nullptr;
    m->pUnkForRelease = nullptr;
}

// --- The Global Interface Table ------------------------------------------------------

namespace {
// Maps cookies to interface pointers, holding one reference per entry. The mutex covers only the
// map: the objects' own QueryInterface and Release run outside it, since they may call back into
// the table.
class InterfaceTable : public platform::ComObject<InterfaceTable, IGlobalInterfaceTable> {
public:
    static constexpr bool kCountsInModule = false;
    HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) override {
        if (!object || !cookie) return E_INVALIDARG;
        IUnknown* held = nullptr;
        // The reference this returns becomes the entry's own and is given up in
        // RevokeInterfaceFromGlobal.
        HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&held));
        if (FAILED(hr)) return hr;
        std::lock_guard g(mu_);
        // Incremented before use, so the first cookie is 0x101. Revoked cookies are not reused as
        // long as the counter does not wrap.
        DWORD c = ++next_;
        entries_[c] = Entry{held, riid};
        *cookie = c;
        return S_OK;
    }
    HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
        IUnknown* p = nullptr;
        {
            std::lock_guard g(mu_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            p = it->second.object;
            entries_.erase(it);
        }
        // Done after the lock is gone because this may be the last reference, and the object's
        // destructor might itself use the table.
        p->Release();
        return S_OK;
    }
    HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        IUnknown* p;
        {
            std::lock_guard g(mu_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            p = it->second.object;
            // Taken under the lock so that a revoke on another thread cannot destroy the object
            // between the lookup and the QueryInterface below.
            p->AddRef();
        }
        HRESULT hr = p->QueryInterface(riid, ppv);
        p->Release();
        return hr;
    }

private:
    struct Entry {
        IUnknown* object;
        IID iid;
    };
    std::mutex mu_;
    std::map<DWORD, Entry> entries_;
    DWORD next_ = 0x100;
};

// The process-wide table, made on first use; initialisation of a local static happens once even
// when threads race. Its creating reference is never released, so the pointer stays valid and
// callers that pass it on add their own.
IGlobalInterfaceTable* Table() {
    static IGlobalInterfaceTable* t = [] {
        InterfaceTable* p = nullptr;
        InterfaceTable::CreateObject(&p);
        return static_cast<IGlobalInterfaceTable*>(p);
    }();
    return t;
}

class TableFactory : public platform::ComObject<TableFactory, IClassFactory> {
public:
    static constexpr bool kCountsInModule = false;
    // Makes no new object: each request gets another reference to the single table, so cookies
    // registered through one pointer work through any other.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Table()->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};
}  // namespace

HRESULT GetGlobalInterfaceTable(IGlobalInterfaceTable** out) {
    if (!out) return E_POINTER;
    *out = Table();
    (*out)->AddRef();
    return S_OK;
}

// --- ActiveX host windows -----------------------------------------------------------

namespace {

using platform::ui::detail::Find;
using platform::ui::detail::Kind;
using platform::ui::detail::S;

// The host's side of the embedding. It holds no reference to its control (the host's
// window does), so the two never keep each other alive.
class AxSite : public platform::ComObject<AxSite, IOleClientSite, IOleInPlaceSite, IAxWinHostWindow,
                                          platform::ui::NoNamesDispatch<IAxWinAmbientDispatch>> {
public:
    static constexpr bool kCountsInModule = false;
    explicit AxSite(HWND host) : host_(host) {}
    // Covers a site that dies without ReleaseHostedControl having detached it; otherwise the
    // external object's reference would be lost. After an earlier Detach it finds nothing left to
    // do.
    ~AxSite() override { Detach(); }

    bool QueryExtra(REFIID riid, void** ppv) {
        // IOleWindow is a base of IOleInPlaceSite and not in the class's interface list, so it
        // needs its own answer. The inner cast names the base through which IOleWindow is reached.
        if (riid == IID_IOleWindow) {
            *ppv = static_cast<IOleWindow*>(static_cast<IOleInPlaceSite*>(this));
            return true;
        }
        return false;
    }
    // The host went: the site answers for no window and lets the external object go.
    void Detach() {
        IDispatch* external;
        {
            std::lock_guard g(mu_);
            host_ = nullptr;
            // Emptied under the lock and released after it, because Release may run outside code
            // that calls back into this site. Repeated calls are harmless, since the exchange
            // leaves null behind.
            external = std::exchange(external_, nullptr);
        }
        if (external) external->Release();
    }
    // Returns a reference that the caller must release, or null when no external object is set.
    IDispatch* External() {
        std::lock_guard g(mu_);
        if (external_) external_->AddRef();
        return external_;
    }
    HWND Host() {
        std::lock_guard g(mu_);
        return host_;
    }

    // IOleClientSite
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
        if (moniker) *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetContainer(IOleContainer** container) override {
        if (container) *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow, IOleInPlaceSite
    HRESULT GetWindow(HWND* window) override {
        if (!window) return E_POINTER;
        *window = Host();
        return *window ? S_OK : E_FAIL;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return Host() ? S_OK : S_FALSE; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* position,
                             RECT* clip, OLEINPLACEFRAMEINFO*) override {
        if (frame) *frame = nullptr;
        if (doc) *doc = nullptr;
        // Position and clip are the same rectangle, the host's whole client area, since there is
        // no frame or document window to take space from it.
        RECT r = ClientRect();
        if (position) *position = r;
        if (clip) *clip = r;
        return S_OK;
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return S_OK; }
    HRESULT DeactivateAndUndo() override { return S_OK; }
    // Accepts whatever rectangle the control asks for and hands it back as both position and clip.
    // With no control, or one that is not an in-place object, nothing happens and the answer is
    // still S_OK.
    HRESULT OnPosRectChange(const RECT* position) override {
        if (!position) return E_POINTER;
        platform::ComPtr<IOleInPlaceObject> in;
        if (SUCCEEDED(QueryControl(IID_IOleInPlaceObject, in.put_void())))
            in->SetObjectRects(position, position);
        return S_OK;
    }

    // IAxWinHostWindow
    HRESULT QueryControl(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HWND host = Host();
        platform::ComPtr<IUnknown> control;
        // AxHostGetControl adds a reference under the window lock, so the control survives the
        // QueryInterface below, which then runs with no lock held.
        HRESULT hr = host ? AxHostGetControl(host, control.put()) : E_FAIL;
        if (FAILED(hr)) return E_FAIL;
        return control->QueryInterface(riid, ppv);
    }
    HRESULT SetExternalDispatch(IDispatch* external) override {
        // Added before the old reference is dropped, so setting the same object again cannot
        // destroy it on the way: its count goes up by one and back down. Passing null clears the
        // object.
        if (external) external->AddRef();
        IDispatch* old;
        {
            std::lock_guard g(mu_);
            old = std::exchange(external_, external);
        }
        if (old) old->Release();
        return S_OK;
    }

    // IAxWinAmbientDispatch
    HRESULT put_AllowContextMenu(VARIANT_BOOL allow) override {
        std::lock_guard g(mu_);
        contextMenu_ = allow;
        return S_OK;
    }
    HRESULT get_AllowContextMenu(VARIANT_BOOL* allow) override {
        if (!allow) return E_POINTER;
        std::lock_guard g(mu_);
        *allow = contextMenu_;
        return S_OK;
    }
    HRESULT put_DocHostFlags(DWORD flags) override {
        std::lock_guard g(mu_);
        docFlags_ = flags;
        return S_OK;
    }
    HRESULT get_DocHostFlags(DWORD* flags) override {
        if (!flags) return E_POINTER;
        std::lock_guard g(mu_);
        *flags = docFlags_;
        return S_OK;
    }

private:
    RECT ClientRect() {
        // Host() takes and drops mu_ before the window lock is taken, so the two are never held
        // together and cannot deadlock.
        HWND host = Host();
        std::lock_guard g(S().mu);
        auto* w = host ? Find(host) : nullptr;
        if (!w) return RECT{};
        // Moves the window's rectangle to a zero origin: {10, 20, 110, 70} becomes {0, 0, 100,
        // 50}. A host that is gone gives an empty rectangle instead.
        return RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }

    std::mutex mu_;
    HWND host_;
    IDispatch* external_ = nullptr;
    VARIANT_BOOL contextMenu_ = VARIANT_TRUE;
    DWORD docFlags_ = 0;
};

// Undoes the cast made when CreateHostedControl stored the site. With several base classes their
// addresses differ, so the way back must go through IOleClientSite; use it only on a pointer taken
// from a window's site field.
AxSite* SiteOf(IUnknown* site) {
    return static_cast<AxSite*>(static_cast<IOleClientSite*>(site));
}

}  // namespace

namespace platform::ui::detail {

// Embeds the control whose ProgID is the host window's text. If the name is unknown or creation
// fails, the window simply stays without control and site.
void CreateHostedControl(HWND host) {
    std::u16string name;
    RECT area{};
    {
        // What is needed is copied and the lock dropped, because creating the control runs its
        // code, which may reach functions that take the same lock.
        std::lock_guard g(S().mu);
        Window* w = Find(host);
        if (!w || w->kind != Kind::AxHost) return;
        name = w->text;
        area = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }
    CLSID clsid;
    IUnknown* control = nullptr;
    if (FAILED(CLSIDFromProgID(name.c_str(), &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&control))) ||
        !control)
        return;
    AxSite* site = nullptr;
    if (FAILED(AxSite::CreateObject(&site, host))) {
        control->Release();
        return;
    }
    {
        std::lock_guard g(S().mu);
        // The window is looked up afresh, as it may have been destroyed while the lock was free.
        // In that case both new objects are given up here.
        Window* w = Find(host);
        if (!w) {
            control->Release();
            site->Release();
            return;
        }
        // The window takes over both creating references, so the success path has no Release;
        // ReleaseHostedControl gives them up.
        w->control = control;
        w->site = static_cast<IOleClientSite*>(site);
    }
    // What a container does with a control it embeds: the site first when the control
    // asks for that, its persistent state initialised new, then in-place activation.
    platform::ComPtr<IOleObject> object;
    // A control without IOleObject stays attached to the window but is not initialised or
    // activated.
    if (FAILED(control->QueryInterface(IID_IOleObject, object.put_void()))) return;
    DWORD misc = 0;
    // The result is not tested: misc starts at 0, so if the call sets nothing the order is InitNew
    // first and the client site second.
    object->GetMiscStatus(DVASPECT_CONTENT, &misc);
    if (misc & OLEMISC_SETCLIENTSITEFIRST) object->SetClientSite(site);
    platform::ComPtr<IPersistStreamInit> persist;
    if (SUCCEEDED(control->QueryInterface(IID_IPersistStreamInit, persist.put_void())))
        persist->InitNew();
    if (!(misc & OLEMISC_SETCLIENTSITEFIRST)) object->SetClientSite(site);
    object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, host, &area);
}

void ReleaseHostedControl(HWND host) {
    IUnknown* control;
    IUnknown* site;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(host);
        if (!w || w->kind != Kind::AxHost) return;
        // Taking both pointers out under the lock makes a repeated call find nothing to release.
        // From here on AxHostGetControl fails for this window, even while the control is shutting
        // down.
        control = std::exchange(w->control, nullptr);
        site = std::exchange(w->site, nullptr);
    }
    if (control) {
        platform::ComPtr<IOleInPlaceObject> inPlace;
        // Deactivation and Close come before the client site is removed, so the control can still
        // talk to its site while it winds down.
        if (SUCCEEDED(control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void())))
            inPlace->InPlaceDeactivate();
        platform::ComPtr<IOleObject> object;
        if (SUCCEEDED(control->QueryInterface(IID_IOleObject, object.put_void()))) {
            object->Close(OLECLOSE_NOSAVE);
            object->SetClientSite(nullptr);
        }
        control->Release();
    }
    if (site) {
        // The control or others may still hold references to the site, so releasing it need not
        // destroy it. Detaching first makes sure a surviving site no longer names the window.
        SiteOf(site)->Detach();
        site->Release();
    }
}

IDispatch* HostExternal(HWND host) {
    IUnknown* site;
    {
        std::lock_guard g(S().mu);
        Window* w = Find(host);
        if (!w || w->kind != Kind::AxHost || !w->site) return nullptr;
        site = w->site;
        // Keeps the site alive once the lock is dropped. External() takes the site's own mutex, so
        // it is called with the window lock already free.
        site->AddRef();
    }
    IDispatch* external = SiteOf(site)->External();
    site->Release();
    return external;
}

}  // namespace platform::ui::detail

// E_INVALIDARG means the window is missing or no ActiveX host; E_FAIL means a host that has no
// control at present. On success the reference was added under the lock and is the caller's to
// release.
HRESULT AxHostGetControl(HWND host, IUnknown** control) {
    if (!control) return E_POINTER;
    *control = nullptr;
    std::lock_guard g(S().mu);
    auto* w = Find(host);
    if (!w || w->kind != Kind::AxHost) return E_INVALIDARG;
    if (!w->control) return E_FAIL;
    w->control->AddRef();
    *control = w->control;
    return S_OK;
}

HRESULT AxHostGetHost(HWND host, IUnknown** site) {
    if (!site) return E_POINTER;
    *site = nullptr;
    std::lock_guard g(S().mu);
    auto* w = Find(host);
    if (!w || w->kind != Kind::AxHost) return E_INVALIDARG;
    if (!w->site) return E_FAIL;
    w->site->AddRef();
    *site = w->site;
    return S_OK;
}

// --- The console's notify handles and help ------------------------------------------

namespace {
// What a property page needs to reach the console again: the callback, its context, and the window
// whose thread should run it. The LONG_PTR given out is this record's address.
struct NotifyHandle {
    platform::ui::PropertyChangeSink sink;
    void* context;
    HWND window;
    BOOL scope;
};
// Guards the handle set and also the help sink and its context, so a reader never pairs one sink
// with another's context.
std::mutex g_notifyMu;
std::set<NotifyHandle*>& Handles() {
    static auto* s = new std::set<NotifyHandle*>();
    return *s;
}
platform::ui::HelpSink g_helpSink = nullptr;
void* g_helpContext = nullptr;
}  // namespace

namespace platform::ui {
// The handle stays valid until MMCFreeNotifyHandle is called on it; nothing here frees it
// otherwise.
LONG_PTR MakeNotifyHandle(PropertyChangeSink sink, void* context, HWND uiWindow, BOOL scope) {
    auto* h = new NotifyHandle{sink, context, uiWindow, scope};
    std::lock_guard g(g_notifyMu);
    Handles().insert(h);
    return reinterpret_cast<LONG_PTR>(h);
}
void SetHelpSink(HelpSink sink, void* context) {
    std::lock_guard g(g_notifyMu);
    g_helpSink = sink;
    g_helpContext = context;
}
}  // namespace platform::ui

HRESULT MMCPropertyChangeNotify(LONG_PTR handle, LPARAM param) {
    NotifyHandle copy;
    {
        std::lock_guard g(g_notifyMu);
        auto* h = reinterpret_cast<NotifyHandle*>(handle);
        // Membership is tested before the pointer is followed, so a freed or invented value is
        // rejected without being read.
        if (!Handles().count(h)) return E_INVALIDARG;
        // The work passed on below uses this copy, so the handle may be freed before the callback
        // has run.
        copy = *h;
    }
    // The sheet's thread hands the change to the console's user-interface thread.
    bool posted = platform::ui::RunOnWindowThread(
        copy.window, [copy, param] { copy.sink(copy.context, param, copy.scope); });
    // S_OK says that the change was handed over, not what the callback made of it, since the
    // callback's own result is not passed back.
    return posted ? S_OK : E_FAIL;
}
HRESULT MMCFreeNotifyHandle(LONG_PTR handle) {
    std::lock_guard g(g_notifyMu);
    auto* h = reinterpret_cast<NotifyHandle*>(handle);
    // Removing the address from the set decides the outcome: a second free finds nothing to erase
    // and returns before the delete.
    if (!Handles().erase(h)) return E_INVALIDARG;
    delete h;
    return S_OK;
}
HRESULT MMCPropertyHelp(LPOLESTR topic) {
    if (!topic) return E_INVALIDARG;
    platform::ui::HelpSink sink;
    void* context;
    {
        // The pair is copied and the lock released before the call, so the sink may itself use
        // SetHelpSink or the notify functions without deadlocking.
        std::lock_guard g(g_notifyMu);
        sink = g_helpSink;
        context = g_helpContext;
    }
    ShowHelpTopic(nullptr, topic);
    // Runs in addition to the help display above, not instead of it; with no sink set the call
    // still succeeds.
    if (sink) sink(context, topic);
    return S_OK;
}

namespace platform::ui {
void RegisterShellClasses();
void RegisterUiClasses() {
    static std::once_flag once;
    // Later calls return without registering anything again, and a call that arrives during the
    // first one waits until it is finished.
    std::call_once(once, [] {
        TableFactory* f = nullptr;
        TableFactory::CreateObject(&f);
        DWORD cookie = 0;
        CoRegisterClassObject(CLSID_StdGlobalInterfaceTable, static_cast<IClassFactory*>(f),
                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        // Drops only the creating reference; the registration holds its own. The cookie is not
        // kept, so this code cannot revoke the class later.
        f->Release();
        RegisterShellClasses();
        platform::ui::detail::RegisterBrowserClass();
    });
}
}  // namespace platform::ui
