// The report viewer of reportview.h.
#include "reportview.h"

#include <utility>

#include "common.h"
#include "console/errortext.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/ui/controls.h"
#include "platform/ui/ole.h"
#include "reportfiles.h"
#include "templateres.h"

namespace console::templates {

// Hears every completed navigation of the view's browser: the view itself listens to
// its first one only, a followed link is a later one.
class [[gnu::visibility("hidden")]] CReportNavigation final
    : public platform::ComObject<CReportNavigation, platform::ui::NoNamesDispatch<IDispatch>> {
public:
    // The connection point asks its sink for the event interface by this id. DWebBrowserEvents2 is
    // a dispatch-only interface, so the plain IDispatch pointer answers for it and the events
    // arrive through Invoke.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != DIID_DWebBrowserEvents2) return false;
        *ppv = static_cast<IDispatch*>(this);
        return true;
    }
    // Walks from the host window to the control, its connection point container and the browser's
    // event source. The point and the owner are kept only after the last step succeeds, so after a
    // failure m_point is still empty and Unadvise has nothing to undo.
    HRESULT Advise(HWND host, CReportViewDlg * owner) {
        platform::ComPtr<IUnknown> control;
        HRESULT hr = AxHostGetControl(host, control.put());
        if (FAILED(hr)) return hr;
        platform::ComPtr<IConnectionPointContainer> points;
        hr = control->QueryInterface(IID_IConnectionPointContainer, points.put_void());
        if (FAILED(hr)) return hr;
        platform::ComPtr<IConnectionPoint> point;
        hr = points->FindConnectionPoint(DIID_DWebBrowserEvents2, point.put());
        if (FAILED(hr)) return hr;
        hr = point->Advise(static_cast<IDispatch*>(this), &m_cookie);
        if (FAILED(hr)) return hr;
        m_point = std::move(point);
        m_pOwner = owner;
        return S_OK;
    }
    // The owner is cleared first, so an event that still arrives meanwhile is ignored by Invoke.
    // The point and the cookie are taken out of the members before the call, which makes a second
    // Unadvise do nothing.
    void Unadvise() {
        m_pOwner = nullptr;
        if (platform::ComPtr<IConnectionPoint> point = std::move(m_point))
            point->Unadvise(std::exchange(m_cookie, 0));
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS * params, VARIANT*, EXCEPINFO*, UINT*)
        override {
        if (id != DISPID_NAVIGATECOMPLETE2 || !m_pOwner) return S_OK;
        if (!params || params->cArgs != 2 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
        // Dispatch arguments come in reverse order: NavigateComplete2(pDisp, URL) puts the URL at
        // index 0 and the browser object at index 1.
        const VARIANT* url = &params->rgvarg[0];
        // The browser passes the URL as a reference to another VARIANT; one level is unwrapped
        // before the type is tested.
        if (url->vt == (VT_VARIANT | VT_BYREF) && url->pvarVal) url = url->pvarVal;
        if (url->vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        m_pOwner->OnNavigated(platform::BstrView(url->bstrVal));
        return S_OK;
    }

private:
    // Not owned. It is set only between a successful Advise and Unadvise, so the dialog must call
    // Unadvise before it goes away.
    CReportViewDlg* m_pOwner = nullptr;
    platform::ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

namespace {

// The report's frames: the title page on top, the contents at the left, a page right.
constexpr std::size_t kTopFrame = 0, kContentsFrame = 1, kPageFrame = 2;
// A folder lists at most this many pages; a report has about a dozen.
constexpr std::size_t kMaxReportFiles = 256;
// The view in the dialog (dialog units).
constexpr RECT kViewPlace{7, 7, 343, 234};

// Adds a backslash only where one is needed: "C:\Out" and "C:\Out\" both give "C:\Out\index.htm".
// An empty folder gives the bare name.
std::u16string Join(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
    path.append(name);
    return path;
}

// A colon in second place or a leading backslash counts as absolute, so "C:\Out" and
// "\\server\share" are kept as they are, while "Out" is relative.
bool IsRelative(std::u16string_view path) {
    return !(path.size() >= 2 && path[1] == u':') && !(path.size() >= 1 && path[0] == u'\\');
}

// The folder of the program: where the server keeps a relative report folder.
std::u16string ProgramFolder() {
    WCHAR path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(ResourceModule(), path, MAX_PATH);
    // A truncated path returns the full buffer size and a failure returns 0; both end as an empty
    // folder here rather than as a cut path.
    std::u16string p(path, n < MAX_PATH ? n : 0);
    std::size_t slash = p.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : p.substr(0, slash);
}

// The names a folder holds of the pattern's kind: folders, or files that are no folder.
template <class Each>
void ListFolder(const std::u16string& pattern, bool folders, Each each) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::u16string_view name(data.cFileName);
        bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // In a do-while loop, continue goes to the FindNextFileW condition, so a skipped entry
        // still advances the search.
        if (name == u"." || name == u".." || isFolder != folders) continue;
        // The name points into the find data and is valid only during this call; a callback must
        // copy what it keeps. Returning false ends the listing, and the handle is still closed
        // below.
        if (!each(name)) break;
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// A page's text, or nothing when it cannot be read as a document the view takes.
std::u16string ReadPage(const std::u16string& path) {
    // Sharing for reading only makes the open fail while another process has the file open for
    // writing, so a half-written page counts as unreadable.
    platform::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    if (!file) return {};
    LARGE_INTEGER size{};
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        ULONGLONG(size.QuadPart) > kMaxDocumentBytes)
        return {};
    std::string bytes(std::size_t(size.QuadPart), '\0');
    DWORD read = 0;
    // An empty file skips the read and goes straight to the decoder. A read shorter than the size
    // just taken counts as a failure.
    if (!bytes.empty() &&
        (!ReadFile(file.get(), bytes.data(), DWORD(bytes.size()), &read, nullptr) ||
         read != bytes.size()))
        return {};
    std::u16string text;
    if (!DecodeDocumentBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), &text))
        return {};
    return text;
}

}  // namespace

