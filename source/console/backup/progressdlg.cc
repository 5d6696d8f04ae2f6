// The progress dialogs and their helper objects of progressdlg.h.
#include "progressdlg.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "backupres.h"
#include "console/errortext.h"
#include "platform/files.h"
#include "platform/handle.h"
#include "platform/ui/controls.h"

namespace console::backup {

namespace {

// The worker's requests to the dialog's thread: run the function in lParam.
constexpr UINT kRunOnDialogThread = WM_APP + 0x41;
// The worker is done: end the dialog with wParam.
constexpr UINT kFinish = WM_APP + 0x42;

// Cuts after the last separator of either kind: "C:\Mail\a.txt" gives "a.txt", "a.txt" comes back
// whole, and a path ending in a separator gives an empty name.
std::u16string BaseNameOf(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// --- CResultDataStub ------------------------------------------------------------------

HRESULT CResultDataStub::SetResultData(IResultData* resultData) {
    if (!resultData) return E_INVALIDARG;
    m_resultData = platform::ComPtr<IResultData>(resultData);
    return S_OK;
}

// Asks for the first row after nCurrItem that carries the selected state. On failure *pnNextItem
// is left as it was, so callers preset it.
HRESULT CResultDataStub::getNextSelectedItem(LONG nCurrItem, LONG* pnNextItem) {
    if (!m_resultData) return E_UNEXPECTED;
    if (!pnNextItem) return E_INVALIDARG;
    RESULTDATAITEM item{};
    item.mask = RDI_STATE | RDI_INDEX;
    item.nIndex = int(nCurrItem);
    item.nState = LVIS_SELECTED;
    HRESULT hr = m_resultData->GetNextItem(&item);
    if (SUCCEEDED(hr)) *pnNextItem = item.nIndex;
    return hr;
}

// --- CBlockDeleteProgress -------------------------------------------------------------

HRESULT CBlockDeleteProgress::SetDialog(CProgressDlg* dialog) {
    if (!dialog) return E_INVALIDARG;
    // A plain pointer with no reference behind it: the dialog has to outlive every report made
    // through this object.
    m_pDialog = dialog;
    return S_OK;
}

// A null text is shown as an empty line. The answer is S_OK even after a cancel, because the
// storage learns of that through CancelBlockDelete and not from here.
HRESULT CBlockDeleteProgress::OnProgress(LONG position, LPCWSTR text) {
    if (!m_pDialog) return E_UNEXPECTED;
    m_pDialog->Report(position, text ? std::u16string(text) : std::u16string());
    return S_OK;
}

// --- CProgressDlg ---------------------------------------------------------------------

CProgressDlg::~CProgressDlg() {
    // The derived part is already destroyed when this runs, so Run must have ended earlier; the
    // join in DoModal sees to that.
    if (m_worker.joinable()) m_worker.join();
}

INT_PTR CProgressDlg::DoModal(HWND owner) {
    INT_PTR r = DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_PROGRESS), owner,
                                &CProgressDlg::DialogProc, reinterpret_cast<LPARAM>(this));
    // The E_FAIL the object starts with is replaced only when no worker was ever started; a result
    // set by Run, or by a failed thread start, is kept.
    if (r == -1 && m_hrResult == E_FAIL && !m_worker.joinable())
        m_hrResult = HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    // The worker posts its finish message before it has left WorkerMain, so the dialog can close
    // first. Joining here makes m_hrResult final before the caller reads it.
    if (m_worker.joinable()) m_worker.join();
    return r;
}

void CProgressDlg::WorkerMain() {
    // COM is set up per thread. Run's own COM pointers are released when it returns, which has to
    // happen before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Run();
    CoUninitialize();
}

void CProgressDlg::Finish() {
    // Posted, not sent: the worker goes on to its end without waiting for the dialog. Run must
    // have stored m_hrResult by now and may not touch the window afterwards.
    PostMessageW(m_hWnd, kFinish, m_bCancel.load() ? IDCANCEL : IDOK, 0);
}

void CProgressDlg::SetLine(int id, const std::u16string& text) {
    SetDlgItemTextW(m_hWnd, id, text.c_str());
}

void CProgressDlg::SetRange() {
    // Positions are percentages from here on, for Report as well as for the restore loop.
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS_BAR, PBM_SETRANGE32, 0, 100);
}

