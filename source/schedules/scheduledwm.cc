// The schedule editor control: showing, validating and reading back one schedule in
// the controls of dialog 105, the change events, and the embedding interfaces.
#include "scheduledwm.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/oleauto.h"
#include "platform/resource.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/wintime.h"

namespace schedules {

namespace {

// The dialog's size in dialog units; the model maps 1.5 pixels a horizontal unit, 2
// a vertical one, and a container at 96 pixels an inch counts 2540/96 HIMETRIC a pixel.
constexpr int kDialogWidth = 183;
constexpr int kDialogHeight = 113;
// Integer division drops the fractions step by step: 183 * 3 / 2 gives 274 pixels and 274 * 2540 /
// 96 gives 7249; 113 * 2 gives 226 pixels and then 5979. Changing the order of the factors changes
// the result.
constexpr SIZE kDefaultExtent{LONG(kDialogWidth * 3 / 2 * 2540 / 96),
                              LONG(kDialogHeight * 2 * 2540 / 96)};
// OLEMISC_ of the registration's MiscStatus (131473).
constexpr DWORD kMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                              OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
                              OLEMISC_SETCLIENTSITEFIRST;
// 1 + 16 + 128 + 256 + 131072 = 131473. The build stops if the flags change without the registered
// number, since a container may read either one.
static_assert(kMiscStatus == 131473);

// With a buffer length of 0, LoadStringW stores a pointer to the resource text itself instead of
// copying it. That text need not end in a null, so the string is built from the returned length; a
// missing id gives an empty string.
std::u16string ModuleString(UINT id) {
    const WCHAR* text = nullptr;
    int n = LoadStringW(platform::ThisModule(), id, reinterpret_cast<LPWSTR>(&text), 0);
    return n > 0 && text ? std::u16string(text, std::size_t(n)) : std::u16string();
}

// Joins the halves by shifting rather than by casting the pointer, since a FILETIME is aligned for
// 4 bytes and not for 8. The unit is 100 nanoseconds.
ULONGLONG Units(const FILETIME& ft) {
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool Checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

constexpr LONG kEditRight = 0x0002;   // ES_RIGHT
constexpr LONG kUpDownWrap = 0x0008;  // UDS_WRAP

// The weekday boxes in the order of the mask's bits 0 … 6.
constexpr int kWeekdayBoxes[7] = {IDC_SUNDAY,     IDC_MONDAY,     IDC_MONDAY + 1, IDC_MONDAY + 2,
                                  IDC_MONDAY + 3, IDC_MONDAY + 4, IDC_SATURDAY};

}  // namespace

// The record is 32-bit fields in the machine's byte order: version at 0, width at 4, height at 8.
// Save writes the same layout, so both must change together, along with kPersistVersion. The
// caller's record is written only on success.
bool ParsePersisted(const BYTE* data, std::size_t size, PersistedExtent* out) {
    // The length must match exactly, so a truncated record is refused before the copies below read
    // from it, and a longer one is refused as well.
    if (!data || size != kPersistedSize) return false;
    PersistedExtent p{};
    std::memcpy(&p.version, data, 4);
    std::memcpy(&p.extent.cx, data + 4, 4);
    std::memcpy(&p.extent.cy, data + 8, 4);
    if (p.version != kPersistVersion) return false;
    // The limits are those of SetExtent, so an extent accepted there and written by Save can be
    // loaded again.
    if (p.extent.cx < 1 || p.extent.cx > kMaxExtent || p.extent.cy < 1 || p.extent.cy > kMaxExtent)
        return false;
    *out = p;
    return true;
}

ScheduleDWM::ScheduleDWM() : m_extent(kDefaultExtent) {}

// The window goes first, while the members its messages could reach still exist. Each pointer is
// set to null before its Release, so a call that comes back during the release finds no sink or
// site.
ScheduleDWM::~ScheduleDWM() {
    DestroyControlWindow();
    if (m_pTVGScheduleEvents) std::exchange(m_pTVGScheduleEvents, nullptr)->Release();
    if (m_site) std::exchange(m_site, nullptr)->Release();
}

// Answers for two base interfaces reached through a derived one. The inner cast names which base
// subobject supplies the pointer. No reference is added here, and a false return leaves the output
// untouched.
bool ScheduleDWM::QueryExtra(REFIID riid, void** ppv) {
    if (riid == IID_IOleWindow) {
        *ppv = static_cast<IOleWindow*>(static_cast<IOleInPlaceObject*>(this));
        return true;
    }
    if (riid == IID_IPersist) {
        *ppv = static_cast<IPersist*>(static_cast<IPersistStreamInit*>(this));
        return true;
    }
    return false;
}

// --- IScheduleDWM -------------------------------------------------------------------

HRESULT ScheduleDWM::setEventSink(ITVGScheduleEvents* pTVGScheduleEvents) {
    // The new sink gains its reference before the old one loses its own; in the other order,
    // setting the same sink again could destroy it in between. Null simply removes the sink.
    if (pTVGScheduleEvents) pTVGScheduleEvents->AddRef();
    if (m_pTVGScheduleEvents) m_pTVGScheduleEvents->Release();
    m_pTVGScheduleEvents = pTVGScheduleEvents;
    return S_OK;
}

HRESULT ScheduleDWM::setScheduleDescrDWM(ScheduleDescrDWM* pScheduleDescrDWM) {
    if (!pScheduleDescrDWM) return E_INVALIDARG;
    // The schedule lives in the dialog's controls and not in the object, so DoVerb must have
    // created the window before a schedule can be shown.
    if (!m_hWnd) return E_UNEXPECTED;
    const ScheduleDescrDWM& d = *pScheduleDescrDWM;
    // Showing a schedule is not a change a person made: the sink hears nothing of it.
    ++m_frozen;
    // Each button is set on its own, so a type outside the three leaves them all clear, and
    // getScheduleDescrDWM would then report stDaily.
    CheckDlgButton(m_hWnd, IDC_DAILY, d.st == stDaily ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_WEEKLY, d.st == stWeekly ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(m_hWnd, IDC_MONTHLY, d.st == stMonthly ? BST_CHECKED : BST_UNCHECKED);
    // Bit 0 is Sunday and bit 6 Saturday, so a mask of 0x41 checks those two. The boxes are filled
    // for the other schedule types too, which keeps the mask when the schedule is read back.
    for (int bit = 0; bit < 7; ++bit)
        CheckDlgButton(m_hWnd, kWeekdayBoxes[bit],
                       (d.wdm & (1u << bit)) ? BST_CHECKED : BST_UNCHECKED);
    // Brings the day into 1 to 31: 0 becomes 1 and 45 becomes 31. The edit and the spin then get
    // the same value.
    ULONG day = d.ulMonthDay == 0 ? 1 : d.ulMonthDay > 31 ? 31 : d.ulMonthDay;
    SetDlgItemInt(m_hWnd, IDC_MONTH_DAY, day, TRUE);
    SendDlgItemMessageW(m_hWnd, IDC_DAY_SPIN, UDM_SETPOS32, 0, LPARAM(day));

    SYSTEMTIME st{};
    FILETIME ft = d.ftTime;
    BOOL converted = FileTimeToSystemTime(&ft, &st);
    // ftTime is a time of day counted from zero, so it converts to a moment on 1 January 1601.
    // Only the year is moved: 90,000,000,000 units become 02:30 on 1 January 2000. The date does
    // not matter, because reading back subtracts midnight of the same date.
    if (converted) st.wYear = 2000;
    SendDlgItemMessageW(m_hWnd, IDC_TIME, DTM_SETSYSTEMTIME, converted ? GDT_VALID : GDT_NONE,
                        reinterpret_cast<LPARAM>(&st));

    std::u16string label = ModuleString(d.at != atRpt ? IDS_UPD_TIME_LABEL : IDS_RPT_TIME_LABEL);
    SetDlgItemTextW(m_hWnd, IDC_TIME_LABEL, label.c_str());

    SendDlgItemMessageW(m_hWnd, IDC_DAY_SPIN, UDM_SETRANGE32, 1, 31);
    SendDlgItemMessageW(m_hWnd, IDC_MONTH_DAY, EM_LIMITTEXT, 2, 0);
    // Runs after the type buttons are set, since it reads them to decide which controls are
    // enabled.
    EnableScheduleControls();
    // Pairs with the increment above. A return added between the two would leave the count above
    // zero and silence the sink for good.
    --m_frozen;
    return S_OK;
}

// S_OK means the input is valid, S_FALSE that it is not, with a message the caller must free with
// SysFreeString. The message pointer is not touched on S_OK, so the caller should set it to null
// beforehand.
HRESULT ScheduleDWM::validateUserInput(BSTR* pbstrErrMsg) {
    if (!pbstrErrMsg) return E_INVALIDARG;
    if (!m_hWnd) return E_UNEXPECTED;
    if (Checked(m_hWnd, IDC_MONTHLY)) {
        BOOL number = FALSE;
        int day = int(GetDlgItemInt(m_hWnd, IDC_MONTH_DAY, &number, TRUE));
        // An empty or non-numeric edit clears number. The value is read as signed, so "-5" arrives
        // as -5 and fails the lower limit.
        if (!number || day < 1 || day > 31) {
            *pbstrErrMsg = SysAllocString(ModuleString(IDS_BAD_MONTH_DAY).c_str());
            HWND edit = GetDlgItem(m_hWnd, IDC_MONTH_DAY);
            SetFocus(edit);
            // From 0 to -1 selects the whole text, so the next key typed replaces the wrong day.
            SendMessageW(edit, EM_SETSEL, 0, -1);
            return S_FALSE;
        }
    }
    if (Checked(m_hWnd, IDC_WEEKLY)) {
        bool any = false;
        for (int id : kWeekdayBoxes) any = any || Checked(m_hWnd, id);
        if (!any) {
            SetFocus(GetDlgItem(m_hWnd, IDC_WEEKLY));
            *pbstrErrMsg = SysAllocString(ModuleString(IDS_NO_WEEKDAY).c_str());
            return S_FALSE;
        }
    }
    return S_OK;
}

HRESULT ScheduleDWM::getScheduleDescrDWM(ScheduleDescrDWM** ppScheduleDescrDWM) {
    if (!ppScheduleDescrDWM) return E_INVALIDARG;
    *ppScheduleDescrDWM = nullptr;
    BSTR message = nullptr;
    // Reading applies the same checks as validateUserInput and shares its side effect: on bad
    // input the focus moves. The message is dropped here, so a container that wants to show it
    // calls that method itself.
    HRESULT hr = static_cast<IScheduleDWM*>(this)->validateUserInput(&message);
    SysFreeString(message);
    if (FAILED(hr)) return hr;
    // S_FALSE would pass a SUCCEEDED test while the output is null, so it is turned into a real
    // failure.
    if (hr == S_FALSE) return E_ABORT;

    // The caller owns the block and frees it with CoTaskMemFree.
    auto* d = static_cast<ScheduleDescrDWM*>(CoTaskMemAlloc(sizeof(ScheduleDescrDWM)));
    if (!d) return E_OUTOFMEMORY;
    // Fields not filled below, at among them, go back as zero, and so does ftTime if a time
    // conversion fails.
    std::memset(d, 0, sizeof(*d));
    d->st = Checked(m_hWnd, IDC_MONTHLY)  ? stMonthly
            : Checked(m_hWnd, IDC_WEEKLY) ? stWeekly
                                          : stDaily;
    for (int bit = 0; bit < 7; ++bit)
        if (Checked(m_hWnd, kWeekdayBoxes[bit])) d->wdm |= 1u << bit;
    BOOL number = FALSE;
    int day = int(GetDlgItemInt(m_hWnd, IDC_MONTH_DAY, &number, TRUE));
    // The check above looks at the day only for a monthly schedule, so other types can get here
    // with any text. Nothing or 0 gives 1, while 45 and -3 both give 31.
    d->ulMonthDay = !number || day == 0 ? 1 : (day > 31 || day < 0) ? 31 : ULONG(day);

    SYSTEMTIME st{};
    // Anything but GDT_VALID means the picker holds no time, and the system clock's current time
    // is used instead.
    if (SendDlgItemMessageW(m_hWnd, IDC_TIME, DTM_GETSYSTEMTIME, 0,
                            reinterpret_cast<LPARAM>(&st)) != LRESULT(GDT_VALID))
        GetSystemTime(&st);
    SYSTEMTIME midnight = st;
    midnight.wHour = midnight.wMinute = midnight.wSecond = midnight.wMilliseconds = 0;
    FILETIME at{}, start{};
    if (SystemTimeToFileTime(&st, &at) && SystemTimeToFileTime(&midnight, &start)) {
        // Subtracting midnight of the same date leaves the time of day alone. 14:30 is 52,200
        // seconds or 522,000,000,000 units, stored as high part 121 and low part 2,308,957,184.
        ULONGLONG units = Units(at) - Units(start);
        d->ftTime.dwLowDateTime = DWORD(units);
        d->ftTime.dwHighDateTime = DWORD(units >> 32);
    }
    *ppScheduleDescrDWM = d;
    return S_OK;
}

// --- The dialog ---------------------------------------------------------------------

void ScheduleDWM::EnableScheduleControls() {
    // Disabling a control keeps its content, so switching the type back and forth loses neither
    // the checked days nor the day number.
    BOOL weekly = Checked(m_hWnd, IDC_WEEKLY);
    for (int id : kWeekdayBoxes) EnableWindow(GetDlgItem(m_hWnd, id), weekly);
    EnableWindow(GetDlgItem(m_hWnd, IDC_MONTH_DAY), Checked(m_hWnd, IDC_MONTHLY));
}

void ScheduleDWM::FireOnModified() {
    // Changes made by setScheduleDescrDWM raise the same notifications as typing does; the count
    // is what keeps them from the sink.
    if (m_frozen == 0 && m_pTVGScheduleEvents) m_pTVGScheduleEvents->OnModified();
}

// The day's arrows run round from 31 to 1 and back. They start from the number
// typed in the edit, as the arrows of a buddy edit do.
void ScheduleDWM::WrapDaySpin(NMUPDOWN* change) {
    HWND spin = GetDlgItem(m_hWnd, IDC_DAY_SPIN);
    int low = 0, high = 0;
    SendMessageW(spin, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                 reinterpret_cast<LPARAM>(&high));
    if (low > high) std::swap(low, high);
    BOOL number = FALSE;
    int pos = int(GetDlgItemInt(m_hWnd, IDC_MONTH_DAY, &number, TRUE));
    // The spin's own position serves only when the edit holds no number or one outside the range;
    // the clamp then covers a position that is out of range too.
    if (!number || pos < low || pos > high) pos = change->iPos;
    pos = std::clamp(pos, low, high);
    SendMessageW(spin, UDM_SETPOS32, 0, pos);
    long long span = (long long)high - low + 1;
    // C++ keeps the sign of a remainder, hence the second addition of span. From 31 with +1: 31 %
    // 31 = 0, target 1, delta -30. From 1 with -1: -1 becomes 30, target 31, delta 30. The 64-bit
    // arithmetic keeps a large delta from overflowing.
    long long target = ((((long long)pos - low + change->iDelta) % span) + span) % span + low;
    change->iPos = pos;
    change->iDelta = int(target - pos);
}

BOOL ScheduleDWM::ProcessWindowMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam,
                                       LRESULT& result) {
    if (msg == WM_COMMAND) {
        int id = LOWORD(DWORD(wParam));
        UINT code = HIWORD(DWORD(wParam));
        if (code == BN_CLICKED && (id == IDC_DAILY || id == IDC_WEEKLY || id == IDC_MONTHLY)) {
            EnableScheduleControls();
            FireOnModified();
            result = 0;
            return TRUE;
        }
        // The range relies on the weekday ids lying between Monday's and Sunday's. A box with an
        // id outside it would change without the sink being told.
        if (code == BN_CLICKED && id >= IDC_MONDAY && id <= IDC_SUNDAY) {
            FireOnModified();
            result = 0;
            return TRUE;
        }
        if (code == EN_CHANGE && id == IDC_MONTH_DAY) {
            FireOnModified();
            result = 0;
            return TRUE;
        }
        return FALSE;
    }
    if (msg == WM_NOTIFY && lParam) {
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        if (hdr->code == DTN_DATETIMECHANGE && hdr->idFrom == UINT_PTR(IDC_TIME)) {
            FireOnModified();
            result = 0;
            return TRUE;
        }
        if (hdr->code == UDN_DELTAPOS && hdr->idFrom == UINT_PTR(IDC_DAY_SPIN)) {
            WrapDaySpin(reinterpret_cast<NMUPDOWN*>(lParam));
            // A zero result lets the up-down control go ahead, now with the delta that WrapDaySpin
            // rewrote.
            result = 0;
            return TRUE;
        }
    }
    return FALSE;
}

INT_PTR ScheduleDWM::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        // The container decides where the focus goes.
        auto* self = reinterpret_cast<ScheduleDWM*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        // This runs inside CreateDialogParamW, so m_hWnd is already set when that call returns;
        // CreateControlWindow checks for it.
        if (self) self->m_hWnd = dialog;
        return FALSE;
    }
    auto* self = reinterpret_cast<ScheduleDWM*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG, or after the link is cut, find no object and get
    // default handling.
    if (!self || self->m_hWnd != dialog) return FALSE;
    if (msg == WM_DESTROY) {
        // The container's window went first: later calls find no window, not a dead one.
        self->m_hWnd = nullptr;
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        return FALSE;
    }
    LRESULT result = 0;
    if (!self->ProcessWindowMessage(dialog, msg, wParam, lParam, result)) return FALSE;
    // A dialog procedure's return value says only whether the message was handled; the message's
    // own result travels through DWLP_MSGRESULT.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
    return TRUE;
}

