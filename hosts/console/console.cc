// The console object, its scope tree, result pane, verbs, menus, toolbars, taskpads,
// property sheets and the console file.
#include "console.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/com.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/shell.h"

namespace console {

using platform::ComPtr;
using platform::ToUtf8;
using json = nlohmann::json;

namespace {

// Low byte first, whatever the machine's own order: 1 becomes 01 00 00 00. The console file's
// numbers and the first field of its GUID are written this way.
void PutU32(std::vector<BYTE>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(BYTE(v >> (8 * i)));
}
// Each byte is widened before the shift, since a BYTE of 0x80 or more shifted by 24 as an int
// would run into the sign bit. The caller sees to it that four bytes are there.
std::uint32_t GetU32(const BYTE* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// Writes 16 bytes, the first three fields low byte first and Data4 as it is. GetGuid reads the
// same layout, so the two must change together.
void PutGuid(std::vector<BYTE>& b, const GUID& g) {
    PutU32(b, g.Data1);
    b.push_back(BYTE(g.Data2));
    b.push_back(BYTE(g.Data2 >> 8));
    b.push_back(BYTE(g.Data3));
    b.push_back(BYTE(g.Data3 >> 8));
    for (BYTE x : g.Data4) b.push_back(x);
}
GUID GetGuid(const BYTE* p) {
    GUID g;
    g.Data1 = GetU32(p);
    g.Data2 = WORD(p[4] | p[5] << 8);
    g.Data3 = WORD(p[6] | p[7] << 8);
    std::memcpy(g.Data4, p + 8, 8);
    return g;
}
// Lowercase digits without 0x, the form that ParseWindowHandle in access.cc reads back; State
// sends the window handles to the page this way.
std::string Hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)reinterpret_cast<std::uintptr_t>(p));
    return buf;
}
std::u16string GuidText(REFGUID g) {
    WCHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}
// Takes over a string that the snap-in allocated with the COM task allocator: copies it to UTF-8,
// frees it, and turns null into an empty string. The pointer must not be used afterwards.
std::string TakeTask(LPOLESTR s) {
    std::string r = s ? ToUtf8(std::u16string_view(s)) : std::string();
    if (s) CoTaskMemFree(s);
    return r;
}

}  // namespace

// The layout is 8 bytes of signature, the format number 1 at offset 8, the snap-in's class at 12,
// the state's length at 28 and the state from 32 on. A state of 3 bytes thus gives a file of 35.
// ReadConsoleFile reads at these same offsets.
std::vector<BYTE> MakeConsoleFile(REFCLSID snapin, const std::vector<BYTE>& state) {
    std::vector<BYTE> f = {'T', 'V', 'G', 'C', 'O', 'N', 'S', 0};
    PutU32(f, 1);
    PutGuid(f, snapin);
    PutU32(f, std::uint32_t(state.size()));
    f.insert(f.end(), state.begin(), state.end());
    return f;
}

bool ReadConsoleFile(const std::vector<BYTE>& file, REFCLSID snapin, std::vector<BYTE>* state,
                     std::string* why) {
    static const BYTE magic[8] = {'T', 'V', 'G', 'C', 'O', 'N', 'S', 0};
    auto fail = [&](const char* w) {
        if (why) *why = w;
        return false;
    };
    // The length is tested first: the reads at 8, 12 and 28 below rely on a whole header being
    // there. An empty file fails here too.
    if (file.size() < kConsoleFileHeader || std::memcmp(file.data(), magic, 8) != 0)
        return fail("not a console file");
    if (GetU32(file.data() + 8) != 1) return fail("a console file of another version");
    if (GetGuid(file.data() + 12) != snapin) return fail("the console file of another snap-in");
    std::uint32_t n = GetU32(file.data() + 28);
    // The recorded length must equal the bytes after the header, so a cut-off file and one with
    // extra bytes are both refused. The subtraction cannot wrap, as the size was tested above.
    // state is assigned after the last check and keeps its old content on failure.
    if (n > kMaxSnapinState || n != file.size() - kConsoleFileHeader)
        return fail("the snap-in's state does not fill the file");
    state->assign(file.begin() + kConsoleFileHeader, file.end());
    return true;
}

namespace {

// --- Image lists ----------------------------------------------------------------------------

struct Strip {
    std::vector<BYTE> bytes;
    std::string type;
    // Image numbers are the snap-in's own: start is the number of the strip's first picture and
    // count is how many it holds, so start 10 and count 3 cover 10, 11 and 12.
    long start = 0;
    int count = 0;
};

// Keeps the pictures a snap-in registers, as strips of image data that ConsoleImpl::Image later
// serves to the page. The tree refers to a picture by its strip and its place in the strip, which
// Find works out from the snap-in's image number.
class ImageList : public platform::ComObject<ImageList, IImageList> {
public:
    // The icon handle comes disguised as a pointer to LONG_PTR, as the interface has it, and is
    // passed on as a handle, not read through. An icon becomes a strip of one picture.
    HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) override {
        std::u16string type;
        auto bytes = platform::ui::ImageData(reinterpret_cast<const void*>(icon), &type);
        if (bytes.empty()) return E_INVALIDARG;
        strips_.push_back(Strip{std::move(bytes), ToUtf8(type), index, 1});
        return S_OK;
    }
    HRESULT ImageListSetStrip(LONG_PTR* small16, LONG_PTR*, LONG start, COLORREF) override {
        std::u16string type;
        auto bytes = platform::ui::ImageData(reinterpret_cast<const void*>(small16), &type);
        if (bytes.empty()) return E_INVALIDARG;
        int count = 1;
        // A BMP's width is at offset 18; a strip holds one 16-pixel image per 16 columns.
        if (bytes.size() >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
            // A width of 64 gives 4 pictures. A width under 16, or a negative one, keeps the count
            // at 1, and 4096 caps it.
            std::int32_t width = std::int32_t(GetU32(bytes.data() + 18));
            if (width >= 16) count = std::min(width / 16, 4096);
        }
        strips_.push_back(Strip{std::move(bytes), ToUtf8(type), start, count});
        return S_OK;
    }
    // Where image `index` is: the strip (newest first wins) and its place in it.
    bool Find(int index, int* strip, int* offset) const {
        // Going back from the newest strip lets a later registration replace a number. With strip
        // 0 covering 0 to 3 and strip 1 covering 2 alone, index 2 gives strip 1, offset 0, and
        // index 3 gives strip 0, offset 3.
        for (int s = int(strips_.size()) - 1; s >= 0; --s) {
            const Strip& x = strips_[s];
            if (index >= x.start && index < x.start + x.count) {
                *strip = s;
                *offset = index - int(x.start);
                return true;
            }
        }
        return false;
    }
    // A strip's position here is the number in the names "scope-N" that State writes and Image
    // looks up, so reordering the strips would make a name mean another picture.
    const std::vector<Strip>& strips() const { return strips_; }
    void Clear() { strips_.clear(); }

private:
    std::vector<Strip> strips_;
};

// --- Toolbars ---------------------------------------------------------------------------------

class Toolbar : public platform::ComObject<Toolbar, IToolbar> {
public:
    // state holds TBSTATE bits and type the button style, as the toolbar control has them, not the
    // console's MMC_BUTTON_STATE values; Bits translates between them. The texts are copies, so
    // the snap-in's strings need not outlive the call.
    struct Button {
        int image;
        int command;
        BYTE state;
        BYTE type;
        std::string text;
        std::string tip;
    };
    explicit Toolbar(IExtendControlbar* ext) : ext_(ext) {}
    HRESULT AddBitmap(int images, HBITMAP bitmap, int, int, COLORREF) override {
        std::u16string type;
        auto bytes = platform::ui::ImageData(bitmap, &type);
        if (bytes.empty() || images <= 0) return E_INVALIDARG;
        strip_.bytes = std::move(bytes);
        strip_.type = ToUtf8(type);
        strip_.start = imageCount_;
        strip_.count = images;
        imageCount_ += images;
        return S_OK;
    }
    HRESULT AddButtons(int count, MMCBUTTON* buttons) override {
        if (count < 0 || (count && !buttons)) return E_INVALIDARG;
        for (int i = 0; i < count; ++i) InsertButton(int(buttons_.size()), &buttons[i]);
        return S_OK;
    }
    HRESULT InsertButton(int index, MMCBUTTON* b) override {
        if (!b || index < 0 || index > int(buttons_.size())) return E_INVALIDARG;
        buttons_.insert(buttons_.begin() + index,
                        Button{b->nBitmap, b->idCommand, b->fsState, b->fsType,
                               b->lpButtonText ? ToUtf8(b->lpButtonText) : "",
                               b->lpTooltipText ? ToUtf8(b->lpTooltipText) : ""});
        return S_OK;
    }
    HRESULT DeleteButton(int index) override {
        if (index < 0 || index >= int(buttons_.size())) return E_INVALIDARG;
        buttons_.erase(buttons_.begin() + index);
        return S_OK;
    }
    HRESULT GetButtonState(int cmd, MMC_BUTTON_STATE state, BOOL* on) override {
        if (!on) return E_POINTER;
        for (auto& b : buttons_)
            if (b.command == cmd) {
                *on = (Bits(b) & state) != 0;
                return S_OK;
            }
        return E_INVALIDARG;
    }
    // Sets or clears one bit on the first button with that command. A state without a counterpart
    // leaves bit at 0, so the button stays as it is and the call still succeeds.
    HRESULT SetButtonState(int cmd, MMC_BUTTON_STATE state, BOOL on) override {
        for (auto& b : buttons_) {
            if (b.command != cmd) continue;
            BYTE bit = state == ENABLED         ? TBSTATE_ENABLED
                       : state == CHECKED       ? TBSTATE_CHECKED
                       : state == HIDDEN        ? TBSTATE_HIDDEN
                       : state == BUTTONPRESSED ? TBSTATE_PRESSED
                                                : 0;
            if (on)
                b.state |= bit;
            else
                b.state &= BYTE(~bit);
            InvalidateRect(nullptr, nullptr, FALSE);
            return S_OK;
        }
        return E_INVALIDARG;
    }
    static int Bits(const Button& b) {
        return ((b.state & TBSTATE_ENABLED) ? ENABLED : 0) |
               ((b.state & TBSTATE_CHECKED) ? CHECKED : 0) |
               ((b.state & TBSTATE_HIDDEN) ? HIDDEN : 0) |
               ((b.state & TBSTATE_PRESSED) ? BUTTONPRESSED : 0);
    }
    IExtendControlbar* ext() const { return ext_; }
    const std::vector<Button>& buttons() const { return buttons_; }
    const Strip& strip() const { return strip_; }

private:
    IExtendControlbar* ext_;  // the component's, which outlives its toolbars
    std::vector<Button> buttons_;
    Strip strip_;
    int imageCount_ = 0;
};