std::u16string NewestReportFolder(std::u16string_view publishDir, std::u16string_view name) {
    if (publishDir.empty() || name.empty()) return {};
    std::u16string base(publishDir);
    if (IsRelative(base)) base = Join(ProgramFolder(), base);
    std::u16string newest, newestTime;
    ListFolder(Join(base, u"*"), true, [&](std::u16string_view folder) {
        // Times are compared as text, and an equal time keeps the folder found first. The best
        // time moves only together with an accepted folder: with times 2, 3 and 1, where 3 has no
        // index.htm, the folder of 2 is returned.
        std::optional<std::u16string> time = ReportFolderTime(folder, name);
        if (time && *time > newestTime) {
            std::u16string path = Join(base, folder);
            // A run that failed removes its pages; a folder without a frame set is none.
            if (GetFileAttributesW(Join(path, u"index.htm").c_str()) != INVALID_FILE_ATTRIBUTES) {
                newestTime = *time;
                newest = std::move(path);
            }
        }
        return true;
    });
    return newest;
}

// Lists the folder once. m_files then decides which names may be shown, both for the frames here
// and for links followed later in OnNavigated.
CReportViewDlg::CReportViewDlg(std::u16string folder) : m_strFolder(std::move(folder)) {
    ListFolder(Join(m_strFolder, u"*.htm"), false, [&](std::u16string_view file) {
        if (ReportPageName(file)) m_files.emplace(file);
        // Tested after the insertion, so the listing stops once 256 names are held.
        return m_files.size() < kMaxReportFiles;
    });
    std::vector<std::u16string> frames;
    if (m_files.count(u"index.htm"))
        frames = FrameSources(ReadPage(Join(m_strFolder, u"index.htm")));
    // A frame that is absent, or names a file not in the listing, becomes an empty name; Page
    // turns that into empty text and its cell stays blank.
    auto frame = [&](std::size_t i) {
        return i < frames.size() && m_files.count(frames[i]) ? frames[i] : std::u16string();
    };
    m_strTop = frame(kTopFrame);
    m_strContents = frame(kContentsFrame);
    m_strPage = frame(kPageFrame);
}

CReportViewDlg::~CReportViewDlg() {
    Close();
}

// Runs from both DialogProc and the destructor; the exchange makes the second call do nothing. The
// sink is detached before its reference is released, because others may still hold it and it
// points back to this dialog.
void CReportViewDlg::Close() {
    if (CReportNavigation* sink = std::exchange(m_pSink, nullptr)) {
        sink->Unadvise();
        sink->Release();
    }
}

