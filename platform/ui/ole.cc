// Global memory, streams over it, clipboard formats, media, the Global Interface
// Table, ActiveX hosts, the console's notify handles and help.
#include "platform/ui/ole.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "internal.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/mmc.h"
#include "platform/ui/shell.h"

namespace {

struct Block {
    std::vector<BYTE> data;
    UINT flags = 0;
    int locks = 0;
};
std::mutex g_blockMu;
std::set<Block*>& Blocks() {
    static auto* s = new std::set<Block*>();
    return *s;
}
Block* B(HGLOBAL h) {
    auto* b = static_cast<Block*>(h);
    return Blocks().count(b) ? b : nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    if (bytes > (SIZE_T(1) << 31)) return nullptr;
    auto* b = new (std::nothrow) Block();
    if (!b) return nullptr;
    b->data.assign(bytes, 0);
    b->data.reserve(std::max<SIZE_T>(bytes, 1));
    b->flags = flags;
    std::lock_guard g(g_blockMu);
    Blocks().insert(b);
    return b;
}
HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T bytes, UINT flags) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b || b->locks || bytes > (SIZE_T(1) << 31)) return nullptr;
    b->data.resize(bytes, 0);
    (void)flags;
    return b;
}
LPVOID GlobalLock(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b) return nullptr;
    ++b->locks;
    return b->data.data();
}
BOOL GlobalUnlock(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b || b->locks == 0) return FALSE;
    return --b->locks > 0;
}
SIZE_T GlobalSize(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    return b ? b->data.size() : 0;
}
HGLOBAL GlobalFree(HGLOBAL h) {
    std::lock_guard g(g_blockMu);
    Block* b = B(h);
    if (!b) return h;
    Blocks().erase(b);
    delete b;
    return nullptr;
}

namespace {

class GlobalStream : public platform::ComObject<GlobalStream, platform::StreamBase> {
public:
    GlobalStream(HGLOBAL block, bool owns) : block_(block), owns_(owns) {}
    ~GlobalStream() override {
        if (owns_) GlobalFree(block_);
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        std::lock_guard g(g_blockMu);
        Block* b = B(block_);
        if (!b) return STG_E_INVALIDHANDLE;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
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
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? (long long)pos_
                         : origin == STREAM_SEEK_END ? (long long)b->data.size()
                                                     : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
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
        if (b->locks || size.QuadPart > (1ull << 31)) return STG_E_MEDIUMFULL;
        b->data.resize(std::size_t(size.QuadPart), 0);
        return S_OK;
    }
    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        st->cbSize.QuadPart = GlobalSize(block_);
        return S_OK;
    }
    HGLOBAL block() const { return block_; }

private:
    HGLOBAL block_;
    bool owns_;
    std::size_t pos_ = 0;
};

}  // namespace

HRESULT CreateStreamOnGlobalMemory(HGLOBAL block, BOOL deleteOnRelease, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    bool owns = deleteOnRelease != FALSE;
    if (!block) {
        block = GlobalAlloc(GMEM_MOVEABLE, 0);
        if (!block) return E_OUTOFMEMORY;
        owns = owns || true;
    } else {
        std::lock_guard g(g_blockMu);
        if (!B(block)) return E_INVALIDARG;
    }
    GlobalStream* s = nullptr;
    HRESULT hr = GlobalStream::CreateObject(&s, block, owns);
    if (FAILED(hr)) return hr;
    *out = s;
    return S_OK;
}
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* out) {
    if (!stream || !out) return E_INVALIDARG;
    // Only streams made here have a block; the object's own address says which.
    auto* gs = dynamic_cast<GlobalStream*>(stream);
    if (!gs) return E_INVALIDARG;
    *out = gs->block();
    return S_OK;
}