class Controlbar : public platform::ComObject<Controlbar, IControlbar> {
public:
    HRESULT Create(MMC_CONTROL_TYPE type, IExtendControlbar* ext, IUnknown** control) override {
        if (!control || !ext) return E_INVALIDARG;
        *control = nullptr;
        if (type != TOOLBAR) return E_NOTIMPL;
        Toolbar* t = nullptr;
        HRESULT hr = Toolbar::CreateObject(&t, ext);
        if (FAILED(hr)) return hr;
        made_.push_back(ComPtr<Toolbar>::Attach(t));
        // Two references are needed: made_ takes over the one from CreateObject, and this one is
        // the snap-in's to release. Without it the snap-in's Release would destroy a toolbar that
        // made_ still lists.
        t->AddRef();
        *control = static_cast<IToolbar*>(t);
        return S_OK;
    }
    HRESULT Attach(MMC_CONTROL_TYPE, IUnknown* control) override {
        Toolbar* t = Known(control);
        if (!t) return E_INVALIDARG;
        // Attaching twice leaves one entry, so the page does not show the toolbar double. The
        // order of attaching is the order in which State lists them.
        if (std::find(attached_.begin(), attached_.end(), t) == attached_.end())
            attached_.push_back(t);
        InvalidateRect(nullptr, nullptr, FALSE);
        return S_OK;
    }
    HRESULT Detach(IUnknown* control) override {
        Toolbar* t = Known(control);
        if (!t) return E_INVALIDARG;
        std::erase(attached_, t);
        InvalidateRect(nullptr, nullptr, FALSE);
        return S_OK;
    }
    const std::vector<Toolbar*>& attached() const { return attached_; }
    Toolbar* Made(std::size_t i) const { return i < made_.size() ? made_[i].get() : nullptr; }
    std::size_t MadeCount() const { return made_.size(); }
    // attached_ goes first because it holds plain pointers to toolbars that made_ keeps alive.
    void Clear() {
        attached_.clear();
        made_.clear();
    }

private:
    // Finds the toolbar by comparing pointers with those made here, and so does not trust a cast
    // of an object that came from elsewhere. The second comparison covers an IToolbar pointer that
    // was cast straight to IUnknown.
    Toolbar* Known(IUnknown* control) {
        for (auto& m : made_)
            if (static_cast<IUnknown*>(static_cast<IToolbar*>(m.get())) == control ||
                static_cast<IToolbar*>(m.get()) == reinterpret_cast<IToolbar*>(control))
                return m.get();
        return nullptr;
    }
    // Detached toolbars stay here, so their position, the N in "toolbar-N", holds until Clear.
    std::vector<ComPtr<Toolbar>> made_;
    std::vector<Toolbar*> attached_;
};

// --- Context menus ------------------------------------------------------------------------------

class MenuCallback : public platform::ComObject<MenuCallback, IContextMenuCallback> {
public:
    struct Item {
        std::u16string name;
        std::u16string status;
        LONG command;
        LONG insertion;
        LONG flags;
        LONG special;
    };
    HRESULT AddItem(CONTEXTMENUITEM* item) override {
        if (!item) return E_INVALIDARG;
        // The cap of 256 keeps the item ids in ContextMenu, which are position plus one, well
        // below the ids of the console's own verbs from 0x10001 up.
        if (items_.size() >= 256) return E_OUTOFMEMORY;
        // A test-only item asks whether an item could be added, so it is answered with success and
        // not stored.
        if (item->fSpecialFlags & CCM_SPECIAL_TESTONLY) return S_OK;
        items_.push_back(Item{item->strName ? item->strName : u"",
                              item->strStatusBarText ? item->strStatusBarText : u"",
                              item->lCommandID, item->lInsertionPointID, item->fFlags,
                              item->fSpecialFlags});
        return S_OK;
    }
    std::vector<Item> items_;
};

// --- Property sheets --------------------------------------------------------------------------

class ConsoleImpl;

// Collects one property sheet at a time: CreatePropertySheet opens it, AddPrimaryPages has the
// extension add its pages through AddPage, and Show starts it on a thread or Abandon throws it
// away. open_ marks the span between; AddPage, AddPrimaryPages and Show are refused outside it.
// After Show the provider is free for the next sheet while the first is still on the screen.
class SheetProvider
    : public platform::ComObject<SheetProvider, IPropertySheetProvider, IPropertySheetCallback> {
public:
    explicit SheetProvider(ConsoleImpl* console) : console_(console) {}
    HRESULT CreatePropertySheet(LPCWSTR title, BOOL type, MMC_COOKIE cookie, IDataObject* object,
                                DWORD options) override {
        if (open_) return E_UNEXPECTED;
        title_ = title ? title : u"";
        sheet_ = type != FALSE;
        cookie_ = cookie;
        object_ = ComPtr<IDataObject>(object);
        options_ = options;
        pages_.clear();
        open_ = true;
        return S_OK;
    }
    // S_FALSE tells the snap-in that no sheet for the object is up, so it goes on to make one.
    HRESULT FindPropertySheet(MMC_COOKIE, IComponent*, IDataObject*) override { return S_FALSE; }
    HRESULT AddPrimaryPages(IUnknown* extension, BOOL createHandle, HWND notify,
                            BOOL scope) override;
    HRESULT AddExtensionPages() override { return S_OK; }
    HRESULT Show(LONG_PTR window, int page) override;
    // From here the page belongs to the provider, until Show passes it to the property sheet or
    // Abandon destroys it.
    HRESULT AddPage(HPROPSHEETPAGE page) override {
        if (!open_ || !page) return E_UNEXPECTED;
        if (pages_.size() >= 64) return E_OUTOFMEMORY;
        pages_.push_back(page);
        return S_OK;
    }
    HRESULT RemovePage(HPROPSHEETPAGE page) override {
        std::erase(pages_, page);
        return S_OK;
    }
    // For a sheet that will not be shown. Show empties pages_ and handle_ when it hands them to
    // the sheet's thread, so they are not freed twice.
    void Abandon() {
        for (HPROPSHEETPAGE p : pages_) DestroyPropertySheetPage(p);
        pages_.clear();
        if (handle_) MMCFreeNotifyHandle(handle_);
        handle_ = 0;
        object_.reset();
        open_ = false;
    }

private:
    ConsoleImpl* console_;
    bool open_ = false;
    std::u16string title_;
    bool sheet_ = true;
    MMC_COOKIE cookie_ = 0;
    ComPtr<IDataObject> object_;
    DWORD options_ = 0;
    std::vector<HPROPSHEETPAGE> pages_;
    LONG_PTR handle_ = 0;
};

// --- The console
// ----------------------------------------------------------------------------------

struct ScopeItem {
    HSCOPEITEM id = 0;
    HSCOPEITEM parent = 0;
    // Ids in the order shown. The link is kept from both sides, here and in the child's parent, so
    // a change must touch both.
    std::vector<HSCOPEITEM> children;
    std::u16string name;
    bool callback = true;
    int image = -1;
    int openImage = -1;
    int cChildren = 0;
    LPARAM lParam = 0;
    bool expanded = false;
};
struct ResultRow {
    // The id is the handle given to the snap-in. It stays the same when rows before it go and is
    // not used again, unlike the row's index in rows_, which the list view works with.
    HRESULTITEM id;
    LPARAM lParam;
    int image;
    std::u16string str;
    bool callback;
};

LRESULT FrameProc(HWND, UINT, WPARAM, LPARAM);
constexpr int kListId = 1;
constexpr const WCHAR* kFrameClass = u"TvgConsoleFrame";

