// A small snap-in for the console's own tests: a root with servers (kept in the
// console file), a list of 100,000 records drawn on demand, and a taskpad; a context
// menu that asks a question, property pages (the server's name, its schedule in the
// schedule control, a description view whose links call the page), a toolbar button
// and an About object.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "console/htmlview.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"
#include "platform/ui/ole.h"
#include "schedules/tvgschedules.h"

namespace {

using namespace schedules;

// The console tests name this ID in their own constants, so a change here has to be made there
// too.
constexpr CLSID kSnapin = platform::MakeGuid("74792be7-c97d-42a2-8845-db9a32e9b878");
constexpr CLSID kAbout = platform::MakeGuid("bdc92275-59fa-4986-a2f1-b37626535e79");

// Cookies tell the console's items apart. A server's cookie is 100 plus its index in
// Snapin::servers_, so 100 is the first server and 102 the third; the values below 100 are left
// for fixed nodes.
enum Cookie : MMC_COOKIE { kRoot = 0, kLog = 1, kTasks = 2, kServerBase = 100 };
constexpr int kLogRows = 100000;

// Copies a string into memory from the COM task allocator, the way strings are returned through
// COM interfaces: the receiver frees it with CoTaskMemFree. The size counts one more unit for the
// NUL, at 2 bytes a unit.
LPOLESTR Task(const std::u16string& s) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * 2));
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = 0;
    return p;
}

// The name is registered on first use and the number kept. Data and CookieOf both come here, so
// they agree on the format.
UINT PrivateFormat() {
    static UINT f = RegisterClipboardFormatW(u"{9E1A43B5-3D7C-4C34-9D2B-CONSOLETEST}");
    return f;
}

// One data object per item: the cookie it names, read back through the private format.
class Data : public platform::ComObject<Data, IDataObject> {
public:
    explicit Data(MMC_COOKIE cookie) : cookie_(cookie) {}
    // Writes the cookie into memory that the caller has allocated. The FALSE given to
    // CreateStreamOnGlobalMemory keeps that block alive when the stream is released; with TRUE the
    // caller would be left with a freed handle.
    HRESULT GetDataHere(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m) return E_INVALIDARG;
        if (f->cfFormat != PrivateFormat()) return DV_E_FORMATETC;
        if (m->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
        IStream* s = nullptr;
        HRESULT hr = CreateStreamOnGlobalMemory(m->hGlobal, FALSE, &s);
        if (FAILED(hr)) return hr;
        hr = s->Write(&cookie_, sizeof cookie_, nullptr);
        s->Release();
        return hr;
    }
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    MMC_COOKIE cookie_;
};