std::u16string CReportViewDlg::Page(const std::u16string& name) const {
    if (name.empty()) return {};
    return ReadPage(Join(m_strFolder, name));
}

// Reads the three pages from disk again on each call and sets them into one table in place of the
// frames.
std::u16string CReportViewDlg::Document() const {
    std::u16string top = Page(m_strTop), contents = Page(m_strContents), page = Page(m_strPage);
    auto compose = [&](const std::u16string& shown) {
        return u"<table style=\"width:100%;border-collapse:collapse;border:0\">"
               u"<tr><td colspan=\"2\" style=\"padding:0\">" +
               top + u"</td></tr><tr><td style=\"vertical-align:top;width:250px;padding:0\">" +
               contents + u"</td><td style=\"vertical-align:top;padding:0\">" + shown +
               u"</td></tr></table>";
    };
    std::u16string document = compose(page);
    // The view takes a document of a bounded size (two bytes a character and a mark).
    if (document.size() >= kMaxDocumentBytes / 2 - 1) {
        std::u16string notice = u"<p>" + LoadConsoleString(IDS_REPORT_PAGE_TOO_LARGE) + u"</p>";
        // The notice takes only the page's place, so the contents stay usable for choosing another
        // page. If the title and contents alone are too large, the notice is shown by itself.
        document = compose(notice);
        if (document.size() >= kMaxDocumentBytes / 2 - 1) document = notice;
    }
    return document;
}

void CReportViewDlg::OnNavigated(std::u16string_view address) {
    // The browser empties its document on every navigation: the view is written again,
    // with the page the link named when it is one of the report's.
    if (std::optional<std::u16string> name = ReportPageName(address))
        if (m_files.count(*name)) m_strPage = *name;
    // Before the view is ready only the chosen page is remembered; nothing is written.
    if (m_view.IsReady()) m_view.LoadHtml(Document().c_str());
}

// Blocks until the dialog ends, so the pointer handed over stays valid throughout. Returns IDOK or
// IDCANCEL, or -1 when the dialog cannot be created.
INT_PTR CReportViewDlg::DoModal(HWND parent) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_REPORT_VIEW), parent, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

void CReportViewDlg::OnInitDialog(HWND dialog) {
    std::size_t slash = m_strFolder.find_last_of(u'\\');
    std::u16string title =
        slash == std::u16string::npos ? m_strFolder : m_strFolder.substr(slash + 1);
    SetWindowTextW(dialog, title.c_str());
    SetDlgItemTextW(dialog, IDC_REPORT_VIEW_TITLE, m_strFolder.c_str());
    // The order matters: the sink needs the view's host window, and it is attached before the
    // first document is loaded. Without a sink the report still opens, but followed links are not
    // reported to OnNavigated.
    m_view.Create(dialog, this, kViewPlace);
    CReportNavigation* sink = nullptr;
    if (SUCCEEDED(CReportNavigation::CreateObject(&sink))) {
        if (SUCCEEDED(sink->Advise(m_view.HostWindow(), this)))
            m_pSink = sink;
        else
            sink->Release();
    }
    m_view.LoadHtml(Document().c_str());
}

INT_PTR CReportViewDlg::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        // Stored before OnInitDialog, so messages sent while the controls are being created
        // already find the object. Earlier ones, such as WM_SETFONT, find null and get the default
        // handling.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        if (auto* self = reinterpret_cast<CReportViewDlg*>(lParam)) self->OnInitDialog(dialog);
        return TRUE;
    }
    auto* self = reinterpret_cast<CReportViewDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    if (!self) return FALSE;
    // Esc and the title bar's close button also arrive as IDCANCEL.
    if (msg == WM_COMMAND && (LOWORD(DWORD(wParam)) == IDCANCEL || LOWORD(DWORD(wParam)) == IDOK)) {
        // The sink is detached while the browser control still exists; the window is destroyed
        // only after EndDialog.
        self->Close();
        EndDialog(dialog, LOWORD(DWORD(wParam)));
        return TRUE;
    }
    return FALSE;
}

}  // namespace console::templates