// The console as the snap-in and the page see it. One object answers as console, namespace, result
// pane, header, verbs and help, so the snap-in's calls end in the members below. Input and the
// list's notifications drive it, State describes the result as JSON, and the snap-in is called
// through data_ for the tree and component_ for the view.
class ConsoleImpl final
    : public Console,
      public platform::ComObject<ConsoleImpl, IConsole2, IConsoleNameSpace2, IResultData,
                                 IHeaderCtrl, IConsoleVerb, IColumnData, IDisplayHelp> {
public:
    static constexpr bool kCountsInModule = false;
    // IConsole and IConsoleNameSpace are bases of interfaces listed on the class but are not in
    // that list themselves, so their ids are answered here. The result is read from *ppv, which
    // must be null on entry. The sheet provider is a separate object and appears once Start has
    // made it.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid == IID_IConsole) *ppv = static_cast<IConsole*>(static_cast<IConsole2*>(this));
        if (riid == IID_IConsoleNameSpace)
            *ppv = static_cast<IConsoleNameSpace*>(static_cast<IConsoleNameSpace2*>(this));
        // A snap-in opens a sheet of its own (a new object's) through the console's
        // provider, as the management console hands it out.
        if (riid == IID_IPropertySheetProvider && provider_)
            *ppv = static_cast<IPropertySheetProvider*>(provider_.get());
        return *ppv != nullptr;
    }

    // The order matters: the window, the list, the image lists and the control bar must stand
    // before the snap-in's Initialize, because it may ask for them from there. The registry is
    // read before the snap-in is created, so an unregistered class fails with a readable message.
    HRESULT Start(REFCLSID clsid, std::string* why) {
        clsid_ = clsid;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = kFrameClass;
        RegisterClassExW(&wc);  // a second console of the process finds it there
        frame_ = CreateWindowExW(0, kFrameClass, u"Консоль управления", WS_OVERLAPPED | WS_VISIBLE,
                                 0, 0, 900, 600, nullptr, nullptr, nullptr, this);
        if (!frame_) return Fail(E_FAIL, "the console window could not be made", why);
        // Messages sent while the window is being created find no pointer yet, and FrameProc
        // passes those to the default procedure.
        SetWindowLongPtrW(frame_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // An owner-data list holds no texts itself and asks for each by LVN_GETDISPINFOW. That
        // serves both kinds of view: rows kept in rows_ and rows that the snap-in alone knows.
        list_ = CreateWindowExW(
            0, WC_LISTVIEWW, u"",
            WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS, 0, 0, 600, 500,
            frame_, reinterpret_cast<HMENU>(std::intptr_t(kListId)), nullptr, nullptr);
        ScopeImages::CreateObject(scopeImages_.put());
        ScopeImages::CreateObject(resultImages_.put());
        Controlbar::CreateObject(controlbar_.put());
        SheetProvider::CreateObject(provider_.put(), this);

        std::u16string key = u"Software\\Microsoft\\MMC\\Snapins\\" + GuidText(clsid);
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != 0)
            return Fail(REGDB_E_CLASSNOTREG, "no snap-in is registered under " + ToUtf8(key), why);
        WCHAR about[64] = {0};
        // One character less than the zeroed buffer is offered, so a value stored without its null
        // is still terminated.
        DWORD type = 0, size = sizeof about - sizeof(WCHAR);
        if (RegQueryValueExW(k, u"About", nullptr, &type, reinterpret_cast<BYTE*>(about), &size) ==
                0 &&
            type == REG_SZ)
            CLSIDFromString(about, &aboutClsid_);
        WCHAR name[256] = {0};
        // The first query overwrote size with the length it found, so it is set again.
        size = sizeof name - sizeof(WCHAR);
        if (RegQueryValueExW(k, u"NameString", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &size) == 0 &&
            type == REG_SZ)
            snapinName_ = name;
        RegCloseKey(k);

        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData,
                                      data_.put_void());
        if (FAILED(hr)) return Fail(hr, "the snap-in could not be created", why);
        // IComponentData comes first, then the IComponent it creates, each with its own
        // Initialize. Destroy takes them down in the opposite order.
        hr = data_->Initialize(static_cast<IConsole2*>(this));
        if (FAILED(hr)) return Fail(hr, "the snap-in refused to start", why);
        hr = data_->CreateComponent(component_.put());
        if (FAILED(hr) || !component_)
            return Fail(FAILED(hr) ? hr : E_FAIL, "the snap-in gave no view", why);
        hr = component_->Initialize(static_cast<IConsole*>(static_cast<IConsole2*>(this)));
        if (FAILED(hr)) return Fail(hr, "the snap-in's view refused to start", why);
        if (SUCCEEDED(component_->QueryInterface(IID_IExtendControlbar, controlExt_.put_void())))
            controlExt_->SetControlbar(controlbar_.get());
        // The snap-in's static node: the root of the tree, cookie 0.
        ScopeItem root;
        // The first id is 1, which leaves 0 free to mean no item in parent and selected_.
        // cChildren of 1 lets State report the root as expandable before the snap-in has inserted
        // anything.
        root.id = nextScope_++;
        root.cChildren = 1;
        items_[root.id] = root;
        rootId_ = root.id;
        return S_OK;
    }

    // Console
    HRESULT LoadFile(const std::string& path, std::string* why) override {
        std::ifstream in(path, std::ios::binary);
        if (!in) return Fail(STG_E_FILENOTFOUND, "cannot read " + path, why);
        std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), {});
        // The limit allows for the largest state plus the header; ReadConsoleFile then checks the
        // exact length and the snap-in's class before the snap-in sees a byte.
        if (file.size() > kMaxSnapinState + kConsoleFileHeader)
            return Fail(STG_E_INVALIDPARAMETER, "the console file is too large", why);
        std::vector<BYTE> state;
        if (!ReadConsoleFile(file, clsid_, &state, why)) return STG_E_INVALIDPARAMETER;
        ComPtr<IPersistStream> persist;
        HRESULT hr = data_->QueryInterface(IID_IPersistStream, persist.put_void());
        if (FAILED(hr)) return Fail(hr, "the snap-in keeps no state", why);
        ComPtr<IStream> s;
        hr = platform::CreateMemoryStream(state.data(), state.size(), s.put());
        if (SUCCEEDED(hr)) hr = persist->Load(s.get());
        if (FAILED(hr)) return Fail(hr, "the snap-in could not read its state", why);
        return S_OK;
    }
    HRESULT SaveFile(const std::string& path, std::string* why) override {
        ComPtr<IPersistStream> persist;
        HRESULT hr = data_->QueryInterface(IID_IPersistStream, persist.put_void());
        if (FAILED(hr)) return Fail(hr, "the snap-in keeps no state", why);
        ComPtr<IStream> s;
        hr = CreateStreamOnHGlobal(nullptr, TRUE, s.put());
        if (SUCCEEDED(hr)) hr = persist->Save(s.get(), TRUE);
        std::vector<BYTE> state;
        if (FAILED(hr) || !platform::MemoryStreamBytes(s.get(), &state))
            return Fail(FAILED(hr) ? hr : E_FAIL, "the snap-in could not write its state", why);
        // The same limit as in ReadConsoleFile, so a file that could not be read back is not
        // written.
        if (state.size() > kMaxSnapinState)
            return Fail(E_FAIL, "the snap-in's state is too large", why);
        std::vector<BYTE> file = MakeConsoleFile(clsid_, state);
        // Written beside the file and renamed over it, so a failed save leaves the old one.
        std::string temp = path + ".new";
        {
            // The inner block closes the stream before the rename. flush is what reports a failed
            // write, for instance on a full disk, while the old file is still untouched.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
            if (!out.flush()) return Fail(STG_E_WRITEFAULT, "cannot write " + temp, why);
        }
        if (std::rename(temp.c_str(), path.c_str()) != 0) {
            std::remove(temp.c_str());
            return Fail(STG_E_WRITEFAULT, "cannot replace " + path, why);
        }
        return S_OK;
    }
    bool IsDirty() override {
        ComPtr<IPersistStream> persist;
        if (FAILED(data_->QueryInterface(IID_IPersistStream, persist.put_void()))) return false;
        // S_FALSE, the answer of an unchanged snap-in, also counts as success in COM, so the
        // result is compared with S_OK itself.
        return persist->IsDirty() == S_OK;
    }
    HWND MainWindow() override { return frame_; }
    void Destroy() override {
        if (destroyed_) return;
        destroyed_ = true;
        // Open sheets are cancelled, and their threads end with them. A sheet that ends
        // enables its owner again, which sends to this thread's window: this thread
        // answers until the sheets are gone, or it and the sheet's thread would wait for
        // each other for good.
        for (HWND w : SheetWindows()) platform::ui::CloseWindow(w);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool quit = false;
        int quitCode = 0;
        // A thread is known to be finished by its flag in sheetsDone_. Joining to find out would
        // block this thread, and it could no longer answer the sheet's messages.
        auto running = [this] {
            for (auto& done : sheetsDone_)
                if (!done->load()) return true;
            return false;
        };
        while (running() && std::chrono::steady_clock::now() < until) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                // A quit message taken out of the queue here belongs to the caller's message loop,
                // so it is noted and posted again once the waiting is over.
                if (m.message == WM_QUIT) {
                    quit = true;
                    quitCode = int(m.wParam);
                    continue;
                }
                DispatchMessageW(&m);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (quit) PostQuitMessage(quitCode);
        // The threads are joined before data_ and component_ go, since a sheet's pages are the
        // snap-in's own code.
        for (auto& t : sheetThreads_) t.join();
        sheetThreads_.clear();
        sheetsDone_.clear();
        // The extension is told to let go of the control bar before the toolbars are cleared. The
        // view is destroyed before the IComponentData that made it, and the window last, because
        // the snap-in may still use it while closing.
        if (controlExt_) controlExt_->SetControlbar(nullptr);
        controlExt_.reset();
        controlbar_->Clear();
        shownObject_.reset();
        if (component_) component_->Destroy(0);
        component_.reset();
        if (data_) data_->Destroy();
        data_.reset();
        if (frame_) DestroyWindow(frame_);
        frame_ = nullptr;
    }
    void Close() override {
        Destroy();
        // Drops the reference from CreateObject; the pointer from CreateConsole must not be used
        // after this.
        static_cast<IConsole2*>(this)->Release();
    }
    json State() override;
    bool Input(const json& in) override;
    bool Image(const std::string& id, std::vector<BYTE>* bytes, std::string* type) override;

    // IConsole
    HRESULT SetHeader(IHeaderCtrl*) override { return S_OK; }
    HRESULT SetToolbar(IToolbar*) override { return S_OK; }
    HRESULT QueryResultView(IUnknown**) override { return E_NOTIMPL; }
    HRESULT QueryScopeImageList(IImageList** list) override {
        if (!list) return E_POINTER;
        *list = scopeImages_.get();
        (*list)->AddRef();
        return S_OK;
    }
    HRESULT QueryResultImageList(IImageList** list) override {
        if (!list) return E_POINTER;
        *list = resultImages_.get();
        (*list)->AddRef();
        return S_OK;
    }
    HRESULT UpdateAllViews(IDataObject* object, LPARAM data, LONG_PTR hint) override {
        if (!component_) return E_UNEXPECTED;
        component_->Notify(object, MMCN_VIEW_CHANGE, data, hint);
        return S_OK;
    }
    HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override {
        int r = MessageBoxW(frame_, text, title, style);
        if (result) *result = r;
        return S_OK;
    }
    HRESULT QueryConsoleVerb(IConsoleVerb** verb) override {
        if (!verb) return E_POINTER;
        *verb = this;
        AddRef();
        return S_OK;
    }
    HRESULT SelectScopeItem(HSCOPEITEM item) override { return Select(item) ? S_OK : E_INVALIDARG; }
    HRESULT GetMainWindow(HWND* window) override {
        if (!window) return E_POINTER;
        *window = frame_;
        return S_OK;
    }
    HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
    // IConsole2
    HRESULT Expand(HSCOPEITEM item, BOOL expand) override {
        auto it = items_.find(item);
        if (it == items_.end()) return E_INVALIDARG;
        if (expand) return ExpandItem(item);
        it->second.expanded = false;
        Changed();
        return S_OK;
    }
    HRESULT IsTaskpadViewPreferred() override { return S_OK; }
    HRESULT SetStatusText(LPOLESTR text) override {
        status_ = text ? text : u"";
        Changed();
        return S_OK;
    }

    // IConsoleNameSpace
    HRESULT InsertItem(SCOPEDATAITEM* item) override {
        if (!item) return E_POINTER;
        if (items_.size() >= 100000) return E_OUTOFMEMORY;
        HSCOPEITEM rel = item->relativeID;
        auto relIt = items_.find(rel);
        if (relIt == items_.end()) return E_INVALIDARG;
        ScopeItem s;
        s.id = nextScope_++;
        Fill(&s, item);
        HSCOPEITEM parent = rel;
        std::size_t at = SIZE_MAX;
        // relativeID is the parent by default and a sibling with these flags: SDI_PREVIOUS names
        // the item before the new one and SDI_NEXT the item after it. Among children 5 and 7 with
        // relativeID 7, SDI_PREVIOUS gives position 2 and SDI_NEXT gives position 1.
        if (item->mask & (SDI_NEXT | SDI_PREVIOUS)) {
            parent = relIt->second.parent;
            auto& sib = items_[parent].children;
            auto pos = std::find(sib.begin(), sib.end(), rel);
            at = std::size_t(pos - sib.begin()) + ((item->mask & SDI_PREVIOUS) ? 1 : 0);
            if (item->mask & SDI_PREVIOUS) at = std::size_t(pos - sib.begin()) + 1;
            if (item->mask & SDI_NEXT) at = std::size_t(pos - sib.begin());
        } else if (item->mask & SDI_FIRST) {
            at = 0;
        }
        s.parent = parent;
        auto& kids = items_[parent].children;
        // at is still SIZE_MAX when no place was asked for, which is past the end and so appends.
        kids.insert(at > kids.size() ? kids.end() : kids.begin() + std::ptrdiff_t(at), s.id);
        item->ID = s.id;
        items_[s.id] = s;
        Changed();
        return S_OK;
    }
    HRESULT DeleteItem(HSCOPEITEM item, long deleteThis) override {
        auto it = items_.find(item);
        if (it == items_.end()) return E_INVALIDARG;
        // A copy, because the recursive calls erase from the item's own children vector.
        std::vector<HSCOPEITEM> kids = it->second.children;
        for (HSCOPEITEM k : kids) DeleteItem(k, TRUE);
        // Without deleteThis the item stays and loses its children. The root stays in either case,
        // as State starts from it.
        if (!deleteThis || item == rootId_) {
            items_[item].children.clear();
        } else {
            HSCOPEITEM parent = it->second.parent;
            std::erase(items_[parent].children, item);
            items_.erase(item);
            // The selection moves up to the parent. shownObject_ is cleared first so that Select
            // sends no deselect for an item that is gone. With a root, its child A and A's child B
            // selected, deleting A first selects A when B goes and then the root.
            if (selected_ == item) {
                selected_ = 0;
                shownObject_.reset();
                Select(parent);
            }
        }
        Changed();
        return S_OK;
    }
    HRESULT SetItem(SCOPEDATAITEM* item) override {
        if (!item) return E_POINTER;
        auto it = items_.find(item->ID);
        if (it == items_.end()) return E_INVALIDARG;
        Fill(&it->second, item);
        Changed();
        return S_OK;
    }
    HRESULT GetItem(SCOPEDATAITEM* item) override {
        if (!item) return E_POINTER;
        auto it = items_.find(item->ID);
        if (it == items_.end()) return E_INVALIDARG;
        const ScopeItem& s = it->second;
        if (item->mask & SDI_PARAM) item->lParam = s.lParam;
        if (item->mask & SDI_IMAGE) item->nImage = s.image;
        if (item->mask & SDI_OPENIMAGE) item->nOpenImage = s.openImage;
        if (item->mask & SDI_CHILDREN) item->cChildren = s.cChildren;
        if (item->mask & SDI_STR) item->displayname = s.callback ? MMC_CALLBACK : nullptr;
        return S_OK;
    }
    // 0 with a cookie of 0 means there is no child, and the call still succeeds; GetNextItem and
    // GetParentItem answer the end of their walk the same way.
    HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) override {
        auto it = items_.find(item);
        if (it == items_.end() || !child) return E_INVALIDARG;
        *child = it->second.children.empty() ? 0 : it->second.children.front();
        if (cookie) *cookie = *child ? items_[*child].lParam : 0;
        return S_OK;
    }
    HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) override {
        auto it = items_.find(item);
        if (it == items_.end() || !next) return E_INVALIDARG;
        auto& sib = items_[it->second.parent].children;
        auto pos = std::find(sib.begin(), sib.end(), item);
        *next = pos == sib.end() || pos + 1 == sib.end() ? 0 : *(pos + 1);
        if (cookie) *cookie = *next ? items_[*next].lParam : 0;
        return S_OK;
    }
    HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) override {
        auto it = items_.find(item);
        if (it == items_.end() || !parent) return E_INVALIDARG;
        *parent = it->second.parent;
        if (cookie) *cookie = *parent ? items_[*parent].lParam : 0;
        return S_OK;
    }
    HRESULT Expand(HSCOPEITEM item) override { return ExpandItem(item); }
    HRESULT AddExtension(HSCOPEITEM, CLSID*) override { return E_NOTIMPL; }

    // IResultData
    HRESULT InsertItem(RESULTDATAITEM* item) override {
        if (!item) return E_POINTER;
        // In an owner-data view the snap-in holds the rows and gives their number by SetItemCount,
        // so inserting is refused; SetItemCount in turn refuses the other kind of view.
        if (ownerData_) return E_UNEXPECTED;
        if (rows_.size() >= 100000) return E_OUTOFMEMORY;
        ResultRow r{nextRow_++, item->lParam, (item->mask & RDI_IMAGE) ? item->nImage : -1, u"",
                    true};
        if ((item->mask & RDI_STR) && item->str && item->str != MMC_CALLBACK) {
            r.str = item->str;
            r.callback = false;
        }
        rows_.push_back(r);
        item->itemID = r.id;
        // The list view knows the rows just by their number, so it is told the new count after a
        // change in rows_. LVSICF_NOSCROLL keeps the scroll position while a snap-in fills the
        // list.
        SendMessageW(list_, LVM_SETITEMCOUNT, rows_.size(), LVSICF_NOSCROLL);
        return S_OK;
    }
    HRESULT DeleteItem(HRESULTITEM item, int) override {
        if (ownerData_) {
            // Owner data: the item is the row's index; the snap-in sets the new count.
            return item >= 0 && item < ownerCount_ ? S_OK : E_INVALIDARG;
        }
        auto it = std::find_if(rows_.begin(), rows_.end(),
                               [&](const ResultRow& r) { return r.id == item; });
        if (it == rows_.end()) return E_INVALIDARG;
        rows_.erase(it);
        SendMessageW(list_, LVM_SETITEMCOUNT, rows_.size(), LVSICF_NOSCROLL);
        return S_OK;
    }
    HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* item) override {
        if (!item) return E_POINTER;
        for (auto& r : rows_)
            if (r.lParam == lParam) {
                *item = r.id;
                return S_OK;
            }
        return S_FALSE;
    }
    HRESULT DeleteAllRsltItems() override {
        rows_.clear();
        if (ownerData_) ownerCount_ = 0;
        SendMessageW(list_, LVM_SETITEMCOUNT, 0, 0);
        return S_OK;
    }
    HRESULT SetItem(RESULTDATAITEM* item) override {
        if (!item) return E_POINTER;
        ResultRow* r = Row(item->itemID);
        if (!r) return E_INVALIDARG;
        if (item->mask & RDI_PARAM) r->lParam = item->lParam;
        if (item->mask & RDI_IMAGE) r->image = item->nImage;
        // Text is stored for column 0 alone; OnListNotify asks the snap-in for the other columns
        // when they are drawn.
        if ((item->mask & RDI_STR) && item->nCol == 0) {
            r->callback = !item->str || item->str == MMC_CALLBACK;
            r->str = r->callback ? u"" : item->str;
        }
        SendMessageW(list_, LVM_REDRAWITEMS, 0, 0);
        return S_OK;
    }
    HRESULT GetItem(RESULTDATAITEM* item) override {
        if (!item) return E_POINTER;
        int index = -1;
        // An index is used as given for owner data or with RDI_INDEX; otherwise the row is looked
        // up by itemID, and index stays -1 if no row has it.
        if (ownerData_ || (item->mask & RDI_INDEX)) {
            index = item->nIndex;
        } else {
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].id == item->itemID) index = int(i);
        }
        int count = ownerData_ ? ownerCount_ : int(rows_.size());
        if (index < 0 || index >= count) return E_INVALIDARG;
        if (!ownerData_) {
            item->itemID = rows_[index].id;
            if (item->mask & RDI_PARAM) item->lParam = rows_[index].lParam;
            if (item->mask & RDI_IMAGE) item->nImage = rows_[index].image;
        }
        // The list view holds the selection and the focus, and the console keeps no copy, so the
        // state is read from there.
        if (item->mask & RDI_STATE)
            item->nState = UINT(
                SendMessageW(list_, LVM_GETITEMSTATE, WPARAM(index), LVIS_SELECTED | LVIS_FOCUSED));
        return S_OK;
    }
    HRESULT GetNextItem(RESULTDATAITEM* item) override {
        if (!item) return E_POINTER;
        UINT flags = (item->nState & LVIS_SELECTED ? LVNI_SELECTED : 0) |
                     (item->nState & LVIS_FOCUSED ? LVNI_FOCUSED : 0);
        // The search begins after nIndex, so a snap-in starts with -1 and passes the structure
        // back. With rows 2 and 5 selected the answers are 2, 5 and then -1 with S_FALSE.
        LRESULT i = SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(item->nIndex), flags);
        if (i < 0) {
            item->nIndex = -1;
            return S_FALSE;
        }
        item->nIndex = int(i);
        if (!ownerData_ && i < LRESULT(rows_.size())) {
            item->itemID = rows_[i].id;
            item->lParam = rows_[i].lParam;
        }
        item->bScopeItem = FALSE;
        return S_OK;
    }
    HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) override {
        if (!ownerData_ && item) {
            index = -1;
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (rows_[i].id == item) index = int(i);
            // An id that matches no row must stop here: the list view takes an index of -1 to mean
            // every row and would change them all.
            if (index < 0) return E_INVALIDARG;
        }
        LVITEMW st{};
        // stateMask names the bits that change and state their new values: with LVIS_FOCUSED to
        // add and LVIS_SELECTED to remove, the row gains the focus and loses the selection. A bit
        // given in both is set.
        st.stateMask = add | remove;
        st.state = add;
        SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(index), reinterpret_cast<LPARAM>(&st));
        return S_OK;
    }
    HRESULT ModifyViewStyle(LONG, LONG) override { return S_OK; }
    HRESULT SetViewMode(LONG mode) override {
        viewMode_ = mode;
        return S_OK;
    }
    HRESULT GetViewMode(LONG* mode) override {
        if (!mode) return E_POINTER;
        *mode = viewMode_;
        return S_OK;
    }
    HRESULT UpdateItem(HRESULTITEM) override {
        SendMessageW(list_, LVM_REDRAWITEMS, 0, 0);
        return S_OK;
    }
    HRESULT Sort(int column, DWORD options, LPARAM user) override {
        if (ownerData_) {
            ComPtr<IResultOwnerData> od;
            if (SUCCEEDED(component_->QueryInterface(IID_IResultOwnerData, od.put_void())))
                return od->SortItems(column, options, user);
        }
        return S_OK;
    }
    HRESULT SetDescBarText(LPOLESTR text) override {
        descBar_ = text ? text : u"";
        Changed();
        return S_OK;
    }
    HRESULT SetItemCount(int count, DWORD options) override {
        if (!ownerData_ || count < 0) return E_UNEXPECTED;
        ownerCount_ = count;
        SendMessageW(list_, LVM_SETITEMCOUNT, WPARAM(count),
                     (options & MMCLV_UPDATE_NOSCROLL) ? LVSICF_NOSCROLL : 0);
        return S_OK;
    }

    // IHeaderCtrl
    HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) override {
        if (column < 0 || column > 64) return E_INVALIDARG;
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
        c.pszText = const_cast<LPWSTR>(title ? title : u"");
        c.cx = width > 0 ? width : 120;
        c.fmt = format;
        SendMessageW(list_, LVM_INSERTCOLUMNW, WPARAM(column), reinterpret_cast<LPARAM>(&c));
        return S_OK;
    }
    HRESULT DeleteColumn(int column) override {
        return SendMessageW(list_, LVM_DELETECOLUMN, WPARAM(column), 0) ? S_OK : E_INVALIDARG;
    }
    HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
    HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetColumnWidth(int column, int width) override {
        return SendMessageW(list_, LVM_SETCOLUMNWIDTH, WPARAM(column), width) ? S_OK : E_INVALIDARG;
    }
    HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }

    // IConsoleVerb
    HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* on) override {
        if (!on) return E_POINTER;
        *on = (verbs_[verb] & state) != 0;
        return S_OK;
    }
    HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL on) override {
        // A verb's value combines its MMC_BUTTON_STATE bits. A verb that was not set since the
        // last ResetVerbs has none, so it counts as disabled and is left out of the menu and of
        // State.
        if (on)
            verbs_[verb] |= state;
        else
            verbs_[verb] &= ~int(state);
        Changed();
        return S_OK;
    }
    HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) override {
        defaultVerb_ = verb;
        return S_OK;
    }
    HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) override {
        if (!verb) return E_POINTER;
        *verb = defaultVerb_;
        return S_OK;
    }
    // IColumnData: present so that a snap-in finds a console of the version it needs.
    HRESULT SetColumnConfigData(const GUID*, void*) override { return E_NOTIMPL; }
    HRESULT GetColumnConfigData(const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT SetColumnSortData(const GUID*, void*) override { return E_NOTIMPL; }
    HRESULT GetColumnSortData(const GUID*, void**) override { return E_NOTIMPL; }
    // IDisplayHelp
    HRESULT ShowTopic(LPOLESTR topic) override {
        if (!topic) return E_INVALIDARG;
        ShowHelpTopic(frame_, topic);
        return S_OK;
    }

    LRESULT OnListNotify(NMHDR* n);
    // A sheet opened on a tree item reports to IComponentData, one opened on a row to IComponent.
    // After Destroy both are null and the notice is dropped.
    void OnPropertyChange(LPARAM param, BOOL scope) {
        if (scope && data_)
            data_->Notify(nullptr, MMCN_PROPERTY_CHANGE, TRUE, param);
        else if (component_)
            component_->Notify(nullptr, MMCN_PROPERTY_CHANGE, FALSE, param);
    }
    // A sheet's work on a thread of its own, which says when it is done.
    void AddSheetThread(std::function<void()> work) {
        // The flag is shared between the thread and sheetsDone_, so it lives as long as either
        // needs it. It is set after the work, as the thread's last act, and Destroy waits on it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        sheetsDone_.push_back(done);
        sheetThreads_.emplace_back([work = std::move(work), done] {
            work();
            done->store(true);
        });
    }
    std::vector<HWND> SheetWindows() {
        std::vector<HWND> out;
        for (auto& w : platform::ui::Snapshot())
            if ((w.kind == platform::ui::WindowKind::PropertySheet ||
                 w.kind == platform::ui::WindowKind::Wizard))
                out.push_back(w.hwnd);
        return out;
    }

private:
    using ScopeImages = ImageList;

    static HRESULT Fail(HRESULT hr, const std::string& what, std::string* why) {
        if (why) *why = what;
        return hr;
    }
    void Changed() { InvalidateRect(frame_, nullptr, FALSE); }
    // Copies the fields named in the mask and leaves the others, so it serves both a new item with
    // its defaults and a change to an existing one. A null name counts as MMC_CALLBACK.
    void Fill(ScopeItem* s, const SCOPEDATAITEM* item) {
        if (item->mask & SDI_STR) {
            s->callback = !item->displayname || item->displayname == MMC_CALLBACK;
            s->name = s->callback ? u"" : item->displayname;
        }
        if (item->mask & SDI_IMAGE) s->image = item->nImage;
        if (item->mask & SDI_OPENIMAGE) s->openImage = item->nOpenImage;
        if (item->mask & SDI_CHILDREN) s->cChildren = item->cChildren;
        if (item->mask & SDI_PARAM) s->lParam = item->lParam;
    }
    ResultRow* Row(HRESULTITEM id) {
        for (auto& r : rows_)
            if (r.id == id) return &r;
        return nullptr;
    }
    std::u16string ScopeName(const ScopeItem& s) {
        if (!s.callback) return s.name;
        SCOPEDATAITEM d{};
        d.mask = SDI_STR;
        d.lParam = s.lParam;
        d.ID = s.id;
        // The text returned belongs to the snap-in and is copied at once. MMC_CALLBACK is a
        // marker, not a pointer to text, so it must not reach the string constructor; an empty
        // name is used for it.
        if (data_) data_->GetDisplayInfo(&d);
        return d.displayname && d.displayname != MMC_CALLBACK ? std::u16string(d.displayname) : u"";
    }
    int ScopeImage(const ScopeItem& s) {
        if (s.image != MMC_IMAGECALLBACK) return s.image;
        SCOPEDATAITEM d{};
        d.mask = SDI_IMAGE;
        d.lParam = s.lParam;
        d.ID = s.id;
        if (data_) data_->GetDisplayInfo(&d);
        return d.nImage;
    }
    ComPtr<IDataObject> ScopeObject(HSCOPEITEM id) {
        ComPtr<IDataObject> o;
        auto it = items_.find(id);
        // An unknown id, or a snap-in that is already gone, gives a null object; callers test for
        // it.
        if (it != items_.end() && data_)
            data_->QueryDataObject(it->second.lParam, CCT_SCOPE, o.put());
        return o;
    }
    // The multiple selection's data object when `row` is one of several selected rows
    // of a list that allows it; null otherwise.
    ComPtr<IDataObject> SelectionObject(int row) {
        ComPtr<IDataObject> o;
        if (!component_ || !multiSelect_) return o;
        if (SendMessageW(list_, LVM_GETSELECTEDCOUNT, 0, 0) < 2) return o;
        if (!(SendMessageW(list_, LVM_GETITEMSTATE, WPARAM(row), LVIS_SELECTED) & LVIS_SELECTED))
            return o;
        component_->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, o.put());
        return o;
    }
    ComPtr<IDataObject> ResultObject(int index) {
        ComPtr<IDataObject> o;
        if (!component_) return o;
        // The cookie differs by view: in an owner-data list it is the row's index, otherwise the
        // lParam the snap-in gave on insertion. An index out of range gives null.
        if (ownerData_) {
            if (index >= 0 && index < ownerCount_)
                component_->QueryDataObject(index, CCT_RESULT, o.put());
        } else if (index >= 0 && index < int(rows_.size())) {
            component_->QueryDataObject(rows_[index].lParam, CCT_RESULT, o.put());
        }
        return o;
    }
    HRESULT ExpandItem(HSCOPEITEM id) {
        auto it = items_.find(id);
        if (it == items_.end()) return E_INVALIDARG;
        if (!it->second.expanded) {
            // The flag is set before the notification, during which the snap-in inserts the
            // children; a nested request to expand the same item then finds it set and sends no
            // second one.
            it->second.expanded = true;
            ComPtr<IDataObject> o = ScopeObject(id);
            if (o && data_) data_->Notify(o.get(), MMCN_EXPAND, TRUE, id);
        }
        Changed();
        return S_OK;
    }
    bool Select(HSCOPEITEM id);
    // Runs before a selection notification, in which the snap-in sets the verbs of the new item;
    // without it the verbs of the previous item would remain on offer.
    void ResetVerbs() {
        verbs_.clear();
        defaultVerb_ = MMC_VERB_NONE;
    }
    bool ContextMenu(bool scope, HSCOPEITEM node, int row);
    bool Verb(const std::string& verb, bool scope, HSCOPEITEM node, int row);
    bool Properties(bool scope, HSCOPEITEM node, int row);
    bool About();
    void SelectRow(int index, bool selected);

    CLSID clsid_{};
    CLSID aboutClsid_{};
    std::u16string snapinName_;
    HWND frame_ = nullptr;
    HWND list_ = nullptr;
    ComPtr<IComponentData> data_;
    ComPtr<IComponent> component_;
    ComPtr<IExtendControlbar> controlExt_;
    ComPtr<ImageList> scopeImages_;
    ComPtr<ImageList> resultImages_;
    ComPtr<Controlbar> controlbar_;
    ComPtr<SheetProvider> provider_;
    // Being a map, it keeps iterators and references to an item valid while others come and go.
    // Select and State rely on this, since the snap-in may insert items during their calls.
    std::map<HSCOPEITEM, ScopeItem> items_;
    HSCOPEITEM nextScope_ = 1;
    HSCOPEITEM rootId_ = 0;
    HSCOPEITEM selected_ = 0;
    // The data object of selected_, kept because the snap-in must be told of the deselection with
    // the object it was shown with.
    ComPtr<IDataObject> shownObject_;
    std::vector<ResultRow> rows_;
    HRESULTITEM nextRow_ = 1;
    bool ownerData_ = false;
    bool multiSelect_ = false;
    int ownerCount_ = 0;
    LONG viewMode_ = MMCLV_VIEWSTYLE_REPORT;
    std::string viewKind_ = "list";
    std::string taskGroup_;
    json taskpad_;
    std::u16string status_;
    std::u16string descBar_;
    std::map<int, int> verbs_;
    MMC_CONSOLE_VERB defaultVerb_ = MMC_VERB_NONE;
    std::vector<std::jthread> sheetThreads_;
    std::vector<std::shared_ptr<std::atomic<bool>>> sheetsDone_;
    bool destroyed_ = false;
};