// Reads the cookie back out of a data object. Returns false for an object that does not know the
// private format, and *cookie is then left unset, so callers must look at the result first.
// Special data objects are marker values rather than real pointers and must be sorted out before
// any call is made through them.
bool CookieOf(IDataObject* o, MMC_COOKIE* cookie) {
    if (IS_SPECIAL_DATAOBJECT(o)) return false;
    FORMATETC f{CLIPFORMAT(PrivateFormat()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    m.tymed = TYMED_HGLOBAL;
    // GetDataHere fills memory that the caller provides, so the block is made here, with room for
    // one cookie, and freed here whether the call succeeds or not.
    m.hGlobal = GlobalAlloc(GMEM_SHARE, sizeof(MMC_COOKIE));
    HRESULT hr = o->GetDataHere(&f, &m);
    if (SUCCEEDED(hr))
        std::memcpy(cookie, GlobalLock(m.hGlobal), sizeof *cookie), GlobalUnlock(m.hGlobal);
    GlobalFree(m.hGlobal);
    return SUCCEEDED(hr);
}
HRESULT MakeData(MMC_COOKIE cookie, IDataObject** out) {
    if (!out) return E_POINTER;
    Data* d = nullptr;
    HRESULT hr = Data::CreateObject(&d, cookie);
    *out = d;
    return hr;
}

class Snapin;
// A new name on its way from the sheet's thread to the console's. PageProc allocates it and
// Snapin::Notify deletes it. Only if it cannot be sent does PageProc delete it itself.
struct Rename {
    std::size_t index;
    std::u16string name;
};

// The result pane. It keeps no servers of its own but reads them from the Snapin through owner_, a
// plain pointer that holds no reference, so the Snapin must live longer than its views. Which node
// is on show is kept in shown_, set by Notify and used to choose texts and cookies.
class View : public platform::ComObject<View, IComponent, IResultOwnerData, IExtendTaskPad,
                                        IExtendControlbar, IExtendContextMenu> {
public:
    explicit View(Snapin* owner) : owner_(owner) {}
    HRESULT Initialize(IConsole* console) override;
    HRESULT Notify(IDataObject* o, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    // Letting go of the console here breaks the ring of references between console and view, which
    // would otherwise keep both alive.
    HRESULT Destroy(MMC_COOKIE) override {
        console_.reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, IDataObject** o) override {
        // While the log is shown the cookie is a row number. Adding 10000000 keeps rows apart from
        // nodes: row 100 becomes 10000100 and is not mistaken for the first server, whose cookie
        // is 100.
        return MakeData(shown_ == kLog ? 10000000 + cookie : cookie, o);
    }
    HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* view, LONG* options) override {
        *view = nullptr;
        *options = MMC_VIEW_OPTIONS_NONE;
        // With owner data the list stores no rows. It is told their number and asks GetDisplayInfo
        // for the text of those it draws, which is what makes 100,000 rows cheap.
        if (cookie == kLog) *options = MMC_VIEW_OPTIONS_OWNERDATALIST;
        if (cookie == kTasks) {
            // A null module means the running program, so the taskpad's page comes from the host's
            // resources. The task pictures come from the snap-in's own library instead; see
            // Tasks::Path.
            WCHAR path[1024];
            GetModuleFileNameW(nullptr, path, 1024);
            *view = Task(u"res://" + std::u16string(path) + u"/default.htm#tasks");
        }
        return S_OK;
    }
    HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
    HRESULT CompareObjects(IDataObject*, IDataObject*) override { return S_FALSE; }
    // Owner data.
    HRESULT FindItem(RESULTFINDINFO*, int*) override { return E_NOTIMPL; }
    HRESULT CacheHint(int start, int end) override {
        hints_.push_back({start, end});
        return S_OK;
    }
    HRESULT SortItems(int, DWORD, LPARAM) override { return S_OK; }
    // Taskpad.
    HRESULT TaskNotify(IDataObject*, VARIANT* arg, VARIANT*) override {
        int r = 0;
        // The argument carries the command number that Tasks::Next gave the task, 10 or 11. The
        // digits are plain ASCII, so they can be widened one by one.
        std::string s = std::to_string(arg->lVal);
        console_->MessageBox(
            (u"Задача " + std::u16string(s.begin(), s.end()) + u" выполнена.").c_str(),
            u"Тестовая оснастка", MB_OK | MB_ICONINFORMATION, &r);
        return S_OK;
    }
    HRESULT EnumTasks(IDataObject*, LPOLESTR, IEnumTASK** tasks) override;
    HRESULT GetTitle(LPOLESTR, LPOLESTR* title) override {
        *title = Task(u"Задачи сервера");
        return S_OK;
    }
    HRESULT GetDescriptiveText(LPOLESTR, LPOLESTR* text) override {
        *text = Task(u"Выберите задачу.");
        return S_OK;
    }
    HRESULT GetBackground(LPOLESTR, MMC_TASK_DISPLAY_OBJECT*) override { return S_FALSE; }
    HRESULT GetListPadInfo(LPOLESTR, MMC_LISTPAD_INFO*) override { return E_NOTIMPL; }
    // Toolbar.
    HRESULT SetControlbar(IControlbar* bar) override;
    HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    // Result-side menus.
    HRESULT AddMenuItems(IDataObject*, IContextMenuCallback*, LONG*) override { return S_OK; }
    HRESULT Command(LONG, IDataObject*) override { return S_OK; }

private:
    Snapin* owner_;
    platform::ComPtr<IConsole2> console_;
    platform::ComPtr<IControlbar> bar_;
    platform::ComPtr<IToolbar> toolbar_;
    // -1 stands for nothing shown; 0 would not do, since it is the root's cookie.
    MMC_COOKIE shown_ = -1;
    std::vector<std::pair<int, int>> hints_;
    // Holds the text whose address GetDisplayInfo hands out. The pointer is good until the next
    // call replaces the string.
    std::u16string text_;
};

// Owns the servers and their place in the tree. A server is known by its index: its cookie, its
// entry in items_ and its schedule are all found by it. A deleted server therefore leaves an empty
// slot instead of being erased, which would shift the indexes of those after it. servers_ and
// items_ must keep the same length.
class Snapin : public platform::ComObject<Snapin, IComponentData, IExtendContextMenu,
                                          IExtendPropertySheet, IPersistStream> {
public:
    // IComponentData
    HRESULT Initialize(IUnknown* unknown) override {
        HRESULT hr = unknown->QueryInterface(IID_IConsole2, console_.put_void());
        if (FAILED(hr)) return hr;
        hr = unknown->QueryInterface(IID_IConsoleNameSpace2, space_.put_void());
        if (FAILED(hr)) return hr;
        platform::ComPtr<IImageList> images;
        console_->QueryScopeImageList(images.put());
        HBITMAP strip = LoadBitmapW(platform::ThisModule(), MAKEINTRESOURCEW(1));
        // The pictures are numbered from 0 as they stand in the strip, and Insert refers to them
        // by these numbers: 0 for the tasks, 1 for a server, 2 for the log. The given colour is
        // drawn as transparent.
        images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(strip),
                                  reinterpret_cast<LONG_PTR*>(strip), 0, RGB(0, 128, 128));
        DeleteObject(strip);
        return S_OK;
    }
    HRESULT CreateComponent(IComponent** out) override {
        View* v = nullptr;
        HRESULT hr = View::CreateObject(&v, this);
        *out = v;
        return hr;
    }
    HRESULT Notify(IDataObject* o, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        MMC_COOKIE cookie;
        // Handled before the data object is looked at, because what this event brings is in param
        // and not in an item's cookie.
        if (event == MMCN_PROPERTY_CHANGE) {
            // A page's Apply, carried here from the sheet's thread.
            auto* change = reinterpret_cast<Rename*>(param);
            // A sheet can stay open while the console changes, so the index is checked again on
            // arrival.
            if (change && change->index < servers_.size()) {
                servers_[change->index] = change->name;
                dirty_ = true;
                // A handle of 0 means that the server is not in the tree, so there is nothing to
                // redraw. Otherwise the text is set to MMC_CALLBACK again, which has the console
                // ask GetDisplayInfo for the new name.
                if (items_[change->index]) {
                    SCOPEDATAITEM item{};
                    item.mask = SDI_STR;
                    item.displayname = MMC_CALLBACK;
                    item.ID = items_[change->index];
                    space_->SetItem(&item);
                }
            }
            // The Rename came with its ownership, so it is deleted here even when its index was
            // out of range; deleting null does nothing.
            delete change;
            return S_OK;
        }
        if (!CookieOf(o, &cookie)) return S_FALSE;
        // A nonzero arg means expanding, zero means collapsing. param is then the root's handle,
        // which Insert needs as the parent, so it is stored before the first insertion. Servers
        // loaded from a file or added earlier enter the tree here.
        if (event == MMCN_EXPAND && cookie == kRoot && arg) {
            root_ = param;
            Insert(u"Журнал", kLog, 2);
            Insert(u"Задачи", kTasks, 0);
            for (std::size_t i = 0; i < servers_.size(); ++i)
                Insert(u"", MMC_COOKIE(kServerBase + i), 1);
            return S_OK;
        }
        // Empties the slot but keeps it. With two servers, deleting the first leaves the second at
        // cookie 101, so open views and sheets still point at the right one. Save passes over the
        // empty slot.
        if (event == MMCN_DELETE && cookie >= kServerBase) {
            std::size_t i = std::size_t(cookie - kServerBase);
            if (i < servers_.size() && items_[i]) {
                space_->DeleteItem(items_[i], TRUE);
                items_[i] = 0;
                servers_[i].clear();
                dirty_ = true;
            }
            return S_OK;
        }
        return S_FALSE;
    }
    HRESULT Destroy() override {
        space_.reset();
        console_.reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, IDataObject** o) override {
        return MakeData(cookie, o);
    }
    HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
        // The console gets a pointer, not a copy, so the text has to outlive this call; the member
        // keeps it until the next request.
        text_ = Name(item->lParam);
        if (item->mask & SDI_STR) item->displayname = text_.data();
        return S_OK;
    }
    HRESULT CompareObjects(IDataObject*, IDataObject*) override { return S_FALSE; }
    // Menus: the root can add a server after a question.
    HRESULT AddMenuItems(IDataObject* o, IContextMenuCallback* cb, LONG* allowed) override {
        MMC_COOKIE cookie;
        if (!CookieOf(o, &cookie) || cookie != kRoot) return S_OK;
        // The 1 is the command number that comes back in Command, and the one the tests pick from
        // the menu.
        CONTEXTMENUITEM add{const_cast<LPWSTR>(u"Добавить сервер..."),
                            const_cast<LPWSTR>(u""),
                            1,
                            CCM_INSERTIONPOINTID_PRIMARY_TOP,
                            0,
                            0};
        // The console says which parts of the menu may be added to; the item goes in only if the
        // top part is open.
        if (*allowed & CCM_INSERTIONALLOWED_TOP) cb->AddItem(&add);
        return S_OK;
    }
    HRESULT Command(LONG id, IDataObject*) override {
        if (id != 1) return S_OK;
        // The number follows the slots, deleted ones included: with two slots the next name is
        // mail03, even if one of them has been emptied. A name just deleted is therefore not
        // handed out again in the same session.
        std::string n = std::to_string(servers_.size() + 1);
        std::u16string name = u"mail0" + std::u16string(n.begin(), n.end());
        int answer = 0;
        console_->MessageBox((u"Добавить сервер «" + name + u"» в консоль?").c_str(),
                             u"Тестовая оснастка", MB_YESNO | MB_ICONQUESTION, &answer);
        if (answer != IDYES) return S_OK;
        servers_.push_back(name);
        // The slot for the handle must exist before Insert, which writes the new handle into it by
        // index.
        items_.push_back(0);
        dirty_ = true;
        // Before the root has been expanded there is no parent to insert under. The server then
        // waits in servers_ until the expand event inserts it.
        if (root_) Insert(u"", MMC_COOKIE(kServerBase + servers_.size() - 1), 1);
        return S_OK;
    }
    // Property pages of a server.
    HRESULT CreatePropertyPages(IPropertySheetCallback* cb, LONG_PTR handle,
                                IDataObject* o) override;
    HRESULT QueryPagesFor(IDataObject* o) override {
        MMC_COOKIE cookie;
        return CookieOf(o, &cookie) && cookie >= kServerBase ? S_OK : S_FALSE;
    }
    // The state in the console file, laid out as a servers list of version 4.
    HRESULT GetClassID(CLSID* clsid) override {
        *clsid = kSnapin;
        return S_OK;
    }
    // IPersistStream answers with status codes: S_OK means changed since the last save and S_FALSE
    // means unchanged. Both count as success, so the caller has to compare the value.
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(IStream* s) override {
        char marker[8];
        ULONG got = 0;
        s->Read(marker, 8, &got);
        DWORD version = 0, count = 0;
        // A stream that does not begin with the marker and its NUL, 8 bytes together, is taken as
        // holding no servers: loading succeeds with the list as it was. The same goes for a
        // version other than 4.
        if (got != 8 || std::memcmp(marker, "Version", 8) != 0) return S_OK;
        s->Read(&version, 4, &got);
        if (got != 4 || version != 4) return S_OK;
        s->Read(&count, 4, &got);
        for (DWORD i = 0; i < count && i < 1000; ++i) {
            DWORD bytes = 0;
            // The length comes from the file, so it is checked before memory is set aside: at most
            // 2048 bytes and an even number, as UTF-16 needs. The first bad record ends the loop,
            // and the servers read before it are kept.
            if (FAILED(s->Read(&bytes, 4, &got)) || got != 4 || bytes > 2048 || bytes % 2) break;
            std::u16string name(bytes / 2, u'\0');
            if (bytes && (FAILED(s->Read(name.data(), bytes, &got)) || got != bytes)) break;
            // The stored length counts the NUL: 14 bytes give 7 units, and without the last one
            // the name is "mail01". A length of 0 gives an empty name and has nothing to remove.
            if (!name.empty()) name.pop_back();
            BYTE connect = 0;
            DWORD kind = 0;
            // These two values are read to move on to the next record; they are not kept.
            s->Read(&connect, 1, &got);
            s->Read(&kind, 4, &got);
            servers_.push_back(name);
            // A loaded server has no place in the tree until the root is expanded, hence the 0.
            items_.push_back(0);
        }
        return S_OK;
    }
    HRESULT Save(IStream* s, BOOL clearDirty) override {
        DWORD version = 4, count = 0;
        // Counts the servers that the loop below will write. Both must skip the same empty slots,
        // or Load would read past the last record. After a reload the gaps are gone and the
        // servers are numbered afresh from 0.
        for (auto& n : servers_) count += !n.empty();
        s->Write("Version", 8, nullptr);
        s->Write(&version, 4, nullptr);
        s->Write(&count, 4, nullptr);
        for (auto& n : servers_) {
            if (n.empty()) continue;
            // The length is in bytes and includes the NUL. A record for "mail01" is 4 + 14 + 1 + 4
            // = 23 bytes long, so a state with that server alone takes 16 + 23 = 39.
            DWORD bytes = DWORD((n.size() + 1) * 2);
            s->Write(&bytes, 4, nullptr);
            s->Write(n.c_str(), bytes, nullptr);
            BYTE connect = 0;
            DWORD kind = 2;
            s->Write(&connect, 1, nullptr);
            s->Write(&kind, 4, nullptr);
        }
        if (clearDirty) dirty_ = false;
        return S_OK;
    }
    HRESULT GetSizeMax(ULARGE_INTEGER*) override { return S_OK; }

    std::u16string Name(MMC_COOKIE cookie) const {
        if (cookie == kRoot) return u"Тестовая оснастка";
        if (cookie == kLog) return u"Журнал";
        if (cookie == kTasks) return u"Задачи";
        // For a cookie below 100 the subtraction would wrap to a huge index, so the next line
        // tests the cookie before it uses the index. An unknown cookie gives an empty text.
        std::size_t i = std::size_t(cookie - kServerBase);
        return cookie >= kServerBase && i < servers_.size() ? u"Сервер " + servers_[i] : u"";
    }
    std::vector<std::u16string> servers_;
    // The tree handle of the server with the same index; 0 while it is not in the tree, either not
    // yet inserted or deleted.
    std::vector<HSCOPEITEM> items_;
    // The servers' schedules, kept by their sheets' pages (which run on the sheets'
    // threads): what a page applied is what the next sheet shows.
    std::mutex scheduleMu_;
    // Grows when a schedule is first kept, so it may be shorter than servers_. Save does not write
    // it: the schedules last as long as this object.
    std::vector<ScheduleDescrDWM> schedules_;
    static ScheduleDescrDWM FirstSchedule() {
        // Every day at 03:00, an update's schedule.
        ULONGLONG units = 3ull * 3600 * 10000000;
        // The time is a count of 100-nanosecond units since midnight, split into two 32-bit
        // halves. Three hours are 108000000000 units, giving 25 in the high half and 625817600 in
        // the low one.
        return ScheduleDescrDWM{atUpd, stDaily, kMonday, 1,
                                FILETIME{DWORD(units), DWORD(units >> 32)}};
    }
    // Returns a copy made under the lock, so the page can use it after another sheet's thread has
    // changed the original. A server whose schedule was not applied yet gets the default one.
    ScheduleDescrDWM Schedule(std::size_t i) {
        std::lock_guard g(scheduleMu_);
        return i < schedules_.size() ? schedules_[i] : FirstSchedule();
    }
    void KeepSchedule(std::size_t i, const ScheduleDescrDWM& d) {
        std::lock_guard g(scheduleMu_);
        // Keeping the schedule of server 2 in an empty list makes three entries; 0 and 1 are
        // filled with the default, the same value Schedule would have returned for them.
        if (schedules_.size() <= i) schedules_.resize(i + 1, FirstSchedule());
        schedules_[i] = d;
    }
    bool dirty_ = false;

private:
    void Insert(const char16_t* name, MMC_COOKIE cookie, int image) {
        SCOPEDATAITEM s{};
        s.mask = SDI_STR | SDI_PARAM | SDI_IMAGE | SDI_OPENIMAGE | SDI_CHILDREN;
        // An empty name asks the console to fetch the text through GetDisplayInfo when it draws
        // the item. Servers use this so that a rename needs no new string in the tree; the fixed
        // nodes give their literal at once.
        s.displayname = *name ? const_cast<LPOLESTR>(name) : MMC_CALLBACK;
        s.lParam = cookie;
        s.nImage = s.nOpenImage = image;
        s.relativeID = root_;
        // InsertItem writes the new item's handle into s.ID. It is kept for servers alone, since
        // they are the ones later renamed or deleted.
        if (SUCCEEDED(space_->InsertItem(&s)) && cookie >= kServerBase)
            items_[std::size_t(cookie - kServerBase)] = s.ID;
    }
    platform::ComPtr<IConsole2> console_;
    platform::ComPtr<IConsoleNameSpace2> space_;
    HSCOPEITEM root_ = 0;
    std::u16string text_;
};