namespace {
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
    std::u16string key = platform::AsciiLower(name);
    auto it = Formats().find(key);
    if (it != Formats().end()) return it->second;
    if (Formats().size() >= 0x3FFF) return 0;
    UINT id = UINT(0xC000 + Formats().size());
    Formats()[key] = id;
    FormatNames()[id] = name;
    return id;
}
int GetClipboardFormatNameW(UINT format, LPWSTR buffer, int size) {
    std::lock_guard g(g_formatMu);
    auto it = FormatNames().find(format);
    if (it == FormatNames().end() || !buffer || size <= 0) return 0;
    int n = std::min<int>(size - 1, int(it->second.size()));
    std::copy_n(it->second.data(), n, buffer);
    buffer[n] = 0;
    return n;
}
void ReleaseStgMedium(STGMEDIUM* m) {
    if (!m) return;
    if (m->pUnkForRelease) {
        m->pUnkForRelease->Release();
    } else if (m->tymed == TYMED_HGLOBAL && m->hGlobal) {
        GlobalFree(m->hGlobal);
    } else if (m->tymed == TYMED_ISTREAM && m->pstm) {
        m->pstm->Release();
    } else if (m->tymed == TYMED_FILE && m->lpszFileName) {
        CoTaskMemFree(m->lpszFileName);
    }
    m->tymed = TYMED_NULL;
    m->hGlobal = nullptr;
    m->pUnkForRelease = nullptr;
}

// --- The Global Interface Table ------------------------------------------------------

namespace {
class InterfaceTable : public platform::ComObject<InterfaceTable, IGlobalInterfaceTable> {
public:
    static constexpr bool kCountsInModule = false;
    HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID riid, DWORD* cookie) override {
        if (!object || !cookie) return E_INVALIDARG;
        IUnknown* held = nullptr;
        HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&held));
        if (FAILED(hr)) return hr;
        std::lock_guard g(mu_);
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

HRESULT AxHostGetControl(HWND host, IUnknown** control) {
    if (!control) return E_POINTER;
    *control = nullptr;
    std::lock_guard g(platform::ui::detail::S().mu);
    auto* w = platform::ui::detail::Find(host);
    if (!w || w->kind != platform::ui::detail::Kind::AxHost) return E_INVALIDARG;
    if (!w->control) return E_FAIL;
    w->control->AddRef();
    *control = w->control;
    return S_OK;
}

// --- The console's notify handles and help ------------------------------------------

namespace {
struct NotifyHandle {
    platform::ui::PropertyChangeSink sink;
    void* context;
    HWND window;
    BOOL scope;
};
std::mutex g_notifyMu;
std::set<NotifyHandle*>& Handles() {
    static auto* s = new std::set<NotifyHandle*>();
    return *s;
}
platform::ui::HelpSink g_helpSink = nullptr;
void* g_helpContext = nullptr;
}  // namespace

namespace platform::ui {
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
        if (!Handles().count(h)) return E_INVALIDARG;
        copy = *h;
    }
    // The sheet's thread hands the change to the console's user-interface thread.
    bool posted = platform::ui::RunOnWindowThread(
        copy.window, [copy, param] { copy.sink(copy.context, param, copy.scope); });
    return posted ? S_OK : E_FAIL;
}
HRESULT MMCFreeNotifyHandle(LONG_PTR handle) {
    std::lock_guard g(g_notifyMu);
    auto* h = reinterpret_cast<NotifyHandle*>(handle);
    if (!Handles().erase(h)) return E_INVALIDARG;
    delete h;
    return S_OK;
}
HRESULT MMCPropertyHelp(LPOLESTR topic) {
    if (!topic) return E_INVALIDARG;
    platform::ui::HelpSink sink;
    void* context;
    {
        std::lock_guard g(g_notifyMu);
        sink = g_helpSink;
        context = g_helpContext;
    }
    ShowHelpTopic(nullptr, topic);
    if (sink) sink(context, topic);
    return S_OK;
}

namespace platform::ui {
void RegisterShellClasses();
void RegisterUiClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        TableFactory* f = nullptr;
        TableFactory::CreateObject(&f);
        DWORD cookie = 0;
        CoRegisterClassObject(CLSID_StdGlobalInterfaceTable, static_cast<IClassFactory*>(f),
                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        f->Release();
        RegisterShellClasses();
    });
}
}  // namespace platform::ui