LRESULT FrameProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto* c = reinterpret_cast<ConsoleImpl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NOTIFY && c && w == kListId) return c->OnListNotify(reinterpret_cast<NMHDR*>(l));
    return DefWindowProcW(hwnd, msg, w, l);
}

LRESULT ConsoleImpl::OnListNotify(NMHDR* n) {
    // Destroy releases component_ before the window, whose list may still send notifications.
    if (!component_) return 0;
    switch (n->code) {
        case LVN_GETDISPINFOW: {
            auto* di = reinterpret_cast<NMLVDISPINFOW*>(n);
            RESULTDATAITEM r{};
            r.mask = RDI_STR | ((di->item.mask & LVIF_IMAGE) ? RDI_IMAGE : 0);
            r.nCol = di->item.iSubItem;
            r.nIndex = di->item.iItem;
            if (!ownerData_) {
                if (r.nIndex < 0 || r.nIndex >= int(rows_.size())) return 0;
                const ResultRow& row = rows_[r.nIndex];
                r.mask |= RDI_PARAM;
                r.lParam = row.lParam;
                r.itemID = row.id;
                r.nImage = row.image;
                // Column 0 with a stored text is answered without the snap-in. For the rest the
                // lParam and the id go along in r, so the snap-in knows which row is meant.
                if (!row.callback && r.nCol == 0) {
                    std::size_t k =
                        std::min<std::size_t>(row.str.size(), std::size_t(di->item.cchTextMax - 1));
                    std::copy_n(row.str.data(), k, di->item.pszText);
                    di->item.pszText[k] = 0;
                    di->item.iImage = row.image;
                    return 0;
                }
            }
            component_->GetDisplayInfo(&r);
            const WCHAR* t = r.str && r.str != MMC_CALLBACK ? r.str : u"";
            // The text must fit the list's buffer together with its null: for a cchTextMax of 260
            // at most 259 characters are copied.
            std::size_t k = std::min<std::size_t>(std::u16string_view(t).size(),
                                                  std::size_t(di->item.cchTextMax - 1));
            std::copy_n(t, k, di->item.pszText);
            di->item.pszText[k] = 0;
            if (di->item.mask & LVIF_IMAGE) di->item.iImage = r.nImage;
            return 0;
        }
        case LVN_ODCACHEHINT: {
            // The range about to be drawn is passed on so that the snap-in can fetch those rows in
            // one go before it is asked for their texts.
            auto* h = reinterpret_cast<NMLVCACHEHINT*>(n);
            if (!ownerData_) return 0;
            ComPtr<IResultOwnerData> od;
            if (SUCCEEDED(component_->QueryInterface(IID_IResultOwnerData, od.put_void())))
                od->CacheHint(h->iFrom, h->iTo);
            return 0;
        }
        case LVN_ITEMCHANGED: {
            auto* lv = reinterpret_cast<NMLISTVIEW*>(n);
            bool was = lv->uOldState & LVIS_SELECTED, now = lv->uNewState & LVIS_SELECTED;
            // The notification also comes for a change of focus alone; comparing the two selection
            // bits lets just a change of selection through.
            if (was != now) SelectRow(lv->iItem, now);
            return 0;
        }
    }
    return 0;
}

