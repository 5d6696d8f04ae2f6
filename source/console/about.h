// The snap-in's About object (TVGAbout, through which the console shows the snap-in's
// description, maker, version and images), the About dialog (resource 264) and the
// message-tag dialog (resource 288) that edits the subject mark of the anti-spam
// settings.
//
// Thread-safety: TVGAbout's count is atomic and its fields are fixed after
// construction; the dialogs run on the thread that opens them.
#pragma once

#include <functional>
#include <string>

#include "platform/comobj.h"
#include "platform/ui/mmc.h"
#include "sections/asrulescfg.h"

namespace console {

class TVGAbout final : public platform::ComObject<TVGAbout, ISnapinAbout> {
public:
    TVGAbout();
    ~TVGAbout() override;

    HRESULT GetSnapinDescription(LPOLESTR* text) override;
    HRESULT GetProvider(LPOLESTR* text) override;
    HRESULT GetSnapinVersion(LPOLESTR* text) override;
    HRESULT GetSnapinImage(HICON* icon) override;
    HRESULT GetStaticFolderImage(HBITMAP* small16, HBITMAP* smallOpen16, HBITMAP* large32,
                                 COLORREF* mask) override;

private:
    HBITMAP m_hSmallImage = nullptr;
    HBITMAP m_hSmallImageOpen = nullptr;
    HBITMAP m_hLargeImage = nullptr;
    HICON m_hAppIcon = nullptr;
};

// The version of the console module's version resource (language 1049) as
// "a.b.c.d" in *text; the reader's failure otherwise.
HRESULT ConsoleVersionText(std::u16string* text);

// The About dialog: product name and version.
class CAboutDlg {
public:
    CAboutDlg() = default;
    ~CAboutDlg() = default;
    INT_PTR DoModal(HWND parent);
    // 0: the system sets no initial focus.
    LRESULT OnInitDialog(HWND dialog);

private:
    static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
};

// Ends a dialog with the command id; the cancel button's handler of several dialogs.
LRESULT OnCloseCmd(HWND dialog, WORD commandId);

// The message-tag dialog: whether to add the mark, its text, at the start or the end.
class CSubjectMarkDlg {
public:
    CSubjectMarkDlg() = default;
    ~CSubjectMarkDlg();
    CSubjectMarkDlg(const CSubjectMarkDlg&) = delete;
    CSubjectMarkDlg& operator=(const CSubjectMarkDlg&) = delete;

    void SetMark(const ASMarkT& mark);
    // bsMarkString stays the dialog's: the caller copies it before the dialog goes.
    void GetMark(ASMarkT* mark) const;
    // helpHandler gets WM_HELP (the page that opens the dialog names the topic).
    INT_PTR DoModal(HWND parent, std::function<void(HWND)> helpHandler = {});

    LRESULT OnInitDialog(HWND dialog);
    void OnMarkClicked(HWND dialog);
    LRESULT OnOK(HWND dialog, WORD commandId);
    LRESULT OnCancel(HWND dialog, WORD commandId);

private:
    static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
    DWORD m_dwInsertMark = 0;
    BSTR m_bsMarkString = nullptr;
    ASMarkPlaceT m_asmp = asmpAtTheBeginning;
    std::function<void(HWND)> m_help;
};

}  // namespace console