// Dialog 105 is a child template: the model builds it inside the container's window.
HRESULT ScheduleDWM::CreateControlWindow(HWND parent, const RECT* position) {
    // An existing window is kept as it is, so a repeated activation ignores the new parent and
    // position.
    if (m_hWnd) return S_OK;
    if (!parent || !IsWindow(parent)) return OLE_E_INVALIDHWND;
    HMODULE module = platform::ThisModule();
    HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(IDD_SCHEDULEDWM), parent, &DialogProc,
                                     reinterpret_cast<LPARAM>(this));
    if (!dialog) return E_FAIL;
    // Confirms that WM_INITDIALOG reached this object and that the dialog sits directly in the
    // container's window; otherwise the dialog is torn down again.
    if (m_hWnd != dialog || GetParent(dialog) != parent) {
        DestroyWindow(dialog);
        m_hWnd = nullptr;
        return E_FAIL;
    }
    // Styles of the table that the model's control kinds leave out.
    HWND day = GetDlgItem(dialog, IDC_MONTH_DAY);
    SetWindowLongW(day, GWL_STYLE, GetWindowLongW(day, GWL_STYLE) | kEditRight);
    HWND spin = GetDlgItem(dialog, IDC_DAY_SPIN);
    SetWindowLongW(spin, GWL_STYLE, GetWindowLongW(spin, GWL_STYLE) | kUpDownWrap);
    if (position)
        MoveWindow(dialog, position->left, position->top, position->right - position->left,
                   position->bottom - position->top, FALSE);
    return S_OK;
}