void ConsoleImpl::SelectRow(int index, bool selected) {
    ComPtr<IDataObject> o = ResultObject(index);
    if (selected) {
        // When the row joins a multiple selection, the snap-in is told about the selection as a
        // whole, so the verbs and buttons it sets are for the whole of it.
        if (ComPtr<IDataObject> several = SelectionObject(index)) o = several;
    }
    if (!o) return;
    if (selected) ResetVerbs();
    component_->Notify(o.get(), MMCN_SELECT, MAKELONG(FALSE, selected ? TRUE : FALSE), 0);
    if (controlExt_)
        controlExt_->ControlbarNotify(MMCN_SELECT, MAKELONG(FALSE, selected ? TRUE : FALSE),
                                      reinterpret_cast<LPARAM>(o.get()));
    Changed();
}

// Switches the view in a fixed order. The old node gets its deselect and its hide while selected_
// and shownObject_ still describe it; then the list is emptied, the new node's view type is asked,
// and last come show and select for the new node.
bool ConsoleImpl::Select(HSCOPEITEM id) {
    auto it = items_.find(id);
    if (it == items_.end() || !component_) return false;
    if (selected_ && shownObject_) {
        component_->Notify(shownObject_.get(), MMCN_SELECT, MAKELONG(TRUE, FALSE), 0);
        if (controlExt_)
            controlExt_->ControlbarNotify(MMCN_SELECT, MAKELONG(TRUE, FALSE),
                                          reinterpret_cast<LPARAM>(shownObject_.get()));
        component_->Notify(shownObject_.get(), MMCN_SHOW, FALSE, selected_);
    }
    // The new node's view: its kind, then an empty list with no columns.
    SendMessageW(list_, LVM_SETITEMCOUNT, 0, 0);
    // Deleting column 0 moves the next one to its place, so the loop ends when the message fails
    // on an empty header.
    while (SendMessageW(list_, LVM_DELETECOLUMN, 0, 0)) {
    }
    rows_.clear();
    ownerCount_ = 0;
    descBar_.clear();
    taskpad_ = json();
    ResetVerbs();
    selected_ = id;
    shownObject_ = ScopeObject(id);
    LPOLESTR viewType = nullptr;
    LONG options = 0;
    component_->GetResultViewType(it->second.lParam, &viewType, &options);
    std::string view = TakeTask(viewType);
    // Must be known before MMCN_SHOW, because there the snap-in fills the list, and InsertItem and
    // SetItemCount check the kind of view.
    ownerData_ = (options & MMC_VIEW_OPTIONS_OWNERDATALIST) != 0;
    multiSelect_ = (options & MMC_VIEW_OPTIONS_MULTISELECT) != 0;
    viewKind_ = "list";
    taskGroup_.clear();
    auto hash = view.find("default.htm#");
    if (view.rfind("res://", 0) == 0 && hash != std::string::npos) {
        viewKind_ = "taskpad";
        // 12 is the length of "default.htm#", so a view name ending in "default.htm#Main" leaves
        // "Main" as the group that the snap-in is asked about below.
        taskGroup_ = view.substr(hash + 12);
    } else if (!view.empty()) {
        viewKind_ = "web";
    }
    if (shownObject_) {
        component_->Notify(shownObject_.get(), MMCN_SHOW, TRUE, id);
        component_->Notify(shownObject_.get(), MMCN_SELECT, MAKELONG(TRUE, TRUE), 0);
        if (controlExt_)
            controlExt_->ControlbarNotify(MMCN_SELECT, MAKELONG(TRUE, TRUE),
                                          reinterpret_cast<LPARAM>(shownObject_.get()));
    }
    if (viewKind_ == "taskpad") {
        ComPtr<IExtendTaskPad> tp;
        if (SUCCEEDED(component_->QueryInterface(IID_IExtendTaskPad, tp.put_void()))) {
            std::u16string group = platform::ToUtf16(taskGroup_);
            LPOLESTR title = nullptr, text = nullptr;
            tp->GetTitle(group.data(), &title);
            tp->GetDescriptiveText(group.data(), &text);
            taskpad_["title"] = TakeTask(title);
            taskpad_["text"] = TakeTask(text);
            taskpad_["tasks"] = json::array();
            ComPtr<IEnumTASK> tasks;
            if (SUCCEEDED(tp->EnumTasks(shownObject_.get(), group.data(), tasks.put())) && tasks) {
                // The limit ends the loop for an enumerator that keeps returning tasks.
                for (int i = 0; i < 64; ++i) {
                    MMC_TASK t{};
                    ULONG got = 0;
                    if (tasks->Next(1, &t, &got) != S_OK || got != 1) break;
                    json task;
                    task["text"] = TakeTask(t.szText);
                    task["help"] = TakeTask(t.szHelpString);
                    if (t.sDisplayObject.eDisplayType == MMC_TASK_DISPLAY_TYPE_BITMAP) {
                        task["image"] = TakeTask(t.sDisplayObject.uBitmap.szMouseOffBitmap);
                        task["hover"] = TakeTask(t.sDisplayObject.uBitmap.szMouseOverBitmap);
                    }
                    // The action is a union: nCommandID for MMC_ACTION_ID, otherwise a string that
                    // has to be freed. A task of the second kind appears in the state without a
                    // command.
                    if (t.eActionType == MMC_ACTION_ID)
                        task["command"] = t.nCommandID;
                    else if (t.eActionType != MMC_ACTION_UNINITIALIZED)
                        CoTaskMemFree(t.szActionURL);
                    taskpad_["tasks"].push_back(task);
                }
            }
        }
    }
    Changed();
    return true;
}