HRESULT View::Initialize(IConsole* console) {
    return console->QueryInterface(IID_IConsole2, console_.put_void());
}

HRESULT View::Notify(IDataObject* o, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM) {
    MMC_COOKIE cookie;
    if (event == MMCN_PROPERTY_CHANGE) return S_OK;
    if (!CookieOf(o, &cookie)) return S_FALSE;
    platform::ComPtr<IResultData> result;
    console_->QueryInterface(IID_IResultData, result.put_void());
    platform::ComPtr<IHeaderCtrl> header;
    console_->QueryInterface(IID_IHeaderCtrl, header.put_void());
    if (event == MMCN_SHOW) {
        // A zero arg says that the node is being left. Resetting shown_ keeps later requests from
        // being answered as if the log were still on show.
        if (!arg) {
            shown_ = -1;
            return S_OK;
        }
        shown_ = cookie;
        if (cookie == kRoot) {
            header->InsertColumn(0, u"Имя", LVCFMT_LEFT, 220);
            header->InsertColumn(1, u"Состояние", LVCFMT_LEFT, 160);
            for (std::size_t i = 0; i < owner_->servers_.size(); ++i) {
                // Deleted servers are passed over, but the row still carries the index i, so its
                // cookie matches the server's node in the tree.
                if (owner_->servers_[i].empty()) continue;
                RESULTDATAITEM r{};
                r.mask = RDI_STR | RDI_PARAM;
                r.str = MMC_CALLBACK;
                r.lParam = LPARAM(kServerBase + i);
                result->InsertItem(&r);
            }
            std::string n = std::to_string(owner_->servers_.size());
            console_->SetStatusText((std::u16string(n.begin(), n.end()) + u" элемент(ов)").data());
        } else if (cookie == kLog) {
            header->InsertColumn(0, u"Запись", LVCFMT_LEFT, 160);
            header->InsertColumn(1, u"Событие", LVCFMT_LEFT, 260);
            // Gives the list its length and nothing more; the rows themselves come from
            // GetDisplayInfo by number.
            result->SetItemCount(kLogRows, 0);
        }
        return S_OK;
    }
    // The high word of arg tells selecting from deselecting. Verbs are set on selection, and a
    // deselection falls through to S_FALSE.
    if (event == MMCN_SELECT && HIWORD(DWORD(arg))) {
        platform::ComPtr<IConsoleVerb> verbs;
        console_->QueryConsoleVerb(verbs.put());
        if (cookie == kRoot) verbs->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
        // The upper bound shuts out rows of the log, whose cookies start at 10000000: they have
        // neither properties nor deletion.
        if (cookie >= kServerBase && cookie < 10000000) {
            verbs->SetVerbState(MMC_VERB_PROPERTIES, ENABLED, TRUE);
            verbs->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
        }
        return S_OK;
    }
    return S_FALSE;
}

