// The schedule editor control TVGSchedules: class ScheduleDWM, which edits one
// schedule (daily, on chosen weekdays or on a day of the month, each with a time of
// day), its interface IScheduleDWM, the outgoing ITVGScheduleEvents and the record
// ScheduleDescrDWM that crosses between the control and its host.
//
// The control keeps no schedule of its own: the controls of its dialog hold it, and
// every call reads or writes them. Apartment-threaded: every call comes on the thread
// that owns the control's window (the host's user-interface thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"

namespace schedules {

inline constexpr CLSID CLSID_ScheduleDWM =
    platform::MakeGuid("966BDA06-BB2E-410A-9A87-7E7148FE1A1D");
inline constexpr GUID LIBID_TVGSCHEDULESLib =
    platform::MakeGuid("F07B16B7-E01B-4E1C-8D8E-0B3EB9CFC3D8");
inline constexpr IID IID_IScheduleDWM = platform::MakeGuid("64BBD6F7-4F25-40ED-BBEF-5331A10C6D44");
inline constexpr IID IID_ITVGScheduleEvents =
    platform::MakeGuid("B837A3C0-AA08-4F25-98AF-69DD317B6391");

inline constexpr const char16_t* kScheduleProgId = u"TVGSchedules.ScheduleDWM";
inline constexpr const char16_t* kScheduleProgIdVersion = u"TVGSchedules.ScheduleDWM.1";

// Selects the caption of the time label.
enum AppearanceTypeT : std::int32_t { atRpt = 0, atUpd = 1 };
enum ScheduleTypeT : std::int32_t { stDaily = 0, stWeekly = 1, stMonthly = 2 };

// Weekday mask bits of ScheduleDescrDWM::wdm.
inline constexpr ULONG kSunday = 1u << 0;
inline constexpr ULONG kMonday = 1u << 1;
inline constexpr ULONG kSaturday = 1u << 6;

// One schedule; ftTime is a time of day, counted in 100-nanosecond units since
// midnight, not a date.
struct ScheduleDescrDWM {
    AppearanceTypeT at;
    ScheduleTypeT st;
    ULONG wdm;
    ULONG ulMonthDay;
    FILETIME ftTime;
};
static_assert(sizeof(ScheduleDescrDWM) == 24);
static_assert(offsetof(ScheduleDescrDWM, wdm) == 8);
static_assert(offsetof(ScheduleDescrDWM, ftTime) == 16);

// Implemented by the host: told after every change a person makes in the control.
struct ITVGScheduleEvents : IUnknown {
    virtual HRESULT OnModified() = 0;

protected:
    ~ITVGScheduleEvents() = default;
};

struct IScheduleDWM : IUnknown {
    // Keeps a reference to the sink (the old one released; null clears it).
    virtual HRESULT setEventSink(ITVGScheduleEvents* pTVGScheduleEvents) = 0;
    // Shows the schedule; E_INVALIDARG for null.
    virtual HRESULT setScheduleDescrDWM(ScheduleDescrDWM* pScheduleDescrDWM) = 0;
    // Validates, then answers a new record from CoTaskMemAlloc that the caller frees;
    // E_ABORT when the input is not acceptable (no record then).
    virtual HRESULT getScheduleDescrDWM(ScheduleDescrDWM** ppScheduleDescrDWM) = 0;
    // S_OK when the input is acceptable; S_FALSE with the message to show otherwise
    // (the focus is then on the offending control).
    virtual HRESULT validateUserInput(BSTR* pbstrErrMsg) = 0;

protected:
    ~IScheduleDWM() = default;
};

}  // namespace schedules

TVG_DECLARE_IID(schedules::ITVGScheduleEvents, schedules::IID_ITVGScheduleEvents);
TVG_DECLARE_IID(schedules::IScheduleDWM, schedules::IID_IScheduleDWM);
