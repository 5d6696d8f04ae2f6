// CAddServerDlg: the modal dialog in which the user names the server to add, the
// local computer or a remote one, and chooses whether to connect at once.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "platform/types.h"
#include "platform/ui/winuser.h"

namespace console {

inline constexpr UINT IDD_ADD_SERVER = 116;
inline constexpr int IDC_ADD_PROMPT = 10017;
inline constexpr int IDC_ADD_LOCAL = 10019;
inline constexpr int IDC_ADD_REMOTE = 10020;
inline constexpr int IDC_ADD_NAME = 10021;
inline constexpr int IDC_ADD_BROWSE = 10022;
inline constexpr int IDC_ADD_CONNECT_NOW = 296;
inline constexpr int kMaxServerNameChars = 255;

class CAddServerDlg {
public:
    CAddServerDlg() = default;
    CAddServerDlg(const CAddServerDlg&) = delete;
    CAddServerDlg& operator=(const CAddServerDlg&) = delete;

    // The id of the button that closed the dialog.
    INT_PTR DoModal(HWND parent);

    // Empty for the local computer.
    std::u16string m_strServerName;
    bool m_bConnectNow = false;

private:
    static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT OnInitDialog(HWND dialog);
    void EnableRemote(HWND dialog, bool on);
    void OnOK(HWND dialog);
    // Fills the name from the directory picker's one chosen computer.
    void OnBrowse(HWND dialog);
};

}  // namespace console
