// Property sheets and wizards.
//
// Rules of the sheet (what the console's pages rely on):
//   - a page's dialog is created when it is first shown (the start page at once,
//     the others when a person or PSM_SETCURSEL turns to them); PSN_SETACTIVE goes
//     to a page each time it becomes current, PSN_KILLACTIVE before it stops being
//     current (a TRUE answer in DWLP_MSGRESULT keeps it current);
//   - OK (and Apply, and PSM_APPLY): PSN_KILLACTIVE to the current page, then
//     PSN_APPLY to every page created so far, in page order. An answer of
//     PSNRET_INVALID or PSNRET_INVALID_NOCHANGEPAGE stops the pass and keeps the sheet
//     open (INVALID turns to the refusing page, NOCHANGEPAGE stays on the current
//     one); after a full pass OK closes the sheet and Apply is disabled again;
//   - PSM_CHANGED (wParam the page) enables Apply, PSM_UNCHANGED takes the page's
//     change back (Apply is disabled when no page holds one);
//   - Cancel: PSN_QUERYCANCEL to the current page (TRUE keeps the sheet open), then
//     PSN_RESET to every created page;
//   - a wizard (PSH_WIZARD) has Back, Next and Finish: PSN_WIZBACK / PSN_WIZNEXT to
//     the current page (answer 0 moves one page, -1 stays, a dialog id turns to that
//     page), PSN_WIZFINISH (TRUE keeps the wizard open); PSM_SETWIZBUTTONS says which
//     are enabled;
//   - pages with PSP_USECALLBACK have their callback called with PSPCB_CREATE before
//     the dialog is made and PSPCB_RELEASE when the sheet is destroyed;
//     a page that was never added to a sheet is released by DestroyPropertySheetPage.
// PropertySheetW with PSH_MODELESS answers the sheet window at once; otherwise it runs
// the sheet's modal loop and answers 1 when OK or Finish closed it after changes were
// applied, 0 otherwise (-1 on failure).
#pragma once

#include "platform/types.h"
#include "platform/ui/winuser.h"

struct PROPSHEETPAGEW;
struct PSP__;
using HPROPSHEETPAGE = PSP__*;
using LPFNPSPCALLBACKW = UINT (*)(HWND, UINT, PROPSHEETPAGEW*);

inline constexpr DWORD PSP_DEFAULT = 0x0000;
inline constexpr DWORD PSP_DLGINDIRECT = 0x0001;
inline constexpr DWORD PSP_USETITLE = 0x0008;
inline constexpr DWORD PSP_HASHELP = 0x0020;
inline constexpr DWORD PSP_USEREFPARENT = 0x0040;
inline constexpr DWORD PSP_USECALLBACK = 0x0080;
inline constexpr DWORD PSP_HIDEHEADER = 0x0800;
inline constexpr DWORD PSP_USEHEADERTITLE = 0x1000;
inline constexpr DWORD PSP_USEHEADERSUBTITLE = 0x2000;
inline constexpr UINT PSPCB_RELEASE = 1;
inline constexpr UINT PSPCB_CREATE = 2;

// The first-version page record (the console fills dwSize with its size).
struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    LPCWSTR pszTemplate;
    HICON hIcon;
    LPCWSTR pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
    UINT* pcRefParent;
    LPCWSTR pszHeaderTitle;
    LPCWSTR pszHeaderSubTitle;
};

inline constexpr DWORD PSH_DEFAULT = 0x0000;
inline constexpr DWORD PSH_PROPTITLE = 0x0001;
inline constexpr DWORD PSH_USEICONID = 0x0004;
inline constexpr DWORD PSH_PROPSHEETPAGE = 0x0008;
inline constexpr DWORD PSH_WIZARD = 0x0020;
inline constexpr DWORD PSH_NOAPPLYNOW = 0x0080;
inline constexpr DWORD PSH_USECALLBACK = 0x0100;
inline constexpr DWORD PSH_MODELESS = 0x0400;
inline constexpr DWORD PSH_WIZARD97 = 0x01000000;

