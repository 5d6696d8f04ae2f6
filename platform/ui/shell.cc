// The shell's dialogs: a picker window whose answer a person types or chooses in the
// front end (a folder, a file name, a directory object).
#include "platform/ui/shell.h"

#include <cstring>

#include "internal.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/text.h"

using namespace platform::ui::detail;
using namespace platform::ui;

namespace {

// Runs a picker over the owner; answers the choice, empty when cancelled.
std::u16string RunPicker(HWND owner, const std::u16string& title, const std::u16string& proposed,
                         std::vector<std::u16string> choices) {
    // The window gets no size here; what makes it a picker is the Window record filled in below.
    // If it can't be made, the caller gets the same empty string as for a cancel, so callers can't
    // tell the two apart.
    HWND w = CreateWindowExW(0, WC_DIALOGW, title.c_str(), WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0,
                             0, 0, owner, nullptr, nullptr, nullptr);
    if (!w) return {};
    {
        // The record is filled under the state lock, and the block ends before RunModal so that
        // the lock isn't held while a person makes up their mind.
        std::lock_guard g(S().mu);
        Window* p = Find(w);
        p->topKind = WindowKind::Picker;
        p->choices = std::move(choices);
        p->choice = proposed;
    }
    std::u16string result;
    RunModal(w, owner, &result);
    return result;
}

// Copies the text and its terminator into task memory that passes to the caller: "abc" takes (3 +
// 1) * sizeof(WCHAR) bytes. Null means the allocation failed.
LPWSTR TaskCopy(const std::u16string& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    std::copy(s.begin(), s.end(), p);
    p[s.size()] = 0;
    return p;
}

}  // namespace

// The caller owns the result and frees it with CoTaskMemFree or the IMalloc from SHGetMalloc,
// which lead to the same allocator. Code that walks real item IDs can't read it. Null covers a
// cancel as well as a lack of memory.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
    if (!info) return nullptr;
    std::u16string chosen =
        RunPicker(info->hwndOwner, info->lpszTitle ? info->lpszTitle : u"Обзор папок", u"", {});
    if (chosen.empty()) return nullptr;
    if (info->pszDisplayName) {
        // The display name is the part after the last separator of either kind: "C:\Mail\Store"
        // gives "Store", and a choice without a separator is used whole.
        std::u16string name = chosen.substr(chosen.find_last_of(u"\\/") == std::u16string::npos
                                                ? 0
                                                : chosen.find_last_of(u"\\/") + 1);
        // The caller's buffer is taken to hold MAX_PATH characters, so a longer name is cut to
        // leave room for the terminator.
        std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
        std::copy_n(name.data(), n, info->pszDisplayName);
        info->pszDisplayName[n] = 0;
    }
    // The item list is the path itself, in task memory.
    return reinterpret_cast<PIDLIST_ABSOLUTE>(TaskCopy(chosen));
}
// Reads the item as the terminated text that TaskCopy wrote, so it accepts lists made by this
// shell and no others.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path) {
    if (!item || !path) return FALSE;
    auto* p = reinterpret_cast<const WCHAR*>(item);
    std::u16string_view s(p);
    // The limit counts the terminator: with MAX_PATH at 260, the longest path that fits has 259
    // characters. On refusal the caller's buffer is still set to an empty string.
    if (s.empty() || s.size() >= MAX_PATH) {
        path[0] = 0;
        return FALSE;
    }
    std::copy(s.begin(), s.end(), path);
    path[s.size()] = 0;
    return TRUE;
}
HRESULT SHGetSpecialFolderLocation(HWND, int, PIDLIST_ABSOLUTE* out) {
    if (!out) return E_INVALIDARG;
    *out = reinterpret_cast<PIDLIST_ABSOLUTE>(TaskCopy(u""));
    return *out ? S_OK : E_OUTOFMEMORY;
}

