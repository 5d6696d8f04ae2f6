// ScheduleDWM: the schedule editor control. A composite control whose window is
// dialog 105 (see dialogs/schedule.dlg), built as a child of the window its container
// gives at in-place activation; the schedule lives in that dialog's controls.
//
// Besides IScheduleDWM it answers the embedding interfaces a container asks a
// control for (object, in-place window, control, persistence). It persists its
// extent only: the schedule is the host's to keep.
//
// Thread-safety: apartment-threaded; every call on the thread that owns the window.
#pragma once

#include <cstddef>

#include "platform/comobj.h"
#include "platform/ui/controls.h"
#include "platform/ui/ole.h"
#include "schedules/tvgschedules.h"

namespace schedules {

// Resource ids of the control's library.
inline constexpr UINT IDR_SCHEDULEDWM = 101;
inline constexpr UINT IDB_SCHEDULEDWM = 103;
inline constexpr UINT IDD_SCHEDULEDWM = 105;
inline constexpr UINT IDS_RPT_TIME_LABEL = 1;
inline constexpr UINT IDS_UPD_TIME_LABEL = 2;
inline constexpr UINT IDS_BAD_MONTH_DAY = 3;
inline constexpr UINT IDS_NO_WEEKDAY = 4;

inline constexpr int IDC_DAILY = 201;
inline constexpr int IDC_WEEKLY = 202;
inline constexpr int IDC_MONDAY = 203;  // 203 … 208: Monday … Saturday
inline constexpr int IDC_SATURDAY = 208;
inline constexpr int IDC_SUNDAY = 209;
inline constexpr int IDC_MONTHLY = 210;
inline constexpr int IDC_MONTH_DAY = 211;
inline constexpr int IDC_TIME = 214;
inline constexpr int IDC_TIME_LABEL = 216;
inline constexpr int IDC_DAY_SPIN = 218;

// What the control writes to a stream: a version word and its extent in HIMETRIC.
struct PersistedExtent {
    DWORD version;
    SIZE extent;
};
inline constexpr DWORD kPersistVersion = 0x00010000;
inline constexpr std::size_t kPersistedSize = 12;
// The record from a stream's bytes: false for a wrong size, an unknown version or an
// extent outside 1 … kMaxExtent on either axis.
inline constexpr LONG kMaxExtent = 1000000;  // 10 m in HIMETRIC
bool ParsePersisted(const BYTE* data, std::size_t size, PersistedExtent* out);

class [[gnu::visibility("hidden")]] ScheduleDWM final
    : public platform::ComObject<ScheduleDWM, IScheduleDWM, IOleObject, IOleInPlaceObject,
                                 IOleControl, IPersistStreamInit> {
public:
    ScheduleDWM();
    ~ScheduleDWM() override;

    // IScheduleDWM
    HRESULT setEventSink(ITVGScheduleEvents * pTVGScheduleEvents) override;
    HRESULT setScheduleDescrDWM(ScheduleDescrDWM * pScheduleDescrDWM) override;
    HRESULT getScheduleDescrDWM(ScheduleDescrDWM * *ppScheduleDescrDWM) override;
    HRESULT validateUserInput(BSTR * pbstrErrMsg) override;

    // IOleObject
    HRESULT SetClientSite(IOleClientSite * site) override;
    HRESULT GetClientSite(IOleClientSite * *site) override;
    HRESULT SetHostNames(LPCOLESTR app, LPCOLESTR object) override;
    HRESULT Close(DWORD saveOption) override;
    HRESULT SetMoniker(DWORD which, IMoniker * moniker) override;
    HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker * *moniker) override;
    HRESULT InitFromData(IDataObject * data, BOOL creation, DWORD reserved) override;
    HRESULT GetClipboardData(DWORD reserved, IDataObject * *data) override;
    HRESULT DoVerb(LONG verb, MSG * msg, IOleClientSite * site, LONG index, HWND parent,
                   const RECT* position) override;
    HRESULT EnumVerbs(IEnumOLEVERB * *verbs) override;
    HRESULT Update() override;
    HRESULT IsUpToDate() override;
    HRESULT GetUserClassID(CLSID * clsid) override;
    HRESULT GetUserType(DWORD form, LPOLESTR * type) override;
    HRESULT SetExtent(DWORD aspect, SIZEL * size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL * size) override;
    HRESULT Advise(IAdviseSink * sink, DWORD * connection) override;
    HRESULT Unadvise(DWORD connection) override;
    HRESULT EnumAdvise(IEnumSTATDATA * *advises) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD * status) override;
    HRESULT SetColorScheme(LOGPALETTE * palette) override;

    // IOleInPlaceObject
    HRESULT GetWindow(HWND * window) override;
    HRESULT ContextSensitiveHelp(BOOL enter) override;
    HRESULT InPlaceDeactivate() override;
    HRESULT UIDeactivate() override;
    HRESULT SetObjectRects(const RECT* position, const RECT* clip) override;
    HRESULT ReactivateAndUndo() override;

    // IOleControl
    HRESULT GetControlInfo(CONTROLINFO * info) override;
    HRESULT OnMnemonic(MSG * msg) override;
    HRESULT OnAmbientPropertyChange(DISPID dispid) override;
    HRESULT FreezeEvents(BOOL freeze) override;

    // IPersistStreamInit
    HRESULT GetClassID(CLSID * clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream * stream) override;
    HRESULT Save(IStream * stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER * size) override;
    HRESULT InitNew() override;

    // IOleWindow answers for the in-place object as well.
    bool QueryExtra(REFIID riid, void** ppv);

private:
    static INT_PTR DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
    HRESULT CreateControlWindow(HWND parent, const RECT* position);
    void DestroyControlWindow();
    BOOL ProcessWindowMessage(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT & result);
    void EnableScheduleControls();
    void FireOnModified();
    void WrapDaySpin(NMUPDOWN * change);

    HWND m_hWnd = nullptr;
    ITVGScheduleEvents* m_pTVGScheduleEvents = nullptr;
    IOleClientSite* m_site = nullptr;
    SIZE m_extent{};
    bool m_dirty = false;
    int m_frozen = 0;
};

}  // namespace schedules