HRESULT View::GetDisplayInfo(RESULTDATAITEM* item) {
    // An owner data row is known by nIndex alone, while rows inserted one by one bring their
    // cookie in lParam. The shown number is one higher than the index: row 54321 reads №54322.
    if (shown_ == kLog) {
        std::string n = std::to_string(item->nIndex + 1);
        text_ = item->nCol == 0 ? u"№" + std::u16string(n.begin(), n.end())
                                : u"Проверка объекта завершена";
    } else {
        text_ = item->nCol == 0 ? owner_->Name(item->lParam) : u"Не подключен";
    }
    if (item->mask & RDI_STR) item->str = text_.data();
    if (item->mask & RDI_IMAGE) item->nImage = shown_ == kLog ? 2 : 1;
    return S_OK;
}

class Tasks : public platform::ComObject<Tasks, IEnumTASK> {
public:
    HRESULT Next(ULONG count, MMC_TASK* out, ULONG* fetched) override {
        if (!out || !fetched) return E_INVALIDARG;
        *fetched = 0;
        static const char16_t* names[] = {u"Проверить сервер", u"Обновить базы"};
        // Hands out as many tasks as were asked for and are left, going on from next_. Asked for
        // one at a time, it gives the first, then the second, then S_FALSE with a count of 0,
        // which ends the caller's loop.
        while (*fetched < count && next_ < 2) {
            MMC_TASK& t = out[*fetched];
            // The structure is the caller's and may hold old data; clearing it leaves the fields
            // not set below at zero.
            std::memset(&t, 0, sizeof t);
            t.sDisplayObject.eDisplayType = MMC_TASK_DISPLAY_TYPE_BITMAP;
            t.sDisplayObject.uBitmap.szMouseOverBitmap = Task(u"res://" + Path() + u"/task.png");
            t.sDisplayObject.uBitmap.szMouseOffBitmap = Task(u"res://" + Path() + u"/task.png");
            t.szText = Task(names[next_]);
            t.szHelpString = Task(u"Запускает задачу на сервере");
            t.eActionType = MMC_ACTION_ID;
            // The tasks get commands 10 and 11, which come back as the argument of
            // View::TaskNotify.
            t.nCommandID = 10 + next_;
            ++next_;
            ++*fetched;
        }
        return *fetched ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumTASK**) override { return E_NOTIMPL; }

private:
    static std::u16string Path() {
        WCHAR p[1024];
        GetModuleFileNameW(platform::ThisModule(), p, 1024);
        return p;
    }
    int next_ = 0;
};

