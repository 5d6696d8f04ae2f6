// The progress dialogs of the two long backup commands: deleting the selected rows
// from the storage and copying a stored object into a file. The work runs on a worker
// thread behind a modal dialog with a Cancel button; the worker ends the dialog when
// it is done, and the caller reads Result() after DoModal (S_OK done, S_FALSE
// cancelled, else the failure).
//
// The two small objects the delete needs are here too: CResultDataStub walks the
// console's selection (IResultData belongs to the console's thread, so the worker's
// calls are carried there), CBlockDeleteProgress takes the storage's progress reports
// and shows them in the dialog.
//
// Thread-safety: constructed, shown and destroyed on the console's thread; Run on the
// worker. The cancel flag only goes from false to true.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backup/backupvault.h"
#include "platform/comobj.h"
#include "platform/stream.h"
#include "platform/ui/mmc.h"
#include "platform/ui/winuser.h"

namespace console::backup {

inline constexpr IID IID_ITVGResultDataStub =
    platform::MakeGuid("2453BE31-CD31-4051-BEA1-65F8A5343496");

struct ITVGResultDataStub : IUnknown {
    // The next selected row after nCurrItem (-1 asks for the first); -1 when none.
    virtual HRESULT getNextSelectedItem(LONG nCurrItem, LONG* pnNextItem) = 0;

protected:
    ~ITVGResultDataStub() = default;
};

}  // namespace console::backup

TVG_DECLARE_IID(console::backup::ITVGResultDataStub, console::backup::IID_ITVGResultDataStub);

namespace console::backup {

class CResultDataStub final : public platform::ComObject<CResultDataStub, ITVGResultDataStub> {
public:
    HRESULT SetResultData(IResultData* resultData);
    HRESULT getNextSelectedItem(LONG nCurrItem, LONG* pnNextItem) override;

private:
    platform::ComPtr<IResultData> m_resultData;
};

class CProgressDlg {
public:
    CProgressDlg() = default;
    CProgressDlg(const CProgressDlg&) = delete;
    CProgressDlg& operator=(const CProgressDlg&) = delete;
    // Waits for the worker.
    virtual ~CProgressDlg();

    // Shows the dialog until the worker ends it; IDOK, IDCANCEL after a cancel, -1
    // when the dialog could not be shown (Result() then says why).
    INT_PTR DoModal(HWND owner);
    HRESULT Result() const { return m_hrResult; }
    bool Cancelled() const { return m_bCancel.load(); }
    HWND Window() const { return m_hWnd; }

    // Line 439 and the bar, from any thread.
    void Report(LONG position, const std::u16string& text);
    // Runs `work` on the dialog's thread and waits for it (the worker's road to the
    // console's objects).
    void CallOnDialogThread(const std::function<void()>& work);

protected:
    virtual void Run() = 0;
    virtual void OnInit() {}
    virtual void OnCancel() {}
    // Ends the dialog from the worker, after the result has been set.
    void Finish();
    void SetLine(int id, const std::u16string& text);
    void SetRange();
    void PlayAnimation(UINT aviId);

    std::atomic<bool> m_bCancel{false};
    HRESULT m_hrResult = E_FAIL;
    HWND m_hWnd = nullptr;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    // The last report shown (the reporting thread's only).
    LONG m_lastPosition = -1;
    std::chrono::steady_clock::time_point m_lastReport{};
    void WorkerMain();
    std::jthread m_worker;
};

// A run of consecutive selected rows, both ends inclusive, from the selection walk:
// `next(current)` answers the selected row after `current` (-1 asks for the first;
// -1 when none). Stops early, with what was collected, when `cancelled` turns true.
// Sorted by first row.
std::vector<RecordBlock> CollectBlocks(const std::function<LONG(LONG)>& next,
                                       const std::function<bool()>& cancelled);

class CDeleteProgressDlg final : public CProgressDlg {
public:
    CDeleteProgressDlg(IVaultRecordset* records, IResultData* resultData);
    ~CDeleteProgressDlg() override;

protected:
    void Run() override;
    void OnInit() override;
    void OnCancel() override;

private:
    platform::ComPtr<IVaultRecordset> m_records;
    platform::ComPtr<ITVGResultDataStub> m_stub;
};

class CRestoreObjectDlg final : public CProgressDlg {
public:
    CRestoreObjectDlg(IStream* stream, std::u16string path);

    // The folder part's last element and the file name the dialog's lines show;
    // "Unknown" for a path without a folder.
    static std::u16string FolderName(const std::u16string& path);
    static std::u16string FileName(const std::u16string& path);

protected:
    void Run() override;
    void OnInit() override;

private:
    platform::ComPtr<IStream> m_stream;
    std::u16string m_path;
};

class CBlockDeleteProgress final
    : public platform::ComObject<CBlockDeleteProgress, IVaultBlockDeleteProgress> {
public:
    HRESULT SetDialog(CProgressDlg* dialog);
    HRESULT OnProgress(LONG position, LPCWSTR text) override;

private:
    CProgressDlg* m_pDialog = nullptr;
};

}  // namespace console::backup