namespace {
// Forwards to the COM task allocator, so a block from TaskCopy may be freed through this object or
// by CoTaskMemFree alike.
class TaskMalloc : public platform::ComObject<TaskMalloc, IMalloc> {
public:
    static constexpr bool kCountsInModule = false;
    void* Alloc(SIZE_T cb) override { return CoTaskMemAlloc(cb); }
    void* Realloc(void* p, SIZE_T cb) override { return CoTaskMemRealloc(p, cb); }
    void Free(void* p) override { CoTaskMemFree(p); }
    // The size isn't tracked, so this answer is the same whatever the pointer; DidAlloc's -1
    // likewise means that it can't tell.
    SIZE_T GetSize(void*) override { return SIZE_T(-1); }
    int DidAlloc(void*) override { return -1; }
    void HeapMinimize() override {}
};
}  // namespace

HRESULT SHGetMalloc(IMalloc** out) {
    if (!out) return E_INVALIDARG;
    TaskMalloc* m = nullptr;
    HRESULT hr = TaskMalloc::CreateObject(&m);
    *out = m;
    return hr;
}

namespace {
// Shared by the open and save dialogs, which differ in the default title. lpstrFile is both input
// and output: its text on entry is the proposal, so it must be terminated before the call.
BOOL FileDialog(OPENFILENAMEW* info, const char16_t* title) {
    if (!info || !info->lpstrFile || info->nMaxFile == 0) return FALSE;
    std::u16string proposed(info->lpstrFile);
    std::u16string chosen =
        RunPicker(info->hwndOwner, info->lpstrTitle ? info->lpstrTitle : title, proposed, {});
    if (chosen.empty()) return FALSE;
    // The search for a dot starts after the last separator, so a dot in a folder name doesn't
    // count: "C:\a.b\file" still gets the extension. Without a separator, npos + 1 wraps to 0 and
    // the whole name is searched.
    if (info->lpstrDefExt &&
        chosen.find(u'.', chosen.find_last_of(u"\\/") + 1) == std::u16string::npos)
        chosen += u"." + std::u16string(info->lpstrDefExt);
    // Checked after the extension is added and before anything is written, so a refusal leaves the
    // caller's buffer as it was.
    if (chosen.size() + 1 > info->nMaxFile) return FALSE;
    std::copy(chosen.begin(), chosen.end(), info->lpstrFile);
    info->lpstrFile[chosen.size()] = 0;
    std::size_t slash = chosen.find_last_of(u"\\/");
    info->nFileOffset = WORD(slash == std::u16string::npos ? 0 : slash + 1);
    std::size_t dot = chosen.find_last_of(u'.');
    // Both offsets count characters from the start. "C:\docs\report.txt" gives file offset 8 and
    // extension offset 15; a dot that lies before the file name gives 0.
    info->nFileExtension =
        WORD(dot == std::u16string::npos || dot < info->nFileOffset ? 0 : dot + 1);
    return TRUE;
}
}  // namespace

BOOL GetSaveFileNameW(OPENFILENAMEW* info) {
    return FileDialog(info, u"Сохранить как");
}
BOOL GetOpenFileNameW(OPENFILENAMEW* info) {
    return FileDialog(info, u"Открыть");
}

// --- The directory object picker ----------------------------------------------------