void ScheduleDWM::DestroyControlWindow() {
    // The member is cleared and the dialog's link cut before DestroyWindow, so messages sent
    // during destruction no longer reach the object. A second call finds null and does nothing.
    HWND dialog = std::exchange(m_hWnd, nullptr);
    if (dialog && IsWindow(dialog)) {
        SetWindowLongPtrW(dialog, DWLP_USER, 0);
        DestroyWindow(dialog);
    }
}

// --- IOleObject ---------------------------------------------------------------------

HRESULT ScheduleDWM::SetClientSite(IOleClientSite* site) {
    if (site) site->AddRef();
    if (m_site) m_site->Release();
    m_site = site;
    return S_OK;
}
HRESULT ScheduleDWM::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    *site = m_site;
    // The caller receives a reference of its own to release. With no site set it gets null and
    // still S_OK.
    if (m_site) m_site->AddRef();
    return S_OK;
}
HRESULT ScheduleDWM::SetHostNames(LPCOLESTR, LPCOLESTR) {
    return S_OK;
}
HRESULT ScheduleDWM::Close(DWORD) {
    // The save option is ignored and nothing is written. The sink and the site stay held, so a
    // later DoVerb can build the window again.
    DestroyControlWindow();
    return S_OK;
}
HRESULT ScheduleDWM::SetMoniker(DWORD, IMoniker*) {
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::InitFromData(IDataObject*, BOOL, DWORD) {
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::GetClipboardData(DWORD, IDataObject** data) {
    if (data) *data = nullptr;
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND parent,
                            const RECT* position) {
    // The site passed with a verb replaces the stored one and stays after the call; null keeps the
    // current site.
    if (site && site != m_site) SetClientSite(site);
    switch (verb) {
        // The five showing verbs share one path: opening gives no separate window, and UI
        // activation does not set the focus.
        case OLEIVERB_PRIMARY:
        case OLEIVERB_SHOW:
        case OLEIVERB_OPEN:
        case OLEIVERB_UIACTIVATE:
        case OLEIVERB_INPLACEACTIVATE: {
            HRESULT hr = CreateControlWindow(parent, position);
            if (FAILED(hr)) return hr;
            ShowWindow(m_hWnd, SW_SHOW);
            return S_OK;
        }
        case OLEIVERB_HIDE:
            if (m_hWnd) ShowWindow(m_hWnd, SW_HIDE);
            return S_OK;
        default:
            return OLEOBJ_S_INVALIDVERB;
    }
}
HRESULT ScheduleDWM::EnumVerbs(IEnumOLEVERB** verbs) {
    if (verbs) *verbs = nullptr;
    return OLEOBJ_E_NOVERBS;
}
HRESULT ScheduleDWM::Update() {
    return S_OK;
}
HRESULT ScheduleDWM::IsUpToDate() {
    return S_OK;
}
HRESULT ScheduleDWM::GetUserClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ScheduleDWM;
    return S_OK;
}
HRESULT ScheduleDWM::GetUserType(DWORD, LPOLESTR* type) {
    if (!type) return E_POINTER;
    static constexpr char16_t kName[] = u"ScheduleDWM Class";
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(kName)));
    if (!p) return E_OUTOFMEMORY;
    // sizeof counts the terminating null: 17 characters and the null make 36 bytes. The caller
    // frees the copy with CoTaskMemFree.
    std::memcpy(p, kName, sizeof(kName));
    *type = p;
    return S_OK;
}
HRESULT ScheduleDWM::SetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size->cx < 1 || size->cx > kMaxExtent || size->cy < 1 || size->cy > kMaxExtent)
        return E_INVALIDARG;
    // Compared before the assignment, so setting the same size again does not mark the object as
    // changed. The window itself is not resized here; SetObjectRects does that.
    if (size->cx != m_extent.cx || size->cy != m_extent.cy) m_dirty = true;
    m_extent = *size;
    return S_OK;
}
HRESULT ScheduleDWM::GetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = m_extent;
    return S_OK;
}
HRESULT ScheduleDWM::Advise(IAdviseSink*, DWORD* connection) {
    if (connection) *connection = 0;
    return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ScheduleDWM::Unadvise(DWORD) {
    // Advise hands out no connections, so no number passed here can be a valid one.
    return OLE_E_NOCONNECTION;
}
HRESULT ScheduleDWM::EnumAdvise(IEnumSTATDATA** advises) {
    if (advises) *advises = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT ScheduleDWM::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = kMiscStatus;
    return S_OK;
}
HRESULT ScheduleDWM::SetColorScheme(LOGPALETTE*) {
    return E_NOTIMPL;
}

// --- IOleInPlaceObject --------------------------------------------------------------

HRESULT ScheduleDWM::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = m_hWnd;
    return m_hWnd ? S_OK : E_FAIL;
}
HRESULT ScheduleDWM::ContextSensitiveHelp(BOOL) {
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::InPlaceDeactivate() {
    // What was entered in the dialog goes with the window, so a container reads the schedule
    // first.
    DestroyControlWindow();
    return S_OK;
}
HRESULT ScheduleDWM::UIDeactivate() {
    return S_OK;
}
HRESULT ScheduleDWM::SetObjectRects(const RECT* position, const RECT*) {
    if (!position) return E_POINTER;
    // Without a window the rectangle is not remembered; the next DoVerb has to bring its own.
    if (m_hWnd)
        MoveWindow(m_hWnd, position->left, position->top, position->right - position->left,
                   position->bottom - position->top, TRUE);
    return S_OK;
}
HRESULT ScheduleDWM::ReactivateAndUndo() {
    return E_NOTIMPL;
}

// --- IOleControl --------------------------------------------------------------------

HRESULT ScheduleDWM::GetControlInfo(CONTROLINFO*) {
    return E_NOTIMPL;
}
HRESULT ScheduleDWM::OnMnemonic(MSG*) {
    return S_OK;
}
HRESULT ScheduleDWM::OnAmbientPropertyChange(DISPID) {
    return S_OK;
}
HRESULT ScheduleDWM::FreezeEvents(BOOL) {
    return S_OK;
}

// --- IPersistStreamInit -------------------------------------------------------------

HRESULT ScheduleDWM::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ScheduleDWM;
    return S_OK;
}
HRESULT ScheduleDWM::IsDirty() {
    return m_dirty ? S_OK : S_FALSE;
}
HRESULT ScheduleDWM::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    BYTE bytes[kPersistedSize];
    ULONG read = 0;
    HRESULT hr = stream->Read(bytes, ULONG(sizeof(bytes)), &read);
    if (FAILED(hr)) return hr;
    PersistedExtent p{};
    // The count actually read is passed as the size, so a short stream is refused and its unset
    // bytes are never used. On failure the old extent and dirty state remain.
    if (!ParsePersisted(bytes, read, &p)) return E_FAIL;
    m_extent = p.extent;
    m_dirty = false;
    return S_OK;
}
HRESULT ScheduleDWM::Save(IStream* stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    BYTE bytes[kPersistedSize];
    std::memcpy(bytes, &kPersistVersion, 4);
    std::memcpy(bytes + 4, &m_extent.cx, 4);
    std::memcpy(bytes + 8, &m_extent.cy, 4);
    ULONG written = 0;
    HRESULT hr = stream->Write(bytes, ULONG(sizeof(bytes)), &written);
    if (FAILED(hr)) return hr;
    // A stream may report success after writing only part of the record. The dirty mark is cleared
    // only after a complete write, so a failed save can be repeated.
    if (written != sizeof(bytes)) return STG_E_MEDIUMFULL;
    if (clearDirty) m_dirty = false;
    return S_OK;
}
HRESULT ScheduleDWM::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    // The record has a fixed length, so this maximum is also the exact size.
    size->QuadPart = kPersistedSize;
    return S_OK;
}
HRESULT ScheduleDWM::InitNew() {
    // Goes back to the default extent even if another was set before, and counts as unchanged.
    m_extent = kDefaultExtent;
    m_dirty = false;
    return S_OK;
}

}  // namespace schedules