HRESULT View::EnumTasks(IDataObject*, LPOLESTR, IEnumTASK** tasks) {
    Tasks* t = nullptr;
    HRESULT hr = Tasks::CreateObject(&t);
    *tasks = t;
    return hr;
}

HRESULT View::SetControlbar(IControlbar* bar) {
    // The console passes null when it takes its control bar away. Both references are dropped
    // then, so that the toolbar does not outlive the bar it was made by.
    if (!bar) {
        toolbar_.reset();
        bar_.reset();
        return S_OK;
    }
    bar_ = platform::ComPtr<IControlbar>(bar);
    platform::ComPtr<IUnknown> made;
    HRESULT hr = bar->Create(TOOLBAR, this, made.put());
    if (FAILED(hr)) return hr;
    made->QueryInterface(IID_IToolbar, toolbar_.put_void());
    HBITMAP bmp = LoadBitmapW(platform::ThisModule(), MAKEINTRESOURCEW(3));
    toolbar_->AddBitmap(1, bmp, 16, 16, RGB(192, 192, 192));
    DeleteObject(bmp);
    // Command 77 is what ControlbarNotify compares with when the button is pressed; the two
    // numbers must change together.
    MMCBUTTON b{0,
                77,
                TBSTATE_ENABLED,
                TBSTYLE_BUTTON,
                const_cast<LPOLESTR>(u""),
                const_cast<LPOLESTR>(u"Проверить подключение")};
    toolbar_->AddButtons(1, &b);
    return S_OK;
}

