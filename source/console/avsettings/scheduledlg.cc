// The schedule dialog of avsettings.h: the schedule control hosted over frame 378,
// given the caller's schedule, and on OK read back once the control accepted it.
#include "avsettings.h"
#include "common.h"
#include "console/consolenode.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"
#include "platform/ui/ole.h"

namespace console::avsettings {

namespace {

constexpr int IDC_SCHEDULE_PLACE = 378;
constexpr char16_t kHelpTopic[] = u"GuideZtr.chm::guide40.html";

}  // namespace

CScheduleDlg::~CScheduleDlg() = default;

INT_PTR CScheduleDlg::DoModal(HWND owner) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_SCHEDULE_DIALOG), owner,
                           &DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CScheduleDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CScheduleDlg* self = nullptr;
    if (msg == WM_INITDIALOG) {
        self = reinterpret_cast<CScheduleDlg*>(lParam);
        if (!self) return FALSE;
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->m_hWnd = hwnd;
        return self->OnInitDialog();
    }
    self = reinterpret_cast<CScheduleDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self) return FALSE;
    switch (msg) {
        case WM_COMMAND:
            if (LOWORD(DWORD(wParam)) == IDOK) {
                self->OnOK();
                return TRUE;
            }
            if (LOWORD(DWORD(wParam)) == IDCANCEL) {
                EndDialog(hwnd, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        case WM_HELP: {
            std::u16string topic = kHelpTopic;
            MMCPropertyHelp(topic.data());
            return TRUE;
        }
        case WM_DESTROY:
            self->m_control.reset();
            self->m_hHost = nullptr;
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL CScheduleDlg::OnInitDialog() {
    RECT place{}, dialog{};
    GetWindowRect(GetDlgItem(m_hWnd, IDC_SCHEDULE_PLACE), &place);
    GetWindowRect(m_hWnd, &dialog);
    m_hHost =
        CreateWindowExW(0, AXHOST_CLASSW, schedules::kScheduleProgId,
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                        place.left - dialog.left, place.top - dialog.top, place.right - place.left,
                        place.bottom - place.top, m_hWnd, nullptr, ResourceModule(), nullptr);
    // In the placeholder's place among the dialog's children, so that OK and Cancel stay
    // the last controls of the dialog.
    if (m_hHost)
        SetWindowPos(m_hHost, GetDlgItem(m_hWnd, IDC_SCHEDULE_PLACE), 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE);
    platform::ComPtr<IUnknown> control;
    if (m_hHost && SUCCEEDED(AxHostGetControl(m_hHost, control.put())) && control)
        control.As(&m_control);
    // The time field is labelled as a start time.
    m_schedule.at = schedules::atUpd;
    if (!m_control) {
        // Without the control there is nothing to edit: the dialog says why and closes
        // as cancelled, so the caller's schedule stays as it was.
        ReportError(m_hWnd, ComError(REGDB_E_CLASSNOTREG));
        EndDialog(m_hWnd, IDCANCEL);
        return FALSE;
    }
    m_control->setScheduleDescrDWM(&m_schedule);
    SetFocus(m_hHost);
    return FALSE;
}

void CScheduleDlg::OnOK() {
    try {
        if (!m_control) throw ComError(E_UNEXPECTED);
        platform::Bstr message;
        const HRESULT hr = ThrowIfFailed(m_control->validateUserInput(message.put()));
        if (hr != S_OK) {
            const std::u16string caption = LoadConsoleString(108);
            MessageBoxW(m_hWnd, message.str().c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
            return;
        }
        schedules::ScheduleDescrDWM* accepted = nullptr;
        ThrowIfFailed(m_control->getScheduleDescrDWM(&accepted));
        if (!accepted) throw ComError(E_UNEXPECTED);
        m_schedule = *accepted;
        CoTaskMemFree(accepted);
        EndDialog(m_hWnd, IDOK);
    } catch (const ComError& e) {
        ReportError(m_hWnd, e);
    }
}

}  // namespace console::avsettings