void CProgressDlg::PlayAnimation(UINT aviId) {
    HWND animation = GetDlgItem(m_hWnd, IDC_PROGRESS_ANIMATION);
    if (!animation) return;
    SendMessageW(animation, ACM_OPENW, reinterpret_cast<WPARAM>(ResourceModule()),
                 reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(aviId)));
    // Repeats without end, from frame 0 to the last one; 0xFFFF in the high word stands for the
    // end of the clip.
    SendMessageW(animation, ACM_PLAY, WPARAM(-1), MAKELONG(0, 0xFFFF));
}

void CProgressDlg::Report(LONG position, const std::u16string& text) {
    if (!m_hWnd) return;
    // A storage reports every record: the name is shown a few times a second, not a
    // thousand, so that the dialog (and its Cancel button) stays usable.
    const auto now = std::chrono::steady_clock::now();
    // A report is dropped only if the position is unchanged and under 100 ms have passed. With
    // position 5 shown, another 5 after 40 ms is skipped, while a 6 is shown at once. The initial
    // -1 lets a first report of 0 through.
    if (position == m_lastPosition && now - m_lastReport < std::chrono::milliseconds(100)) return;
    m_lastPosition = position;
    m_lastReport = now;
    // Sent, as the window belongs to the dialog's thread: the platform carries the
    // call there and waits.
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS_BAR, PBM_SETPOS, WPARAM(position), 0);
    SetDlgItemTextW(m_hWnd, IDC_PROGRESS_LINE1, text.c_str());
}

// SendMessageW returns only after the function has run, so `work` and the locals it captures by
// reference stay alive on the worker's stack. A posted message would leave them dangling.
void CProgressDlg::CallOnDialogThread(const std::function<void()>& work) {
    SendMessageW(m_hWnd, kRunOnDialogThread, 0,
                 reinterpret_cast<LPARAM>(const_cast<std::function<void()>*>(&work)));
}