HRESULT View::ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
    // The toolbar belongs to the root: it is attached when the root is selected and detached when
    // the selection leaves it. For this event param holds the data object, and for a button click
    // the command number.
    if (event == MMCN_SELECT) {
        MMC_COOKIE cookie;
        if (!CookieOf(reinterpret_cast<IDataObject*>(param), &cookie)) return S_OK;
        if (cookie == kRoot && HIWORD(DWORD(arg)))
            bar_->Attach(TOOLBAR, toolbar_.get());
        else if (cookie == kRoot)
            bar_->Detach(toolbar_.get());
        return S_OK;
    }
    if (event == MMCN_BTN_CLICK && param == 77) {
        int r = 0;
        console_->MessageBox(u"Подключение проверено.", u"Тестовая оснастка",
                             MB_OK | MB_ICONINFORMATION, &r);
    }
    return S_OK;
}

// The property page: the server's name; Apply renames it and tells the console.
struct PageData {
    Snapin* owner;
    std::size_t index;
    // The console's handle for this sheet's notifications; MMCPropertyChangeNotify needs it to
    // find the way back to the snap-in.
    LONG_PTR handle;
};
INT_PTR PageProc(HWND h, UINT msg, WPARAM, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        // On this message l points to the page's description, whose lParam holds what
        // CreatePropertyPages put there. It is stored in the window, because later messages do not
        // bring it.
        auto* p = reinterpret_cast<PageData*>(reinterpret_cast<PROPSHEETPAGEW*>(l)->lParam);
        SetWindowLongPtrW(h, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
        SetDlgItemTextW(h, 5, p->owner->servers_[p->index].c_str());
        return TRUE;
    }
    auto* p = reinterpret_cast<PageData*>(GetWindowLongPtrW(h, DWLP_USER));
    // Dialogs receive some messages before WM_INITDIALOG, when no data has been stored yet.
    if (!p) return FALSE;
    if (msg == WM_COMMAND) {
        // Tells the sheet that the page has changed, so that Apply is enabled and this page will
        // get PSN_APPLY.
        SendMessageW(GetParent(h), PSM_CHANGED, reinterpret_cast<WPARAM>(h), 0);
        return TRUE;
    }
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == PSN_APPLY) {
        WCHAR name[80];
        // Takes at most 79 characters and a NUL; a longer name is cut to fit.
        GetDlgItemTextW(h, 5, name, 80);
        if (!name[0]) {
            MessageBoxW(h, u"Введите имя сервера.", u"Тестовая оснастка", MB_OK | MB_ICONWARNING);
            // A dialog procedure's return value just says that the message was handled. The real
            // answer goes through DWLP_MSGRESULT, and this one keeps the sheet open on the same
            // page so that the name can be corrected.
            SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
            return TRUE;
        }
        // The snap-in's data belong to the console's thread: the change goes there.
        auto* change = new Rename{p->index, name};
        // Once the notification is accepted, the Rename belongs to Snapin::Notify and must not be
        // touched here. If it is refused nobody else will free it.
        if (FAILED(MMCPropertyChangeNotify(p->handle, reinterpret_cast<LPARAM>(change))))
            delete change;
        SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
    }
    return FALSE;
}
// Called by the property sheet code, with PSPCB_RELEASE when the page is done with; that is the
// moment to free its data. The 1 matters on creation, where 0 would keep the page from being made.
UINT PageCallback(HWND, UINT msg, PROPSHEETPAGEW* psp) {
    if (msg == PSPCB_RELEASE) delete reinterpret_cast<PageData*>(psp->lParam);
    return 1;
}

// The schedule page: the schedule control in the page's ActiveX host (10), which made
// and activated it with the page; what Apply reads back is kept and shown (11).
constexpr int kScheduleHost = 10;
constexpr int kScheduleKept = 11;

// Turns the control's own change event into the sheet's changed message. It has just the page's
// handle, so the page takes it off the control before its window goes.
class ChangeSink final : public platform::ComObject<ChangeSink, ITVGScheduleEvents> {
public:
    explicit ChangeSink(HWND page) : page_(page) {}
    HRESULT OnModified() override {
        SendMessageW(GetParent(page_), PSM_CHANGED, reinterpret_cast<WPARAM>(page_), 0);
        return S_OK;
    }

private:
    HWND page_;
};