bool ConsoleImpl::ContextMenu(bool scope, HSCOPEITEM node, int row) {
    ComPtr<IDataObject> o = scope ? ScopeObject(node) : ResultObject(row);
    if (!o) return false;
    ComPtr<IExtendContextMenu> ext;
    // Tree items are extended by IComponentData and rows by IComponent, so the interface is asked
    // from the side that owns the item.
    IUnknown* owner =
        scope ? static_cast<IUnknown*>(data_.get()) : static_cast<IUnknown*>(component_.get());
    MenuCallback* cb = nullptr;
    MenuCallback::CreateObject(&cb);
    ComPtr<MenuCallback> callback = ComPtr<MenuCallback>::Attach(cb);
    if (SUCCEEDED(owner->QueryInterface(IID_IExtendContextMenu, ext.put_void()))) {
        LONG allowed = CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW |
                       CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW;
        ext->AddMenuItems(o.get(), cb, &allowed);
    }
    // The verbs of the item follow the snap-in's own items.
    if (scope) {
        // Selecting the item has the snap-in set its verbs, which are read below for the menu, so
        // this must come before them. A node that is already selected has had that notice.
        if (selected_ != node) Select(node);
    } else {
        SelectRow(row, true);
    }
    HMENU menu = CreatePopupMenu();
    HMENU sub[3] = {nullptr, nullptr, nullptr};
    const char16_t* subNames[3] = {u"Создать", u"Все задачи", u"Вид"};
    for (const auto& item : callback->items_) {
        int where = item.insertion == CCM_INSERTIONPOINTID_PRIMARY_NEW    ? 0
                    : item.insertion == CCM_INSERTIONPOINTID_PRIMARY_TASK ? 1
                    : item.insertion == CCM_INSERTIONPOINTID_PRIMARY_VIEW ? 2
                                                                          : -1;
        HMENU target = menu;
        if (where >= 0) {
            // A submenu is made when the first item for it turns up, so an empty one does not
            // appear.
            if (!sub[where]) sub[where] = CreatePopupMenu();
            target = sub[where];
        }
        // Flags outside these four are dropped: MF_POPUP, for one, would make AppendMenuW take the
        // id for a menu handle.
        UINT flags = UINT(item.flags) & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR);
        if (item.special & CCM_SPECIAL_SEPARATOR) flags |= MF_SEPARATOR;
        // The menu's ids are the items' places: a snap-in's command may be 0, which a
        // pop-up menu answers when it is dismissed.
        UINT id = UINT(&item - callback->items_.data()) + 1;
        AppendMenuW(target, flags, id, item.name.c_str());
    }
    for (int i = 0; i < 3; ++i)
        if (sub[i]) AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(sub[i]), subNames[i]);
    struct V {
        MMC_CONSOLE_VERB verb;
        UINT id;
        const char16_t* text;
    };
    const V verbs[] = {{MMC_VERB_REFRESH, 0x10001, u"Обновить"},
                       {MMC_VERB_DELETE, 0x10002, u"Удалить"},
                       {MMC_VERB_PROPERTIES, 0x10003, u"Свойства"}};
    bool sep = false;
    for (const V& v : verbs) {
        if (!(verbs_[v.verb] & ENABLED) || (verbs_[v.verb] & HIDDEN)) continue;
        // One separator, before the first verb offered, and none when the snap-in put nothing
        // above it.
        if (!sep && GetMenuItemCount(menu) > 0) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        sep = true;
        AppendMenuW(menu, MF_STRING, v.id, v.text);
    }
    if (GetMenuItemCount(menu) == 0) {
        DestroyMenu(menu);
        return true;
    }
    // TPM_RETURNCMD makes the call wait and return the chosen id, with 0 for a dismissed menu,
    // instead of posting WM_COMMAND to the frame.
    UINT chosen =
        UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 0, 0, 0, frame_, nullptr));
    DestroyMenu(menu);
    if (chosen == 0) return true;
    if (chosen == 0x10001) return Verb("refresh", scope, node, row);
    if (chosen == 0x10002) return Verb("delete", scope, node, row);
    if (chosen == 0x10003) return Verb("properties", scope, node, row);
    // Undoes the plus one from above: id 3 is the item at index 2.
    if (ext && chosen <= callback->items_.size())
        ext->Command(callback->items_[chosen - 1].command, o.get());
    Changed();
    return true;
}