struct PROPSHEETHEADERW {
    DWORD dwSize;
    DWORD dwFlags;
    HWND hwndParent;
    HINSTANCE hInstance;
    HICON hIcon;
    LPCWSTR pszCaption;
    UINT nPages;
    UINT nStartPage;
    // With PSH_PROPSHEETPAGE ppsp, else phpage.
    const PROPSHEETPAGEW* ppsp;
    HPROPSHEETPAGE* phpage;
    void* pfnCallback;
};

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page);
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
INT_PTR PropertySheetW(const PROPSHEETHEADERW* header);

// Notifications to pages (WM_NOTIFY with a PSHNOTIFY).
inline constexpr UINT PSN_FIRST = UINT(-200);
inline constexpr UINT PSN_SETACTIVE = PSN_FIRST - 0;
inline constexpr UINT PSN_KILLACTIVE = PSN_FIRST - 1;
inline constexpr UINT PSN_APPLY = PSN_FIRST - 2;
inline constexpr UINT PSN_RESET = PSN_FIRST - 3;
inline constexpr UINT PSN_HELP = PSN_FIRST - 5;
inline constexpr UINT PSN_WIZBACK = PSN_FIRST - 6;
inline constexpr UINT PSN_WIZNEXT = PSN_FIRST - 7;
inline constexpr UINT PSN_WIZFINISH = PSN_FIRST - 8;
inline constexpr UINT PSN_QUERYCANCEL = PSN_FIRST - 9;
struct PSHNOTIFY {
    NMHDR hdr;
    LPARAM lParam;  // PSN_APPLY: TRUE when OK pressed, FALSE for Apply
};
inline constexpr LONG_PTR PSNRET_NOERROR = 0;
inline constexpr LONG_PTR PSNRET_INVALID = 1;
inline constexpr LONG_PTR PSNRET_INVALID_NOCHANGEPAGE = 2;

// Messages to the sheet (the page's parent).
inline constexpr UINT PSM_SETCURSEL = WM_USER + 101;
inline constexpr UINT PSM_REMOVEPAGE = WM_USER + 102;
inline constexpr UINT PSM_ADDPAGE = WM_USER + 103;
inline constexpr UINT PSM_CHANGED = WM_USER + 104;
inline constexpr UINT PSM_RESTARTWINDOWS = WM_USER + 105;
inline constexpr UINT PSM_REBOOTSYSTEM = WM_USER + 106;
inline constexpr UINT PSM_CANCELTOCLOSE = WM_USER + 107;
inline constexpr UINT PSM_QUERYSIBLINGS = WM_USER + 108;
inline constexpr UINT PSM_UNCHANGED = WM_USER + 109;
inline constexpr UINT PSM_APPLY = WM_USER + 110;
inline constexpr UINT PSM_SETTITLEW = WM_USER + 120;
inline constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
inline constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
inline constexpr UINT PSM_SETFINISHTEXTW = WM_USER + 121;
inline constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;
inline constexpr UINT PSM_GETCURRENTPAGEHWND = WM_USER + 118;
inline constexpr UINT PSM_INDEXTOPAGE = WM_USER + 125;
inline constexpr UINT PSM_PAGETOINDEX = WM_USER + 130;
inline constexpr UINT PSM_HWNDTOINDEX = WM_USER + 129;
inline constexpr UINT PSM_INDEXTOHWND = WM_USER + 127;

inline constexpr DWORD PSWIZB_BACK = 0x1;
inline constexpr DWORD PSWIZB_NEXT = 0x2;
inline constexpr DWORD PSWIZB_FINISH = 0x4;
inline constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
inline constexpr int PSBTN_BACK = 0;
inline constexpr int PSBTN_NEXT = 1;
inline constexpr int PSBTN_FINISH = 2;
inline constexpr int PSBTN_OK = 3;
inline constexpr int PSBTN_APPLYNOW = 4;
inline constexpr int PSBTN_CANCEL = 5;
inline constexpr int PSBTN_HELP = 6;

// Ids of the sheet's own buttons (children of the sheet window).
inline constexpr int IDC_PS_APPLY = 0x3021;
inline constexpr int IDC_PS_BACK = 0x3023;
inline constexpr int IDC_PS_NEXT = 0x3024;
inline constexpr int IDC_PS_FINISH = 0x3025;