std::u16string Describe(const ScheduleDescrDWM& d) {
    static const char* const kinds[] = {"ежедневно", "по дням недели", "ежемесячно"};
    // Puts the two halves together again and divides by 10000000 to get seconds. The default
    // schedule gives 10800, which prints as 03:00:00.
    ULONGLONG units = (ULONGLONG(d.ftTime.dwHighDateTime) << 32) | d.ftTime.dwLowDateTime;
    auto seconds = static_cast<unsigned long long>(units / 10000000);
    char text[160];
    std::snprintf(
        text, sizeof text, "Сохранено: %s; дни 0x%02lX; число %lu; время %02llu:%02llu:%02llu",
        d.st >= 0 && d.st <= 2 ? kinds[d.st] : "?", static_cast<unsigned long>(d.wdm),
        static_cast<unsigned long>(d.ulMonthDay), seconds / 3600, seconds / 60 % 60, seconds % 60);
    return platform::ToUtf16(text);
}

struct SchedulePage {
    Snapin* owner;
    std::size_t index;
    // Held from WM_INITDIALOG to WM_DESTROY. It stays null if the host has no such control; the
    // page then still shows the kept schedule and leaves PSN_APPLY unhandled.
    platform::ComPtr<IScheduleDWM> control;
};
INT_PTR SchedulePageProc(HWND h, UINT msg, WPARAM, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        auto* p = reinterpret_cast<SchedulePage*>(reinterpret_cast<PROPSHEETPAGEW*>(l)->lParam);
        SetWindowLongPtrW(h, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
        platform::ComPtr<IUnknown> made;
        if (SUCCEEDED(AxHostGetControl(GetDlgItem(h, kScheduleHost), made.put())))
            made->QueryInterface(IID_IScheduleDWM, p->control.put_void());
        ScheduleDescrDWM d = p->owner->Schedule(p->index);
        SetDlgItemTextW(h, kScheduleKept, Describe(d).c_str());
        if (p->control) {
            platform::ComPtr<ChangeSink> sink;
            if (SUCCEEDED(ChangeSink::CreateObject(sink.put(), h)))
                p->control->setEventSink(sink.get());
            p->control->setScheduleDescrDWM(&d);
        }
        return TRUE;
    }
    auto* p = reinterpret_cast<SchedulePage*>(GetWindowLongPtrW(h, DWLP_USER));
    if (!p) return FALSE;
    if (msg == WM_DESTROY && p->control) {
        // The sink goes first, so that the control cannot report a change to a page that is being
        // destroyed. FALSE lets the default handling of the message go on.
        p->control->setEventSink(nullptr);
        p->control.reset();
        return FALSE;
    }
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(l)->code == PSN_APPLY && p->control) {
        platform::Bstr message;
        // S_FALSE means that what the user typed is not acceptable, and the control supplies the
        // text to show. The page then refuses the Apply just as the name page does.
        if (p->control->validateUserInput(message.put()) == S_FALSE) {
            MessageBoxW(h, message.get() ? message.get() : u"", u"Тестовая оснастка",
                        MB_OK | MB_ICONWARNING);
            SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_INVALID_NOCHANGEPAGE);
            return TRUE;
        }
        ScheduleDescrDWM* read = nullptr;
        if (SUCCEEDED(p->control->getScheduleDescrDWM(&read)) && read) {
            // Runs on the sheet's thread, which is why KeepSchedule takes a lock instead of going
            // through the console like a rename. It stores a copy, so the block that the control
            // allocated can be freed below.
            p->owner->KeepSchedule(p->index, *read);
            SetDlgItemTextW(h, kScheduleKept, Describe(*read).c_str());
            CoTaskMemFree(read);
        }
        SetWindowLongPtrW(h, DWLP_MSGRESULT, PSNRET_NOERROR);
        return TRUE;
    }
    return FALSE;
}

// The description page: a sentence whose blue words are calls of the document's
// external object; each call changes the sentence and is counted (21).
constexpr int kDescriptionPlace = 20;
constexpr int kDescriptionCalls = 21;

// Both the page's data and the listener to its view. The view and its listener live in one object,
// which ReleasePage frees when the page is done with.
struct DescriptionPage final : console::CHtmlViewOwner {
    HWND page = nullptr;
    console::CHtmlView view;
    bool remove = false;
    int calls = 0;
    std::u16string last;

    // Builds the whole document from the current state. The first link reads "вылечить его" at the
    // start and "удалить его" while remove is set; each link calls the method of the external
    // object that its href names.
    std::u16string Html() const {
        return u"<html><head><style>body{font:13px sans-serif;margin:4px}"
               u"a{color:#0645ad}</style></head><body>Если в письме найден вирус, "
               u"<a id=\"action\" href=\"javascript:external.changeAction()\">" +
               std::u16string(remove ? u"удалить его" : u"вылечить его") +
               u"</a> и <a id=\"text\" href=\"javascript:external.changeText()\">"
               u"сообщить получателю</a>.</body></html>";
    }
    void OnExternalCall(console::CHtmlView* v, LPCWSTR method) override {
        ++calls;
        last = method;
        // changeAction flips the sentence, and any other call leaves it alone. Both kinds are
        // counted and lead to a reload. The first changeAction shows "Вызвано: changeAction (1)".
        if (last == u"changeAction") remove = !remove;
        std::string n = std::to_string(calls);
        std::u16string text =
            u"Вызвано: " + last + u" (" + std::u16string(n.begin(), n.end()) + u")";
        SetDlgItemTextW(page, kDescriptionCalls, text.c_str());
        v->LoadHtml(Html().c_str());
    }
};
INT_PTR DescriptionPageProc(HWND h, UINT msg, WPARAM, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        auto* p = reinterpret_cast<DescriptionPage*>(reinterpret_cast<PROPSHEETPAGEW*>(l)->lParam);
        SetWindowLongPtrW(h, DWLP_USER, reinterpret_cast<LONG_PTR>(p));
        // Set before the document is loaded, because OnExternalCall writes its count into this
        // window.
        p->page = h;
        // The view takes the place of its static, as the product's pages do.
        RECT r{7, 7, 213, 52};
        p->view.Create(h, p, r);
        p->view.LoadHtml(p->Html().c_str());
        return TRUE;
    }
    return FALSE;
}