bool ConsoleImpl::Verb(const std::string& verb, bool scope, HSCOPEITEM node, int row) {
    ComPtr<IDataObject> o = scope ? ScopeObject(node) : ResultObject(row);
    // A verb on one of several selected rows is the selection's.
    if (!scope && verb == "delete") {
        if (ComPtr<IDataObject> several = SelectionObject(row)) o = several;
    }
    if (!o) return false;
    if (verb == "refresh") {
        // A refresh goes to the view even for a tree item, whereas a deletion goes to whichever
        // side owns the item.
        component_->Notify(o.get(), MMCN_REFRESH, 0, 0);
    } else if (verb == "delete") {
        if (scope)
            data_->Notify(o.get(), MMCN_DELETE, 0, 0);
        else
            component_->Notify(o.get(), MMCN_DELETE, 0, 0);
    } else if (verb == "properties") {
        return Properties(scope, node, row);
    } else {
        return false;
    }
    Changed();
    return true;
}

bool ConsoleImpl::Properties(bool scope, HSCOPEITEM node, int row) {
    ComPtr<IDataObject> o = scope ? ScopeObject(node) : ResultObject(row);
    if (!o) return false;
    IUnknown* owner =
        scope ? static_cast<IUnknown*>(data_.get()) : static_cast<IUnknown*>(component_.get());
    ComPtr<IExtendPropertySheet> ext;
    if (FAILED(owner->QueryInterface(IID_IExtendPropertySheet, ext.put_void()))) return false;
    // S_FALSE would mean that there are no pages, so a plain success test is not enough.
    if (ext->QueryPagesFor(o.get()) != S_OK) return false;
    std::u16string title;
    if (scope) title = ScopeName(items_[node]);
    MMC_COOKIE cookie = scope ? items_[node].lParam : (ownerData_ ? row : rows_[row].lParam);
    if (FAILED(provider_->CreatePropertySheet(title.c_str(), TRUE, cookie, o.get(), 0)))
        return false;
    // Pages added before the failure are destroyed, and open_ is cleared so that the next sheet
    // can be made.
    if (FAILED(provider_->AddPrimaryPages(owner, TRUE, frame_, scope))) {
        provider_->Abandon();
        return false;
    }
    return SUCCEEDED(provider_->Show(reinterpret_cast<LONG_PTR>(frame_), 0));
}

// context is the console_ that AddPrimaryPages gave to MakeNotifyHandle, so the cast must match
// that type.
void PropertyChanged(void* context, LPARAM param, BOOL scope) {
    static_cast<ConsoleImpl*>(context)->OnPropertyChange(param, scope);
}

HRESULT SheetProvider::AddPrimaryPages(IUnknown* extension, BOOL createHandle, HWND notify,
                                       BOOL scope) {
    if (!open_ || !extension) return E_UNEXPECTED;
    ComPtr<IExtendPropertySheet> ext;
    HRESULT hr = extension->QueryInterface(IID_IExtendPropertySheet, ext.put_void());
    if (FAILED(hr)) return hr;
    // Without a window of the snap-in's the notification comes to the console's own.
    if (createHandle)
        handle_ = platform::ui::MakeNotifyHandle(PropertyChanged, console_,
                                                 notify ? notify : console_->MainWindow(), scope);
    // The snap-in calls AddPage back from within this call; handle_ is what its pages use to
    // report changes to the console.
    return ext->CreatePropertyPages(static_cast<IPropertySheetCallback*>(this), handle_,
                                    object_.get());
}

HRESULT SheetProvider::Show(LONG_PTR window, int page) {
    if (!open_) return E_UNEXPECTED;
    if (pages_.empty()) {
        Abandon();
        return E_UNEXPECTED;
    }
    // A shared pointer makes the lambda copyable, as std::function requires, and keeps the page
    // array in one place for the sheet's whole run.
    auto pages = std::make_shared<std::vector<HPROPSHEETPAGE>>(std::move(pages_));
    pages_.clear();
    std::u16string title = title_;
    bool sheet = sheet_;
    DWORD options = options_;
    // The handle now belongs to the thread, which frees it after the sheet closes; taking it out
    // of handle_ keeps Abandon from freeing it as well.
    LONG_PTR handle = std::exchange(handle_, 0);
    object_.reset();
    open_ = false;
    HWND owner = reinterpret_cast<HWND>(window);
    // Each sheet runs on a thread of its own, as the pages expect.
    console_->AddSheetThread([pages, title, sheet, options, handle, owner, page] {
        // COM is initialised per thread, so the sheet's thread does it for itself, and
        // CoUninitialize at the end balances it.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        PROPSHEETHEADERW h{};
        h.dwSize = sizeof h;
        h.dwFlags =
            (sheet ? 0 : PSH_WIZARD) | ((options & MMC_PSO_NOAPPLYNOW) ? PSH_NOAPPLYNOW : 0);
        h.hwndParent = owner;
        h.pszCaption = title.c_str();
        h.nPages = UINT(pages->size());
        h.nStartPage = UINT(std::max(0, page));
        h.phpage = pages->data();
        // Returns when the sheet is closed, as no modeless flag is set, so the notify handle below
        // is freed after its pages are done with it.
        PropertySheetW(&h);
        if (handle) MMCFreeNotifyHandle(handle);
        CoUninitialize();
    });
    return S_OK;
}

// The About box: the snap-in's description, maker, version and images.
struct AboutInfo {
    std::u16string description, provider, version, name;
    HICON icon = nullptr;
    HBITMAP folder = nullptr;
};
// l carries the AboutInfo in WM_INITDIALOG alone, so the texts and images are put into the
// controls there. The numbers 10 to 15 are control ids of the dialog's template.
INT_PTR AboutProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        auto* a = reinterpret_cast<AboutInfo*>(l);
        SetWindowTextW(h, (u"О оснастке " + a->name).c_str());
        SetDlgItemTextW(h, 11, a->name.c_str());
        SetDlgItemTextW(h, 12, a->description.c_str());
        SetDlgItemTextW(h, 13, a->provider.c_str());
        SetDlgItemTextW(h, 14, a->version.c_str());
        if (a->icon) SendDlgItemMessageW(h, 10, STM_SETICON, reinterpret_cast<WPARAM>(a->icon), 0);
        if (a->folder)
            SendDlgItemMessageW(h, 15, STM_SETIMAGE, IMAGE_BITMAP,
                                reinterpret_cast<LPARAM>(a->folder));
        return TRUE;
    }
    if (msg == WM_COMMAND && (LOWORD(DWORD(w)) == IDOK || LOWORD(DWORD(w)) == IDCANCEL)) {
        EndDialog(h, LOWORD(DWORD(w)));
        return TRUE;
    }
    return FALSE;
}