INT_PTR CProgressDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer; messages that arrive before it are why the
    // cases below test self.
    auto* self = reinterpret_cast<CProgressDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    switch (msg) {
        case WM_INITDIALOG: {
            self = reinterpret_cast<CProgressDlg*>(lParam);
            SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
            self->m_hWnd = hwnd;
            // Texts and animation are set before the worker starts, so nothing the worker writes
            // to the lines can be overwritten by OnInit.
            self->OnInit();
            try {
                self->m_worker = std::jthread([self] { self->WorkerMain(); });
            } catch (const std::system_error& e) {
                // Without its worker nothing would end the dialog.
                self->m_hrResult = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
                EndDialog(hwnd, IDCANCEL);
            }
            return TRUE;
        }
        case WM_COMMAND:
            if (self && LOWORD(wParam) == IDCANCEL) {
                // The worker ends the dialog; a second request asks nothing more.
                if (!self->m_bCancel.exchange(true)) self->OnCancel();
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // Shares the flag with the Cancel button: exchange gives back the old value, so
            // OnCancel runs once whichever of the two comes first. The window stays open until the
            // worker's finish message.
            if (self && !self->m_bCancel.exchange(true)) self->OnCancel();
            return TRUE;
        case kRunOnDialogThread:
            (*reinterpret_cast<std::function<void()>*>(lParam))();
            return TRUE;
        case kFinish:
            // wParam is the IDOK or IDCANCEL chosen in Finish and becomes the return value of
            // DoModal.
            EndDialog(hwnd, INT_PTR(wParam));
            return TRUE;
        case WM_DESTROY:
            // From here on Report does nothing, as it tests the handle first.
            if (self) self->m_hWnd = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

// --- blocks ---------------------------------------------------------------------------

std::vector<RecordBlock> CollectBlocks(const std::function<LONG(LONG)>& next,
                                       const std::function<bool()>& cancelled) {
    std::vector<RecordBlock> blocks;
    // Selected rows 2, 3, 4 and 7 give {2,4} and {7,7}: after 4 the walk answers 7, not 5, so the
    // first block closes and a new one opens at 7. After 7 the answer is -1, which closes the last
    // block and ends the loop.
    LONG current = next(-1);
    if (current < 0) return blocks;
    RecordBlock block{current, current};
    while (current >= 0) {
        if (cancelled()) {
            // The current row is known to be selected, so it still belongs to the open block: a
            // cancel at row 3 of 2, 3, 4 gives {2,3}.
            block.last = current;
            blocks.push_back(block);
            break;
        }
        const LONG following = next(current);
        // A walk that does not move forward would never end.
        if (following >= 0 && following <= current) throw ComError(E_UNEXPECTED);
        if (following != current + 1) {
            block.last = current;
            blocks.push_back(block);
            block = RecordBlock{following, following};
        }
        current = following;
    }
    std::sort(blocks.begin(), blocks.end(),
              [](const RecordBlock& a, const RecordBlock& b) { return a.first < b.first; });
    return blocks;
}

// --- CDeleteProgressDlg ---------------------------------------------------------------

CDeleteProgressDlg::CDeleteProgressDlg(IVaultRecordset* records, IResultData* resultData)
    : m_records(records) {
    // m_stub takes its own reference, and the creation reference is released below. If any step
    // fails m_stub stays null, which Run answers with E_UNEXPECTED.
    CResultDataStub* stub = nullptr;
    if (SUCCEEDED(CResultDataStub::CreateObject(&stub))) {
        if (SUCCEEDED(stub->SetResultData(resultData)))
            m_stub = platform::ComPtr<ITVGResultDataStub>(stub);
        stub->Release();
    }
}

CDeleteProgressDlg::~CDeleteProgressDlg() = default;

void CDeleteProgressDlg::OnInit() {
    SetWindowTextW(m_hWnd, LoadConsoleString(IDS_DELETE_TITLE).c_str());
    PlayAnimation(IDR_DELETE_ANIMATION);
    SetLine(IDC_PROGRESS_LINE2, LoadConsoleString(IDS_DELETE_PREPARING));
    SetLine(IDC_PROGRESS_LINE1, u"");
}

// Runs on the dialog's thread while the worker may be inside DeleteBlocks, so the request goes
// straight to the record set. If that fails the user gets a warning and the dialog keeps waiting
// for the worker.
void CDeleteProgressDlg::OnCancel() {
    if (!m_records) return;
    HRESULT hr = m_records->CancelBlockDelete();
    if (FAILED(hr)) {
        ShowWarning(m_hWnd, ComposeErrorText(IDS_OPERATION_LEAD, ComError(hr)), MB_OK);
    }
}

void CDeleteProgressDlg::Run() {
    if (!m_records || !m_stub) {
        m_hrResult = E_UNEXPECTED;
        // Every way out of Run has to pass through Finish, or the modal dialog would stay open.
        Finish();
        return;
    }
    m_hrResult = E_FAIL;
    try {
        auto next = [this](LONG current) {
            LONG following = -1;
            HRESULT hr = E_UNEXPECTED;
            // IResultData is the console's: the walk runs on the dialog's thread.
            CallOnDialogThread([&] { hr = m_stub->getNextSelectedItem(current, &following); });
            // Thrown here on the worker and not inside the function above, where the exception
            // would have to cross the window procedure.
            ThrowIfFailed(hr);
            // Any success code other than S_OK also counts as the end of the selection.
            return hr == S_OK ? following : -1;
        };
        std::vector<RecordBlock> blocks = CollectBlocks(next, [this] { return m_bCancel.load(); });
        CallOnDialogThread([this] {
            SetLine(IDC_PROGRESS_LINE2, LoadConsoleString(IDS_DELETE_FROM_VAULT));
            SetRange();
        });
        CBlockDeleteProgress* progress = nullptr;
        ThrowIfFailed(CBlockDeleteProgress::CreateObject(&progress));
        // Attach takes over the creation reference without adding one, so the object is released
        // on the exception paths too.
        auto held = platform::ComPtr<CBlockDeleteProgress>::Attach(progress);
        ThrowIfFailed(progress->SetDialog(this));
        // A cancel that came while the rows were collected has reached the storage
        // already; what was collected is still handed over, and the storage stops
        // at once.
        HRESULT hr = m_records->DeleteBlocks(blocks.empty() ? nullptr : blocks.data(),
                                             LONG(blocks.size()), progress);
        ThrowIfFailed(hr);
        // S_FALSE from the storage counts as a cancel, just like the dialog's own flag.
        m_hrResult = m_bCancel.load() || hr == S_FALSE ? S_FALSE : S_OK;
    } catch (const ComError& e) {
        m_hrResult = e.Error();
    } catch (const std::bad_alloc&) {
        m_hrResult = E_OUTOFMEMORY;
    }
    Finish();
}

// --- CRestoreObjectDlg ----------------------------------------------------------------

CRestoreObjectDlg::CRestoreObjectDlg(IStream* stream, std::u16string path)
    : m_stream(stream), m_path(std::move(path)) {}

// Gives the last folder only: "C:\Mail\Old\a.txt" becomes "Old" and "C:\a.txt" becomes "C:". For
// "\a.txt" the folder part is empty, so the result is "Unknown".
std::u16string CRestoreObjectDlg::FolderName(const std::u16string& path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return u"Unknown";
    std::u16string folder = path.substr(0, cut);
    const std::size_t up = folder.find_last_of(u"\\/");
    if (up != std::u16string::npos) folder = folder.substr(up + 1);
    return folder.empty() ? u"Unknown" : folder;
}

std::u16string CRestoreObjectDlg::FileName(const std::u16string& path) {
    return BaseNameOf(path);
}

void CRestoreObjectDlg::OnInit() {
    SetWindowTextW(m_hWnd, LoadConsoleString(IDS_RESTORE_TITLE).c_str());
    PlayAnimation(IDR_RESTORE_ANIMATION);
    std::u16string line = LoadConsoleString(IDS_RESTORE_TO);
    const std::size_t at = line.find(u"%ls");
    // Plain replacement of the three characters "%ls", so a percent sign in a folder name is never
    // read as a format. A text without the marker is shown unchanged.
    if (at != std::u16string::npos) line.replace(at, 3, FolderName(m_path));
    SetLine(IDC_PROGRESS_LINE2, line);
    SetLine(IDC_PROGRESS_LINE1, FileName(m_path));
}

void CRestoreObjectDlg::Run() {
    m_hrResult = E_FAIL;
    if (!m_stream) {
        Finish();
        return;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    bool created = false;
    try {
        // Replaces an existing file and opens it without sharing, so no one else can read it half
        // written.
        file = CreateFileW(m_path.c_str(), FILE_WRITE_DATA, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) throw ComError(HRESULT_FROM_WIN32(GetLastError()));
        // Tells the cleanup that the file on disk is this run's; when the open fails, whatever is
        // at the path is left alone.
        created = true;
        CallOnDialogThread([this] { SetRange(); });
        STATSTG stat{};
        ThrowIfFailed(m_stream->Stat(&stat, STATFLAG_NONAME));
        const ULONGLONG size = stat.cbSize.QuadPart;
        std::vector<BYTE> buffer(1024);
        ULONGLONG total = 0;
        LONG position = 0;
        // The flag is looked at once per 1024-byte block, so a cancel takes effect after the
        // current block.
        while (!m_bCancel.load()) {
            ULONG read = 0;
            ThrowIfFailed(m_stream->Read(buffer.data(), ULONG(buffer.size()), &read));
            if (read == 0) break;
            DWORD written = 0;
            if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read)
                throw ComError(
                    HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_WRITE_FAULT));
            total += read;
            // For a size of 4096 the four reads give 25, 50, 75 and 100. A size of 0 allows no
            // percentage, so each read moves the bar by one.
            const LONG now = size ? LONG(double(total) * 100.0 / double(size)) : position + 1;
            // Only a change of the bar is worth a trip to the dialog's thread.
            if (now != position) {
                position = now;
                SendDlgItemMessageW(m_hWnd, IDC_PROGRESS_BAR, PBM_SETPOS, WPARAM(position), 0);
            }
        }
        m_hrResult = m_bCancel.load() ? S_FALSE : S_OK;
    } catch (const ComError& e) {
        m_hrResult = e.Error();
    } catch (const std::bad_alloc&) {
        m_hrResult = E_OUTOFMEMORY;
    }
    // Closed before the delete below, which the unshared handle would otherwise block.
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // A cancel (S_FALSE) removes the partial file just as a failure does.
    if (m_hrResult != S_OK && created) DeleteFileW(m_path.c_str());
    Finish();
}

}  // namespace console::backup