// Frees the data of a page when its sheet is done with it. The type given here must be the one
// that CreatePropertyPages allocated for the page, since the pointer travels as a bare number.
// Data is the template's parameter, not the data object class above.
template <class Data>
UINT ReleasePage(HWND, UINT msg, PROPSHEETPAGEW* psp) {
    if (msg == PSPCB_RELEASE) delete reinterpret_cast<Data*>(psp->lParam);
    return 1;
}

HRESULT Snapin::CreatePropertyPages(IPropertySheetCallback* cb, LONG_PTR handle, IDataObject* o) {
    MMC_COOKIE cookie;
    // Pages exist for servers alone, the same rule as in QueryPagesFor.
    if (!CookieOf(o, &cookie) || cookie < kServerBase) return E_UNEXPECTED;
    std::size_t index = std::size_t(cookie - kServerBase);
    PROPSHEETPAGEW psp{};
    psp.dwSize = sizeof psp;
    // Without this flag pfnCallback is ignored, and the page's data would not be freed.
    psp.dwFlags = PSP_USECALLBACK;
    psp.hInstance = platform::ThisModule();
    psp.pszTemplate = MAKEINTRESOURCEW(200);
    psp.pfnDlgProc = PageProc;
    psp.pfnCallback = PageCallback;
    psp.lParam = reinterpret_cast<LPARAM>(new PageData{this, index, handle});
    HRESULT hr = cb->AddPage(CreatePropertySheetPageW(&psp));
    if (FAILED(hr)) return hr;

    // CreatePropertySheetPageW copies the structure, so one psp serves for the three pages;
    // template, procedure, callback and data are changed together for each. Every page has data of
    // its own, because each is released separately.
    psp.pszTemplate = MAKEINTRESOURCEW(201);
    psp.pfnDlgProc = SchedulePageProc;
    psp.pfnCallback = ReleasePage<SchedulePage>;
    psp.lParam = reinterpret_cast<LPARAM>(new SchedulePage{this, index, {}});
    hr = cb->AddPage(CreatePropertySheetPageW(&psp));
    if (FAILED(hr)) return hr;

    psp.pszTemplate = MAKEINTRESOURCEW(202);
    psp.pfnDlgProc = DescriptionPageProc;
    psp.pfnCallback = ReleasePage<DescriptionPage>;
    // This page gets no pointer to the snap-in: what its links change lasts as long as the sheet.
    psp.lParam = reinterpret_cast<LPARAM>(new DescriptionPage());
    return cb->AddPage(CreatePropertySheetPageW(&psp));
}

class About : public platform::ComObject<About, ISnapinAbout> {
public:
    // The pictures are loaded once, and the getters hand out the same handles each time. They
    // still belong to this object and are destroyed with it.
    About() {
        icon_ = LoadIconW(platform::ThisModule(), MAKEINTRESOURCEW(1));
        small_ = LoadBitmapW(platform::ThisModule(), MAKEINTRESOURCEW(1));
        large_ = LoadBitmapW(platform::ThisModule(), MAKEINTRESOURCEW(2));
    }
    ~About() override {
        DestroyIcon(icon_);
        DeleteObject(small_);
        DeleteObject(large_);
    }
    HRESULT GetSnapinDescription(LPOLESTR* s) override { return Str(1, s); }
    HRESULT GetProvider(LPOLESTR* s) override { return Str(2, s); }
    HRESULT GetSnapinVersion(LPOLESTR* s) override {
        *s = Task(u"1.2.3.4");
        return S_OK;
    }
    HRESULT GetSnapinImage(HICON* icon) override {
        *icon = icon_;
        return icon_ ? S_OK : E_FAIL;
    }
    // The closed and the open folder share one small picture; the large one is separate. The mask
    // is the colour drawn as transparent, the same as for the strip in Snapin::Initialize.
    HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* open, HBITMAP* large,
                                 COLORREF* mask) override {
        *small = *open = small_;
        *large = large_;
        *mask = RGB(0, 128, 128);
        return S_OK;
    }

private:
    static HRESULT Str(UINT id, LPOLESTR* out) {
        const WCHAR* p = nullptr;
        // With a buffer size of 0 LoadStringW copies nothing and sets p to the text inside the
        // resource. That text need not end with a NUL, so the returned length is what bounds it. A
        // missing string gives 0 and so E_FAIL.
        int n = LoadStringW(platform::ThisModule(), id, reinterpret_cast<LPWSTR>(&p), 0);
        if (n <= 0) return E_FAIL;
        *out = Task(std::u16string(p, std::size_t(n)));
        return S_OK;
    }
    HICON icon_;
    HBITMAP small_, large_;
};

// The classes that this library can create, each ID paired with its factory. A class missing here
// cannot be made from outside, whatever its code.
const platform::ClassEntry kClasses[] = {
    {&kSnapin, platform::NewFactory<Snapin>},
    {&kAbout, platform::NewFactory<About>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