namespace {

// The selection as one global block: the list, then the texts it points into.
class SelectionData : public platform::ComObject<SelectionData, IDataObject> {
public:
    static constexpr bool kCountsInModule = false;
    SelectionData(std::u16string name, std::u16string path, std::u16string cls)
        : name_(std::move(name)), path_(std::move(path)), cls_(std::move(cls)) {}
    HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (!f || !m) return E_INVALIDARG;
        if (f->cfFormat != RegisterClipboardFormatW(CFSTR_DSOP_DS_SELECTION_LIST))
            return DV_E_FORMATETC;
        if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        std::size_t head = sizeof(DS_SELECTION_LIST);
        std::size_t texts = (name_.size() + path_.size() + cls_.size() + 3) * sizeof(WCHAR);
        // Fixed memory matters here: the list stores raw pointers into its own block, and they
        // must stay good after GlobalUnlock and in the receiver's hands.
        HGLOBAL h = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, head + texts);
        if (!h) return E_OUTOFMEMORY;
        auto* base = static_cast<BYTE*>(GlobalLock(h));
        auto* list = reinterpret_cast<DS_SELECTION_LIST*>(base);
        auto* t = reinterpret_cast<WCHAR*>(base + head);
        // Appends one text at the cursor t, moves t past its terminator and returns where the text
        // starts. The three calls together use exactly the space counted above.
        auto put = [&](const std::u16string& s) {
            WCHAR* at = t;
            std::copy(s.begin(), s.end(), t);
            t[s.size()] = 0;
            t += s.size() + 1;
            return at;
        };
        list->cItems = 1;
        list->cFetchedAttributes = 0;
        list->aDsSelection[0].pwzName = put(name_);
        list->aDsSelection[0].pwzADsPath = put(path_);
        list->aDsSelection[0].pwzClass = put(cls_);
        GlobalUnlock(h);
        m->tymed = TYMED_HGLOBAL;
        m->hGlobal = h;
        // With no release object, ReleaseStgMedium frees the block itself, so each GetData call
        // hands out a fresh block that the receiver owns.
        m->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    std::u16string name_, path_, cls_;
};

class ObjectPicker : public platform::ComObject<ObjectPicker, IDsObjectPicker> {
public:
    HRESULT Initialize(DSOP_INIT_INFO* info) override {
        if (!info || info->cDsScopeInfos == 0 || !info->aDsScopeInfos) return E_INVALIDARG;
        ULONG filter = info->aDsScopeInfos[0].FilterFlags.Uplevel.flBothModes |
                       info->aDsScopeInfos[0].FilterFlags.flDownlevel;
        // The first scope alone decides. A filter that admits users as well as computers counts as
        // a user picker, which sets both the title and the class reported later.
        computers_ = (filter & DSOP_FILTER_COMPUTERS) != 0 && !(filter & DSOP_FILTER_USERS);
        initialised_ = true;
        return S_OK;
    }
    HRESULT InvokeDialog(HWND parent, IDataObject** selection) override {
        if (!selection) return E_INVALIDARG;
        *selection = nullptr;
        if (!initialised_) return E_UNEXPECTED;
        std::u16string chosen = RunPicker(
            parent, computers_ ? u"Выбор: \"Компьютер\"" : u"Выбор: \"Пользователь\"", u"", {});
        // S_FALSE passes SUCCEEDED, so a caller has to compare with S_OK or look at the pointer,
        // which was set to null above.
        if (chosen.empty()) return S_FALSE;
        // "DOMAIN\name" or a bare name; the WinNT provider's path names both.
        std::u16string path = chosen;
        for (auto& c : path)
            if (c == u'\\') c = u'/';
        std::size_t slash = chosen.find(u'\\');
        std::u16string name = slash == std::u16string::npos ? chosen : chosen.substr(slash + 1);
        SelectionData* d = nullptr;
        HRESULT hr = SelectionData::CreateObject(&d, name, u"WinNT://" + path,
                                                 computers_ ? u"computer" : u"user");
        if (FAILED(hr)) return hr;
        *selection = d;
        return S_OK;
    }

private:
    bool initialised_ = false;
    bool computers_ = false;
};

class PickerFactory : public platform::ComObject<PickerFactory, IClassFactory> {
public:
    static constexpr bool kCountsInModule = false;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        return ObjectPicker::Create(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace platform::ui {
// Until this has run, CoCreateInstance can't find the directory object picker here.
// REGCLS_MULTIPLEUSE lets the one factory serve repeated requests.
void RegisterShellClasses() {
    PickerFactory* f = nullptr;
    PickerFactory::CreateObject(&f);
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_DsObjectPicker, static_cast<IClassFactory*>(f),
                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The registration holds its own reference to the factory, so the one from CreateObject is
    // given back.
    f->Release();
}
}  // namespace platform::ui
