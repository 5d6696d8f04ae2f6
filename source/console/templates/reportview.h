// The report viewer: the newest report a template published, shown in the console's
// HTML view. The report is a frame set (a top page, a list of contents and a page);
// the view shows the three side by side in one document, and a link followed in it
// to another page of the report's folder shows that page in the page's place.
//
// Only the report's own folder is read, and only its pages by their plain names, so
// a link in a report can neither leave the folder nor show anything else.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "console/htmlview.h"
#include "platform/comobj.h"
#include "platform/ui/winuser.h"

namespace console::templates {

inline constexpr UINT IDD_REPORT_VIEW = 3001;
inline constexpr int IDC_REPORT_VIEW_TITLE = 3002;

// The folder of the newest report of the template `name` below `publishDir` (a
// relative folder lies in the program's folder, as the server takes it); empty when
// there is none.
std::u16string NewestReportFolder(std::u16string_view publishDir, std::u16string_view name);

class CReportNavigation;

class [[gnu::visibility("hidden")]] CReportViewDlg final : public CHtmlViewOwner {
public:
    explicit CReportViewDlg(std::u16string folder);
    ~CReportViewDlg();
    CReportViewDlg(const CReportViewDlg&) = delete;
    CReportViewDlg& operator=(const CReportViewDlg&) = delete;

    INT_PTR DoModal(HWND parent);

    // The document the view shows now (the three pages in their places).
    std::u16string Document() const;
    // A navigation of the view's browser completed (a followed link).
    void OnNavigated(std::u16string_view address);
    void OnExternalCall(CHtmlView*, LPCWSTR) override {}

private:
    static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
    void Close();
    std::u16string Page(const std::u16string& name) const;

    std::u16string m_strFolder;
    std::set<std::u16string> m_files;  // the report's pages, by name
    std::u16string m_strTop, m_strContents, m_strPage;
    CHtmlView m_view;
    CReportNavigation* m_pSink = nullptr;  // held
};

}  // namespace console::templates