bool ConsoleImpl::About() {
    ComPtr<ISnapinAbout> about;
    // A snap-in without a registered About class has no box; State says so in its about field,
    // which tests the same id.
    if (aboutClsid_ == GUID_NULL ||
        FAILED(CoCreateInstance(aboutClsid_, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout,
                                about.put_void())))
        return false;
    AboutInfo a;
    a.name = snapinName_;
    LPOLESTR s = nullptr;
    if (SUCCEEDED(about->GetSnapinDescription(&s)) && s) a.description = s, CoTaskMemFree(s);
    // Cleared before the next call, so a string already freed cannot be taken for a new one when
    // the call fills in nothing.
    s = nullptr;
    if (SUCCEEDED(about->GetProvider(&s)) && s) a.provider = s, CoTaskMemFree(s);
    s = nullptr;
    if (SUCCEEDED(about->GetSnapinVersion(&s)) && s) a.version = s, CoTaskMemFree(s);
    about->GetSnapinImage(&a.icon);
    HBITMAP small = nullptr, open = nullptr, large = nullptr;
    COLORREF mask = 0;
    if (SUCCEEDED(about->GetStaticFolderImage(&small, &open, &large, &mask)))
        a.folder = large ? large : small;
    // The images stay the About object's; it lives until the box is closed.
    DialogBoxParamW(platform::ThisModule(), MAKEINTRESOURCEW(100), frame_, AboutProc,
                    reinterpret_cast<LPARAM>(&a));
    return true;
}

json ConsoleImpl::State() {
    json s;
    std::function<json(HSCOPEITEM)> node = [&](HSCOPEITEM id) {
        const ScopeItem& it = items_[id];
        json n;
        n["id"] = id;
        n["name"] = ToUtf8(ScopeName(it));
        int image = ScopeImage(it);
        int strip = 0, offset = 0;
        // An image number that no strip covers leaves the two fields out. Image serves the strip
        // by the name written here; offset is the place of the picture in it.
        if (image >= 0 && scopeImages_->Find(image, &strip, &offset)) {
            n["image"] = "scope-" + std::to_string(strip);
            n["offset"] = offset;
        }
        n["expanded"] = it.expanded;
        // A node can be opened if it has children or if the snap-in announced some that it will
        // insert on expansion.
        n["more"] = it.cChildren > 0 || !it.children.empty();
        n["selected"] = id == selected_;
        n["children"] = json::array();
        // Children of a collapsed node are left out, so the tree sent grows with what is open and
        // not with what is loaded.
        if (it.expanded)
            for (HSCOPEITEM c : it.children) n["children"].push_back(node(c));
        return n;
    };
    s["tree"] = node(rootId_);
    s["view"] = viewKind_;
    s["list"] = Hex(list_);
    s["frame"] = Hex(frame_);
    s["status"] = ToUtf8(status_);
    s["description"] = ToUtf8(descBar_);
    s["taskpad"] = taskpad_;
    s["about"] = aboutClsid_ != GUID_NULL;
    s["snapin"] = ToUtf8(snapinName_);
    json verbs = json::object();
    const std::pair<MMC_CONSOLE_VERB, const char*> names[] = {{MMC_VERB_REFRESH, "refresh"},
                                                              {MMC_VERB_DELETE, "delete"},
                                                              {MMC_VERB_PROPERTIES, "properties"}};
    for (auto& [v, name] : names)
        if ((verbs_[v] & ENABLED) && !(verbs_[v] & HIDDEN)) verbs[name] = true;
    s["verbs"] = verbs;
    json bars = json::array();
    for (Toolbar* t : controlbar_->attached()) {
        json bar;
        std::size_t index = 0;
        // The toolbar's number is its place among those made, not among those attached, since
        // Image looks it up with Made.
        for (std::size_t i = 0; i < controlbar_->MadeCount(); ++i)
            if (controlbar_->Made(i) == t) index = i;
        bar["image"] = "toolbar-" + std::to_string(index);
        bar["buttons"] = json::array();
        for (const auto& b : t->buttons()) {
            if (b.state & TBSTATE_HIDDEN) continue;
            json x;
            x["command"] = b.command;
            x["separator"] = (b.type & TBSTYLE_SEP) != 0;
            x["tip"] = b.tip;
            x["text"] = b.text;
            x["image"] = b.image;
            x["enabled"] = (b.state & TBSTATE_ENABLED) != 0;
            x["checked"] = (b.state & TBSTATE_CHECKED) != 0;
            bar["buttons"].push_back(x);
        }
        bars.push_back(bar);
    }
    s["toolbars"] = bars;
    return s;
}

// Looks up the strip behind a name from State: "scope-2" is the third strip of the tree's list. A
// wrong prefix, a number that does not parse and a number past the end answer false, with bytes
// and type untouched.
bool ConsoleImpl::Image(const std::string& id, std::vector<BYTE>* bytes, std::string* type) {
    auto take = [&](const std::vector<Strip>& strips, const std::string& prefix) {
        if (id.rfind(prefix, 0) != 0) return false;
        std::size_t i = 0;
        try {
            i = std::stoul(id.substr(prefix.size()));
        } catch (...) {
            return false;
        }
        if (i >= strips.size()) return false;
        *bytes = strips[i].bytes;
        *type = strips[i].type;
        return true;
    };
    if (take(scopeImages_->strips(), "scope-")) return true;
    if (take(resultImages_->strips(), "result-")) return true;
    if (id.rfind("toolbar-", 0) == 0) {
        std::size_t i = 0;
        try {
            i = std::stoul(id.substr(8));
        } catch (...) {
            return false;
        }
        Toolbar* t = controlbar_->Made(i);
        if (!t || t->strip().bytes.empty()) return false;
        *bytes = t->strip().bytes;
        *type = t->strip().type;
        return true;
    }
    return false;
}

// Runs one operation of the page and answers whether it was carried out. The fields are tested
// again here, because an item or row that the page saw may have gone since.
bool ConsoleImpl::Input(const json& in) {
    const std::string op = in.value("op", "");
    auto nodeOf = [&](HSCOPEITEM* id) {
        if (!in.contains("node") || !in["node"].is_number_integer()) return false;
        *id = in["node"].get<HSCOPEITEM>();
        return items_.count(*id) != 0;
    };
    auto rowOf = [&](int* row) {
        if (!in.contains("row") || !in["row"].is_number_integer()) return false;
        *row = in["row"].get<int>();
        return *row >= 0 && *row < (ownerData_ ? ownerCount_ : int(rows_.size()));
    };
    HSCOPEITEM node = 0;
    int row = -1;
    if (op == "select") return nodeOf(&node) && Select(node);
    if (op == "expand") return nodeOf(&node) && SUCCEEDED(ExpandItem(node));
    if (op == "collapse") {
        if (!nodeOf(&node)) return false;
        items_[node].expanded = false;
        Changed();
        return true;
    }
    if (op == "menu") {
        if (nodeOf(&node)) return ContextMenu(true, node, -1);
        if (rowOf(&row)) return ContextMenu(false, 0, row);
        return false;
    }
    if (op == "verb") {
        std::string verb = in.value("verb", "");
        if (nodeOf(&node)) return Verb(verb, true, node, -1);
        if (rowOf(&row)) return Verb(verb, false, 0, row);
        return false;
    }
    if (op == "toolbar") {
        if (!in.contains("command") || !in["command"].is_number_integer() || !controlExt_)
            return false;
        int cmd = in["command"].get<int>();
        // The command counts if an attached toolbar has an enabled button for it, so a click on a
        // button disabled in the meantime is refused.
        for (Toolbar* t : controlbar_->attached())
            for (const auto& b : t->buttons())
                if (b.command == cmd && (b.state & TBSTATE_ENABLED)) {
                    // The click concerns the first selected row, or the shown node when no row is
                    // selected.
                    ComPtr<IDataObject> o = shownObject_;
                    int sel = int(SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
                    if (sel >= 0) o = ResultObject(sel);
                    t->ext()->ControlbarNotify(MMCN_BTN_CLICK, reinterpret_cast<LPARAM>(o.get()),
                                               cmd);
                    Changed();
                    // Returning at once matters: the snap-in may have changed the buttons during
                    // the call, and the loops would go on over invalid iterators.
                    return true;
                }
        return false;
    }
    if (op == "task") {
        if (!in.contains("command") || !in["command"].is_number_integer() || viewKind_ != "taskpad")
            return false;
        ComPtr<IExtendTaskPad> tp;
        if (FAILED(component_->QueryInterface(IID_IExtendTaskPad, tp.put_void()))) return false;
        VARIANT arg, param;
        VariantInit(&arg);
        VariantInit(&param);
        // The command travels as a VT_I4 in arg, the number that Select read for the task from the
        // taskpad's list; param is a plain zero.
        arg.vt = VT_I4;
        arg.lVal = in["command"].get<LONG>();
        param.vt = VT_I4;
        param.lVal = 0;
        tp->TaskNotify(shownObject_.get(), &arg, &param);
        Changed();
        return true;
    }
    if (op == "about") return About();
    return false;
}

}  // namespace

HRESULT CreateConsole(REFCLSID snapin, Console** out, std::string* why) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ConsoleImpl* c = nullptr;
    HRESULT hr = ConsoleImpl::CreateObject(&c);
    if (FAILED(hr)) return hr;
    // out is set after Start has succeeded. On failure Close takes down the console and drops its
    // reference, so the caller has nothing to release.
    hr = c->Start(snapin, why);
    if (FAILED(hr)) {
        c->Close();
        return hr;
    }
    *out = c;
    return S_OK;
}

}  // namespace console
