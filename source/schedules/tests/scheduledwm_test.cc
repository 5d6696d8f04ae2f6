// The schedule control as a container meets it: registered by its library, made by
// its ProgID in an ActiveX host window, activated in place, then driven through the
// window model with a person's input (clicks, typing, arrows, a time picked) while a
// sink records which change events it raises and what the control showed then.
#include "schedules/scheduledwm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/ole.h"
#include "processes.h"
#include "testing/temp_root.h"

namespace {

using namespace schedules;
using platform::ComPtr;

// The dialog template comes from the test program's own resources, and 301 is the ActiveX host
// window inside it.
constexpr int kHostDialog = 300;
constexpr int kAxHost = 301;
constexpr ULONGLONG kHalfPastTwo = 90000000000ULL;  // 2 h 30 min in 100 ns units

std::string Library() {
    return platform::testing::BinDir() + "/libTVGSchedules.so";
}

void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// The high half is widened before the shift; shifting a 32-bit DWORD by 32 would be undefined.
ULONGLONG Units(const FILETIME& ft) {
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
// The inverse of Units: the first cast keeps the low 32 bits. For kHalfPastTwo the high half is 20
// and the low half 4100654080, so that value exercises both.
FILETIME Time(ULONGLONG units) {
    return FILETIME{DWORD(units), DWORD(units >> 32)};
}
// Seconds since midnight times ten million. 06:00:00 is 21600 s, which gives 216000000000; the
// casts keep the whole product in 64 bits.
ULONGLONG TimeOfDay(int h, int m, int s) {
    return ((ULONGLONG(h) * 60 + ULONGLONG(m)) * 60 + ULONGLONG(s)) * 10000000ULL;
}

// What the control showed each time it told its sink of a change.
struct Seen {
    bool weekly;
    bool mondayEnabled;
    bool dayEnabled;
};

// Samples the dialog inside the callback, not afterwards, so a control that raised its event
// before updating its own state would be caught by the recorded values.
class RecordingSink final : public platform::ComObject<RecordingSink, ITVGScheduleEvents> {
public:
    HRESULT OnModified() override {
        Seen s{};
        // Without a dialog an all-false entry is still added, so the size of the list counts every
        // call.
        if (dialog) {
            s.weekly = IsDlgButtonChecked(dialog, IDC_WEEKLY) == BST_CHECKED;
            s.mondayEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_MONDAY)) != FALSE;
            s.dayEnabled = IsWindowEnabled(GetDlgItem(dialog, IDC_MONTH_DAY)) != FALSE;
        }
        seen.push_back(s);
        return S_OK;
    }
    // Makes the reference count readable, so a test can tell whether the control holds the sink.
    long Refs() const { return RefCount(); }
    // A borrowed handle. A test that reactivates the control has to store the new window here, or
    // the samples would be taken from a dead one.
    HWND dialog = nullptr;
    std::vector<Seen> seen;
};

// FALSE leaves each message to the default dialog handling; the host page has no behaviour of its
// own.
INT_PTR HostProc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// Gives each test a registered library, a host page with the control active in it, and a sink that
// is made but not yet attached. COM, the library and the windows are set up and taken down again
// for every test.
class ScheduleControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_module = LoadLibraryW(platform::ToUtf16(Library()).c_str());
        ASSERT_NE(m_module, nullptr);
        // Registration must come before the dialog is created, because the ActiveX host window in
        // its template needs the registered class to make the control.
        auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        // A modeless dialog, so the call returns at once and the test itself runs the message loop
        // through Pump.
        m_host = CreateDialogParamW(platform::ThisModule(), MAKEINTRESOURCEW(kHostDialog), nullptr,
                                    &HostProc, 0);
        ASSERT_NE(m_host, nullptr);
        m_ax = GetDlgItem(m_host, kAxHost);
        ComPtr<IUnknown> made;
        ASSERT_EQ(AxHostGetControl(m_ax, made.put()), S_OK);
        ASSERT_EQ(made->QueryInterface(IID_IScheduleDWM, m_control.put_void()), S_OK);
        ASSERT_EQ(made->QueryInterface(IID_IOleObject, m_object.put_void()), S_OK);
        // The host activated the control in place when the page was made.
        ComPtr<IOleInPlaceObject> inPlace;
        ASSERT_EQ(made->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void()), S_OK);
        ASSERT_EQ(inPlace->GetWindow(&m_dialog), S_OK);
        ASSERT_EQ(GetParent(m_dialog), m_ax);
        ASSERT_EQ(RecordingSink::CreateObject(m_sink.put()), S_OK);
        // The sink knows the window but the control does not know the sink: tests call
        // setEventSink when they want events.
        m_sink->dialog = m_dialog;
    }
    // Undoes SetUp in reverse. Interface pointers go before the library that holds their code is
    // freed, and COM is closed last. The null checks serve a SetUp that stopped early and tests
    // that have already destroyed the host.
    void TearDown() override {
        if (m_object) m_object->Close(OLECLOSE_NOSAVE);
        m_object.reset();
        m_control.reset();
        if (m_host) DestroyWindow(m_host);
        // Lets messages left over from the destruction run while the library is still loaded.
        Pump();
        m_sink.reset();
        CoFreeUnusedLibraries();
        if (m_module) FreeLibrary(m_module);
        CoUninitialize();
    }
    HWND Item(int id) { return GetDlgItem(m_dialog, id); }
    bool IsChecked(int id) { return IsDlgButtonChecked(m_dialog, id) == BST_CHECKED; }
    bool Enabled(int id) { return IsWindowEnabled(Item(id)) != FALSE; }
    std::u16string Text(int id) {
        WCHAR buf[256];
        GetDlgItemTextW(m_dialog, id, buf, 256);
        return buf;
    }
    // Takes the record by value so that callers can pass a braced temporary, while the control
    // still gets an address. A failed ASSERT leaves only this helper, not the calling test.
    void Show(ScheduleDescrDWM d) { ASSERT_EQ(m_control->setScheduleDescrDWM(&d), S_OK); }
    // The record read back; a default one (and a test failure) when there is none.
    ScheduleDescrDWM Read() {
        ScheduleDescrDWM* d = nullptr;
        HRESULT hr = m_control->getScheduleDescrDWM(&d);
        EXPECT_EQ(hr, S_OK);
        // The record is copied out before it is freed, so callers have nothing to release.
        // CoTaskMemFree accepts the null left by a failed read.
        ScheduleDescrDWM copy{};
        if (d) copy = *d;
        CoTaskMemFree(d);
        return copy;
    }
    // Input goes to the window's thread, which is this one: its loop runs it.
    void Do(bool accepted) {
        // The argument, an input call, is evaluated before this body runs: the input is queued
        // first, then Pump delivers it. Input refused by a disabled control arrives as false and
        // fails here.
        ASSERT_TRUE(accepted);
        Pump();
    }

    HMODULE m_module = nullptr;
    // Owned by the fixture. A test that destroys it early swaps in nullptr, so TearDown does not
    // destroy it a second time.
    HWND m_host = nullptr;
    HWND m_ax = nullptr;
    // The control's own dialog, which belongs to the control. Item, Text and IsChecked all go
    // through it, so it must be replaced after a reactivation.
    HWND m_dialog = nullptr;
    ComPtr<IScheduleDWM> m_control;
    ComPtr<IOleObject> m_object;
    ComPtr<RecordingSink> m_sink;
};

// --- Showing and reading back -----------------------------------------------------

TEST_F(ScheduleControl, EachKindOfScheduleIsShownAndReadBackUnchanged) {
    // One schedule to show, with the radio, the enabled groups and the label it should produce.
    struct Case {
        const char* name;
        ScheduleDescrDWM in;
        int radio;
        // Stands for all seven boxes: they are enabled or disabled together.
        bool weekdaysEnabled;
        bool dayEnabled;
        const char16_t* label;
    };
    // The rows cover both labels, all three kinds, the first and last second of a day, all weekday
    // bits at once, and bits or days that the chosen kind does not use.
    const Case cases[] = {
        {"daily, report",
         {atRpt, stDaily, 0, 1, Time(TimeOfDay(6, 0, 0))},
         IDC_DAILY,
         false,
         false,
         u"В&ремя формирования:"},
        {"daily keeps its weekday bits",
         {atRpt, stDaily, kMonday | kSaturday, 7, Time(TimeOfDay(23, 59, 59))},
         IDC_DAILY,
         false,
         false,
         u"В&ремя формирования:"},
        {"weekdays, update",
         {atUpd, stWeekly, 0x7F, 15, Time(kHalfPastTwo)},
         IDC_WEEKLY,
         true,
         false,
         u"В&ремя запуска:"},
        {"weekdays, Sunday only",
         {atRpt, stWeekly, kSunday, 31, Time(0)},
         IDC_WEEKLY,
         true,
         false,
         u"В&ремя формирования:"},
        {"day of the month",
         {atRpt, stMonthly, kMonday, 28, Time(TimeOfDay(12, 0, 1))},
         IDC_MONTHLY,
         false,
         true,
         u"В&ремя формирования:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Show(c.in);
        for (int radio : {IDC_DAILY, IDC_WEEKLY, IDC_MONTHLY})
            EXPECT_EQ(IsChecked(radio), radio == c.radio);
        for (int bit = 0; bit < 7; ++bit) {
            // Bit 0 is Sunday, whose box has the last weekday id; the other bits run from Monday.
            // Bit 3 gives 203 + 3 - 1 = 205, Wednesday.
            int box = bit == 0 ? IDC_SUNDAY : IDC_MONDAY + bit - 1;
            // The shift isolates one bit, so the box is compared with 0 or 1. With kMonday |
            // kSaturday only bits 1 and 6 are set, which are boxes 203 and 208.
            EXPECT_EQ(IsChecked(box), (c.in.wdm >> bit) & 1) << box;
            EXPECT_EQ(Enabled(box), c.weekdaysEnabled) << box;
        }
        EXPECT_EQ(Enabled(IDC_MONTH_DAY), c.dayEnabled);
        EXPECT_EQ(Text(IDC_TIME_LABEL), c.label);
        SYSTEMTIME st{};
        // GDT_VALID means the picker holds a time; GDT_NONE would leave the structure without one.
        ASSERT_EQ(SendMessageW(Item(IDC_TIME), DTM_GETSYSTEMTIME, 0, LPARAM(&st)),
                  LRESULT(GDT_VALID));
        // The picker needs a full date, but only the time of day has meaning, so the date part is
        // expected to lie in a fixed year.
        EXPECT_EQ(st.wYear, 2000);
        EXPECT_EQ(TimeOfDay(st.wHour, st.wMinute, st.wSecond), Units(c.in.ftTime));

        ScheduleDescrDWM out = Read();
        EXPECT_EQ(out.at, atRpt);  // the appearance is the host's, never read back
        EXPECT_EQ(out.st, c.in.st);
        // Weekday bits and the day survive even under a kind that ignores them, so switching kinds
        // does not lose what was set before.
        EXPECT_EQ(out.wdm, c.in.wdm);
        EXPECT_EQ(out.ulMonthDay, c.in.ulMonthDay);
        EXPECT_EQ(Units(out.ftTime), Units(c.in.ftTime));
    }
    EXPECT_TRUE(m_sink->seen.empty());  // no sink yet, and showing is no change anyway
}

TEST_F(ScheduleControl, TheDayIsShownWithinOneToThirtyOneAndTheTimeAsATimeOfDay) {
    // Day 0 lies below the range and is raised to 1. The time packs into one number as hhmmss: 2 *
    // 10000 + 30 * 100 + 0 = 23000.
    Show({atRpt, stMonthly, 0, 0, Time(kHalfPastTwo)});
    EXPECT_EQ(Text(IDC_MONTH_DAY), u"1");
    SYSTEMTIME st{};
    SendMessageW(Item(IDC_TIME), DTM_GETSYSTEMTIME, 0, LPARAM(&st));
    EXPECT_EQ(st.wHour * 10000 + st.wMinute * 100 + st.wSecond, 23000);
    EXPECT_EQ(Read().ulMonthDay, 1u);
    // Day 40 is brought down to 31, in the edit as well as in the record read back.
    Show({atRpt, stMonthly, 0, 40, Time(kHalfPastTwo)});
    EXPECT_EQ(Text(IDC_MONTH_DAY), u"31");
    EXPECT_EQ(Read().ulMonthDay, 31u);
    // The arrows' range and the edit's two characters.
    int low = 0, high = 0;
    // The message writes both limits through the pointers passed as parameters.
    SendMessageW(Item(IDC_DAY_SPIN), UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 31);
    // Two characters are enough for 31 but also admit 99, so the limit does not replace the range
    // check in validateUserInput.
    EXPECT_EQ(SendMessageW(Item(IDC_MONTH_DAY), EM_GETLIMITTEXT, 0, 0), 2);
    EXPECT_TRUE(GetWindowLongW(Item(IDC_MONTH_DAY), GWL_STYLE) & ES_NUMBER);
    EXPECT_TRUE(GetWindowLongW(Item(IDC_MONTH_DAY), GWL_STYLE) & 0x0002);  // right-aligned
    const LONG spin = GetWindowLongW(Item(IDC_DAY_SPIN), GWL_STYLE);
    for (LONG style : {LONG(UDS_SETBUDDYINT), LONG(UDS_ARROWKEYS), LONG(UDS_NOTHOUSANDS),
                       LONG(0x0008) /* wraps */})
        EXPECT_TRUE(spin & style) << style;
    // The arrows act on the window that is their buddy; this ties them to the day edit and not to
    // a neighbour.
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageW(Item(IDC_DAY_SPIN), UDM_GETBUDDY, 0, 0)),
              Item(IDC_MONTH_DAY));
    EXPECT_TRUE(GetWindowLongW(Item(IDC_TIME), GWL_STYLE) & DTS_TIMEFORMAT);
    // A schedule of a day past midnight shows its time of day only.
    Show({atRpt, stDaily, 0, 1, Time(3 * 24 * 36000000000ULL + TimeOfDay(4, 5, 6))});
    // The value shown was three whole days plus 04:05:06. The days drop out and 14706 s remain, or
    // 147060000000 units.
    EXPECT_EQ(Units(Read().ftTime), TimeOfDay(4, 5, 6));
}

TEST_F(ScheduleControl, AnUnknownKindChecksNoRadioAndReadsBackAsDaily) {
    // The value 7 matches none of the kinds with a radio. It must not fail the call or enable a
    // group, and the weekday bit still reaches its box.
    Show({atRpt, ScheduleTypeT(7), kMonday, 3, Time(0)});
    for (int radio : {IDC_DAILY, IDC_WEEKLY, IDC_MONTHLY}) EXPECT_FALSE(IsChecked(radio));
    EXPECT_FALSE(Enabled(IDC_MONDAY));
    EXPECT_FALSE(Enabled(IDC_MONTH_DAY));
    ScheduleDescrDWM out = Read();
    // With no radio checked, daily is what a read falls back to.
    EXPECT_EQ(out.st, stDaily);
    EXPECT_EQ(out.wdm, kMonday);
}

// Show is not called here, so this sees the dialog as activation leaves it. The label is the one
// that atUpd also gives.
TEST_F(ScheduleControl, BeforeAScheduleIsShownNoRadioIsChecked) {
    for (int radio : {IDC_DAILY, IDC_WEEKLY, IDC_MONTHLY}) EXPECT_FALSE(IsChecked(radio));
    EXPECT_EQ(Text(IDC_TIME_LABEL), u"В&ремя запуска:");  // the template's caption
}

// --- A person's changes and the events ----------------------------------------------

TEST_F(ScheduleControl, APersonEditsEachKindAndEveryChangeIsReportedAfterItTookEffect) {
    // Shown before the sink is attached, so the counts below start from zero. Day 5 returns later
    // to show that editing weekdays leaves it alone.
    Show({atRpt, stDaily, 0, 5, Time(TimeOfDay(6, 0, 0))});
    ASSERT_EQ(m_control->setEventSink(m_sink.get()), S_OK);
    // Weekdays: the boxes are enabled before the sink hears of the change.
    Do(platform::ui::Click(Item(IDC_WEEKLY)));
    // The counts run on through this test: each accepted input below adds exactly one event.
    ASSERT_EQ(m_sink->seen.size(), 1u);
    EXPECT_TRUE(m_sink->seen[0].weekly);
    EXPECT_TRUE(m_sink->seen[0].mondayEnabled);
    EXPECT_FALSE(m_sink->seen[0].dayEnabled);
    // 203 + 2 is box 205, which reads back as bit 3.
    Do(platform::ui::Click(Item(IDC_MONDAY + 2)));  // Wednesday
    Do(platform::ui::Click(Item(IDC_SUNDAY)));
    EXPECT_EQ(m_sink->seen.size(), 3u);
    ScheduleDescrDWM out = Read();
    EXPECT_EQ(out.st, stWeekly);
    // Bit 3 is 8, joined with Sunday's bit. Monday was never checked, so its bit stays clear.
    EXPECT_EQ(out.wdm, (1u << 3) | kSunday);
    EXPECT_EQ(out.ulMonthDay, 5u);

    // Day of the month: typed, then turned with the arrows, which run round.
    Do(platform::ui::Click(Item(IDC_MONTHLY)));
    // Choosing another radio raises one event, not one for the radio that loses its mark and one
    // for the new one.
    EXPECT_EQ(m_sink->seen.size(), 4u);
    EXPECT_TRUE(m_sink->seen.back().dayEnabled);
    EXPECT_FALSE(m_sink->seen.back().mondayEnabled);
    EXPECT_FALSE(platform::ui::Click(Item(IDC_MONDAY)));  // disabled now
    Do(platform::ui::TypeText(Item(IDC_MONTH_DAY), u"30"));
    // Replacing the text with "30" is one change, although two characters were typed.
    EXPECT_EQ(m_sink->seen.size(), 5u);
    EXPECT_EQ(Read().ulMonthDay, 30u);
    Do(platform::ui::TurnUpDown(Item(IDC_DAY_SPIN), 1));
    EXPECT_EQ(Text(IDC_MONTH_DAY), u"31");
    Do(platform::ui::TurnUpDown(Item(IDC_DAY_SPIN), 1));
    EXPECT_EQ(Text(IDC_MONTH_DAY), u"1");
    Do(platform::ui::TurnUpDown(Item(IDC_DAY_SPIN), -1));
    EXPECT_EQ(Text(IDC_MONTH_DAY), u"31");
    // Five events before the arrows and one for each of the three turns: 30 to 31, 31 round to 1,
    // then back down to 31.
    EXPECT_EQ(m_sink->seen.size(), 8u);

    // The time of day.
    SYSTEMTIME picked{2026, 12, 6, 19, 7, 45, 30, 0};
    Do(platform::ui::PickDate(Item(IDC_TIME), picked, false));
    EXPECT_EQ(m_sink->seen.size(), 9u);
    out = Read();
    EXPECT_EQ(out.st, stMonthly);
    EXPECT_EQ(out.ulMonthDay, 31u);
    EXPECT_EQ(out.wdm, (1u << 3) | kSunday);  // the boxes are read whatever the kind
    // The picked date is dropped and only 07:45:30 is returned, 27930 s or 279300000000 units.
    EXPECT_EQ(Units(out.ftTime), TimeOfDay(7, 45, 30));

    // Back to daily, and the edited record shown again is what was read.
    Do(platform::ui::Click(Item(IDC_DAILY)));
    EXPECT_EQ(m_sink->seen.size(), 10u);
    out = Read();
    EXPECT_EQ(out.st, stDaily);
    const std::size_t before = m_sink->seen.size();
    // The sink is still attached here, so an unchanged count shows that setScheduleDescrDWM raises
    // nothing even while it sets the controls.
    Show(out);
    EXPECT_EQ(m_sink->seen.size(), before);  // showing a schedule is not a person's change
    ScheduleDescrDWM again = Read();
    // Compares the whole record at once; both sides come from Read, so the appearance is equal
    // too.
    EXPECT_EQ(std::memcmp(&again, &out, sizeof(out)), 0);
}

TEST_F(ScheduleControl, TheSinkIsHeldUntilReplacedAndNothingIsToldWithoutOne) {
    // The count before attaching serves as the base, so the test does not depend on how many
    // references the fixture itself holds.
    const long alone = m_sink->Refs();
    ASSERT_EQ(m_control->setEventSink(m_sink.get()), S_OK);
    EXPECT_EQ(m_sink->Refs(), alone + 1);
    ComPtr<RecordingSink> second;
    ASSERT_EQ(RecordingSink::CreateObject(second.put()), S_OK);
    ASSERT_EQ(m_control->setEventSink(second.get()), S_OK);
    // Replacing a sink must release the old one; a count still one higher would mean the control
    // had kept it alive.
    EXPECT_EQ(m_sink->Refs(), alone);
    Show({atRpt, stDaily, 0, 1, Time(0)});
    Do(platform::ui::Click(Item(IDC_WEEKLY)));
    // Only the sink attached last hears of the click; the replaced one gets no further calls.
    EXPECT_TRUE(m_sink->seen.empty());
    EXPECT_EQ(second->seen.size(), 1u);
    // Null is a valid argument here and detaches the sink. The next click still changes the box
    // but tells no one.
    ASSERT_EQ(m_control->setEventSink(nullptr), S_OK);
    Do(platform::ui::Click(Item(IDC_MONDAY)));
    EXPECT_EQ(second->seen.size(), 1u);
    // Held by one ComPtr, as the first sink is, so the same base count applies once the control
    // has let go.
    EXPECT_EQ(second->Refs(), alone);
}

// --- Input that is refused ----------------------------------------------------------

TEST_F(ScheduleControl, ADayOutsideOneToThirtyOneIsRefusedWithTheFocusOnTheDay) {
    // An empty edit, the values just outside each end, and the largest that two digits can hold.
    for (const char16_t* typed : {u"", u"0", u"32", u"99"}) {
        SCOPED_TRACE(platform::ToUtf8(typed));
        // Each round starts again from a valid day 10, so no result depends on the text the round
        // before left behind.
        Show({atRpt, stMonthly, 0, 10, Time(0)});
        Do(platform::ui::TypeText(Item(IDC_MONTH_DAY), typed));
        // The focus is moved away first; otherwise the focus check below could pass without
        // validateUserInput having moved it.
        SetFocus(Item(IDC_DAILY));
        BSTR message = nullptr;
        // S_FALSE is a success code, so SUCCEEDED does not reveal the refusal: callers must
        // compare with S_OK. The message is a BSTR that the caller frees.
        EXPECT_EQ(m_control->validateUserInput(&message), S_FALSE);
        EXPECT_EQ(platform::BstrView(message),
                  u"Значение поля должно быть числом в интервале от 1 до 31.");
        SysFreeString(message);
        EXPECT_EQ(GetFocus(), Item(IDC_MONTH_DAY));
        DWORD start = 0, end = 0;
        SendMessageW(Item(IDC_MONTH_DAY), EM_GETSEL, WPARAM(&start), LPARAM(&end));
        // The whole text is selected, ready to be typed over: 0 to 2 for "32", and 0 to 0 for the
        // empty edit.
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(end, DWORD(std::u16string_view(typed).size()));
        // Starts from a non-null value, to show that the output is cleared even when the read is
        // refused.
        ScheduleDescrDWM* d = reinterpret_cast<ScheduleDescrDWM*>(1);
        EXPECT_EQ(m_control->getScheduleDescrDWM(&d), E_ABORT);
        EXPECT_EQ(d, nullptr);
    }
    // The same edit is no fault while another kind is chosen: it reads as 1 or 31.
    Do(platform::ui::TypeText(Item(IDC_MONTH_DAY), u""));
    Do(platform::ui::Click(Item(IDC_WEEKLY)));
    // The shown schedules had no weekday bits, so without this click the weekly read would be
    // refused for having no day.
    Do(platform::ui::Click(Item(IDC_MONDAY)));
    EXPECT_EQ(Read().ulMonthDay, 1u);
    Do(platform::ui::Click(Item(IDC_DAILY)));
    EXPECT_EQ(Read().ulMonthDay, 1u);
    Show({atRpt, stDaily, 0, 10, Time(0)});
    // Sets the text directly instead of typing it, since an ES_NUMBER edit does not take a typed
    // minus sign for the next case.
    SetDlgItemTextW(m_dialog, IDC_MONTH_DAY, u"0");
    EXPECT_EQ(Read().ulMonthDay, 1u);
    SetDlgItemTextW(m_dialog, IDC_MONTH_DAY, u"-4");
    // A negative number ends at the upper limit. Clamping it as a signed value would give 1
    // instead, and this expectation would fail.
    EXPECT_EQ(Read().ulMonthDay, 31u);
}

TEST_F(ScheduleControl, WeekdaysWithNoDayCheckedAreRefusedWithTheFocusOnTheirRadio) {
    // Monday is the only box checked, so a single click leaves the weekly kind with no day.
    Show({atRpt, stWeekly, kMonday, 10, Time(0)});
    Do(platform::ui::Click(Item(IDC_MONDAY)));  // the last day unchecked
    BSTR message = nullptr;
    EXPECT_EQ(m_control->validateUserInput(&message), S_FALSE);
    EXPECT_EQ(platform::BstrView(message), u"Должен быть выбран хотя бы один день недели.");
    SysFreeString(message);
    // The focus goes to the radio of the kind at fault, not to one of the seven boxes.
    EXPECT_EQ(GetFocus(), Item(IDC_WEEKLY));
    // A read applies the same rule as the validation: no record is handed out for input that would
    // be refused.
    ScheduleDescrDWM* d = nullptr;
    EXPECT_EQ(m_control->getScheduleDescrDWM(&d), E_ABORT);
    EXPECT_EQ(d, nullptr);
    // Accepted input leaves the message as it was.
    Do(platform::ui::Click(Item(IDC_SATURDAY)));
    // A recognisable string stands in the output beforehand. If acceptance wrote anything there,
    // even null, the two pointers would differ.
    BSTR untouched = SysAllocString(u"x");
    BSTR kept = untouched;
    EXPECT_EQ(m_control->validateUserInput(&kept), S_OK);
    EXPECT_EQ(kept, untouched);
    // Both variables name the same string, so it is freed once.
    SysFreeString(untouched);
}

TEST_F(ScheduleControl, NullArgumentsAreRefused) {
    // The control has a window here, so the refusal can come only from the null argument and not
    // from E_UNEXPECTED.
    EXPECT_EQ(m_control->setScheduleDescrDWM(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_control->getScheduleDescrDWM(nullptr), E_INVALIDARG);
    EXPECT_EQ(m_control->validateUserInput(nullptr), E_INVALIDARG);
}

// --- Embedding ------------------------------------------------------------------------

TEST_F(ScheduleControl, ItPersistsItsExtentAndRefusesAStreamThatIsNotItsOwn) {
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(m_control->QueryInterface(IID_IPersistStreamInit, persist.put_void()), S_OK);
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ScheduleDWM);
    EXPECT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    // 60 mm by 40 mm, in hundredths of a millimetre. Setting an extent is what makes the state
    // dirty.
    SIZEL extent{6000, 4000};
    ASSERT_EQ(m_object->SetExtent(DVASPECT_CONTENT, &extent), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_OK);
    ComPtr<IStream> stream;
    ASSERT_EQ(platform::CreateMemoryStream(nullptr, 0, stream.put()), S_OK);
    // TRUE asks Save to clear the dirty mark; the next line depends on it.
    ASSERT_EQ(persist->Save(stream.get(), TRUE), S_OK);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    ULARGE_INTEGER max{};
    EXPECT_EQ(persist->GetSizeMax(&max), S_OK);
    // The version word and the two axes take 4 bytes each, 12 in all.
    EXPECT_EQ(max.QuadPart, kPersistedSize);

    // Another control reads the state back.
    ComPtr<IPersistStreamInit> other;
    // Made without a host, so it has no window. The end of this test relies on that.
    ASSERT_EQ(CoCreateInstance(CLSID_ScheduleDWM, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IPersistStreamInit, other.put_void()),
              S_OK);
    LARGE_INTEGER zero{};
    // Save left the stream position behind the record; without going back to the start, Load would
    // find nothing to read.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(other->Load(stream.get()), S_OK);
    ComPtr<IOleObject> otherObject;
    ASSERT_EQ(other->QueryInterface(IID_IOleObject, otherObject.put_void()), S_OK);
    SIZEL read{};
    EXPECT_EQ(otherObject->GetExtent(DVASPECT_CONTENT, &read), S_OK);
    EXPECT_EQ(read.cx, 6000);
    EXPECT_EQ(read.cy, 4000);

    // Short, foreign and out-of-range states change nothing.
    const DWORD version = kPersistVersion;
    // In turn: a record of 8 bytes instead of 12, an unknown version, a width of zero, and a
    // height one above the limit. Each has one fault only, so each check is tried alone.
    for (std::vector<LONG> words : {std::vector<LONG>{LONG(version), 5},
                                    {0x100, 5, 5},
                                    {LONG(version), 0, 5},
                                    {LONG(version), 5, kMaxExtent + 1}}) {
        ComPtr<IStream> bad;
        ASSERT_EQ(platform::CreateMemoryStream(words.data(), words.size() * 4, bad.put()), S_OK);
        EXPECT_EQ(other->Load(bad.get()), E_FAIL);
        // The extent loaded before must survive the failed Load: a bad stream is refused before
        // anything is stored.
        EXPECT_EQ(otherObject->GetExtent(DVASPECT_CONTENT, &read), S_OK);
        EXPECT_EQ(read.cx, 6000);
    }
    DWORD misc = 0;
    EXPECT_EQ(m_object->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
    // The same number the registration test expects under MiscStatus\1; the two have to change
    // together.
    EXPECT_EQ(misc, 131473u);
    // Without a window the schedule calls have nothing to show or read.
    ComPtr<IScheduleDWM> windowless;
    ASSERT_EQ(other->QueryInterface(IID_IScheduleDWM, windowless.put_void()), S_OK);
    ScheduleDescrDWM d{};
    // The argument is valid, so the refusal comes from the missing window.
    EXPECT_EQ(windowless->setScheduleDescrDWM(&d), E_UNEXPECTED);
    ScheduleDescrDWM* none = nullptr;
    EXPECT_EQ(windowless->getScheduleDescrDWM(&none), E_UNEXPECTED);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ScheduleControl, ClosingTakesTheWindowAwayAndActivationBringsItBack) {
    // Close destroys the window but not the object: m_control and m_object remain usable for the
    // activation below.
    ASSERT_EQ(m_object->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_FALSE(IsWindow(m_dialog));
    ComPtr<IOleInPlaceObject> inPlace;
    ASSERT_EQ(m_control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void()), S_OK);
    HWND window = nullptr;
    EXPECT_EQ(inPlace->GetWindow(&window), E_FAIL);
    // A first activation needs a parent window. With none given the verb is refused and the
    // control stays without a window.
    EXPECT_EQ(m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr),
              OLE_E_INVALIDHWND);
    // The parent alone is enough here: message, site and position may all be null.
    ASSERT_EQ(m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, m_ax, nullptr), S_OK);
    ASSERT_EQ(inPlace->GetWindow(&window), S_OK);
    EXPECT_EQ(GetParent(window), m_ax);
    // The new dialog is a different window, so both the fixture and the sink must be pointed at it
    // before the helpers are used again.
    m_dialog = window;
    m_sink->dialog = window;
    Show({atUpd, stWeekly, kSaturday, 2, Time(kHalfPastTwo)});
    EXPECT_EQ(Read().wdm, kSaturday);
    // The container's window goes while the host still holds the control: the calls
    // find no window rather than a dead one.
    DestroyWindow(std::exchange(m_host, nullptr));
    Pump();
    EXPECT_FALSE(IsWindow(window));
    // The control must have noticed its window's destruction, although nobody called Close this
    // time.
    EXPECT_EQ(inPlace->GetWindow(&window), E_FAIL);
    ScheduleDescrDWM d{};
    EXPECT_EQ(m_control->setScheduleDescrDWM(&d), E_UNEXPECTED);
    BSTR message = nullptr;
    EXPECT_EQ(m_control->validateUserInput(&message), E_UNEXPECTED);
}

// --- Registration ---------------------------------------------------------------------

bool KeyExists(HKEY root, const std::u16string& path) {
    // Opening does not create a key, so asking has no effect on the answer to later questions.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

int RunTool(const std::vector<std::string>& args) {
    // Runs as a separate process, so what it registers is seen here through the registry and not
    // through shared memory. The exit status is returned, with 0 expected on success.
    return e2e::RunProgram(platform::testing::BinDir() + "/tvgregsvr", args);
}

// The host's road: the site it gave before activation, its window as the in-place
// parent, and everything taken back while the host still stands when it goes.
TEST_F(ScheduleControl, TheHostSitesAndActivatesTheControlAndTakesItBackWhenItGoes) {
    ComPtr<IOleClientSite> site;
    ASSERT_EQ(m_object->GetClientSite(site.put()), S_OK);
    ASSERT_NE(site.get(), nullptr);
    ComPtr<IUnknown> hostSite, fromSite;
    ASSERT_EQ(AxHostGetHost(m_ax, hostSite.put()), S_OK);
    // Under COM's identity rule only IUnknown pointers can be compared to tell whether two
    // interfaces belong to one object, so both sides are brought to it first.
    ASSERT_EQ(site->QueryInterface(IID_IUnknown, fromSite.put_void()), S_OK);
    EXPECT_EQ(fromSite.get(), hostSite.get());
    ComPtr<IOleInPlaceSite> inPlaceSite;
    ASSERT_EQ(site->QueryInterface(IID_IOleInPlaceSite, inPlaceSite.put_void()), S_OK);
    HWND parent = nullptr;
    ASSERT_EQ(inPlaceSite->GetWindow(&parent), S_OK);
    EXPECT_EQ(parent, m_ax);
    EXPECT_EQ(GetParent(m_dialog), m_ax);
    ComPtr<IAxWinHostWindow> hostWindow;
    ASSERT_EQ(site->QueryInterface(IID_IAxWinHostWindow, hostWindow.put_void()), S_OK);
    ComPtr<IScheduleDWM> queried;
    // The host hands out an interface of the control it holds; the equal pointer below shows that
    // it is the fixture's control and not a second one.
    ASSERT_EQ(hostWindow->QueryControl(IID_IScheduleDWM, queried.put_void()), S_OK);
    EXPECT_EQ(queried.get(), m_control.get());
    // The page's snapshot shows the control's dialog after its host, inside it.
    bool found = false;
    for (const auto& w : platform::ui::Snapshot()) {
        if (w.hwnd != m_host) continue;
        found = true;
        // Stays -1 until the host window has been met. A control listed before its host would then
        // fail the comparison below, so this checks the order as well as the nesting.
        int hostIndex = -1;
        std::vector<int> inside;
        for (std::size_t i = 0; i < w.controls.size(); ++i) {
            if (w.controls[i].hwnd == m_ax) hostIndex = int(i);
            // A host index of zero or more marks a control that sits inside another; the page's
            // own controls are left out of the list.
            if (w.controls[i].host >= 0) {
                EXPECT_EQ(w.controls[i].host, hostIndex);
                inside.push_back(w.controls[i].id);
            }
        }
        // The order is that of the snapshot, not of the ids: the arrows, 218, come before the
        // label, 216, and the time, 214.
        EXPECT_EQ(inside, (std::vector<int>{IDC_DAILY, IDC_WEEKLY, 203, 204, 205, 206, 207, 208,
                                            IDC_SUNDAY, IDC_MONTHLY, IDC_MONTH_DAY, IDC_DAY_SPIN,
                                            IDC_TIME_LABEL, IDC_TIME}));
    }
    // Without this, a snapshot lacking the host page would skip the checks above and still pass.
    EXPECT_TRUE(found);

    // The swap leaves m_host null for TearDown, and the site pointers taken above deliberately
    // outlive the window.
    DestroyWindow(std::exchange(m_host, nullptr));
    Pump();
    EXPECT_FALSE(IsWindow(m_dialog));
    ComPtr<IOleClientSite> after;
    // Having no site is not an error: the call succeeds and gives null once the host has taken its
    // site back.
    ASSERT_EQ(m_object->GetClientSite(after.put()), S_OK);
    EXPECT_EQ(after.get(), nullptr);
    // The site object is still alive through this reference, but it must report that its window is
    // gone instead of returning a stale handle.
    EXPECT_EQ(inPlaceSite->GetWindow(&parent), E_FAIL);
    ScheduleDescrDWM d{};
    EXPECT_EQ(m_control->setScheduleDescrDWM(&d), E_UNEXPECTED);
}

// Uses no fixture, because the tool is to write the keys and not DllRegisterServer called in this
// process. The first half checks each key, the second that unregistering removes them.
TEST(ScheduleRegistration, TheToolWritesTheControlsKeysAndRemovesThemAgain) {
    using platform::reg::GetString;
    ASSERT_EQ(RunTool({"-s", Library()}), 0);
    const std::u16string clsid = u"CLSID\\{966BDA06-BB2E-410A-9A87-7E7148FE1A1D}";
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid, u""), u"ScheduleDWM Class");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\ProgID", u""),
              u"TVGSchedules.ScheduleDWM.1");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\VersionIndependentProgID", u""),
              u"TVGSchedules.ScheduleDWM");
    // Kept because the bitmap and type library entries below are expected to name the very same
    // path.
    auto server = GetString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"");
    ASSERT_TRUE(server);
    EXPECT_NE(server->find(u"libTVGSchedules.so"), std::u16string::npos);
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"),
              u"Apartment");
    for (const char16_t* key : {u"\\Control", u"\\Insertable", u"\\Programmable"})
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, clsid + key)) << platform::ToUtf8(key);
    // The library's path followed by a resource id; 103 is IDB_SCHEDULEDWM.
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\ToolboxBitmap32", u""), *server + u", 103");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\MiscStatus", u""), u"0");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\MiscStatus\\1", u""), u"131473");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\TypeLib", u""),
              u"{F07B16B7-E01B-4E1C-8D8E-0B3EB9CFC3D8}");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, clsid + u"\\Version", u""), u"1.0");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"TVGSchedules.ScheduleDWM\\CurVer", u""),
              u"TVGSchedules.ScheduleDWM.1");
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"TVGSchedules.ScheduleDWM.1\\Insertable"));
    const std::u16string typelib = u"TypeLib\\{F07B16B7-E01B-4E1C-8D8E-0B3EB9CFC3D8}\\1.0";
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, typelib, u""), u"TVGSchedules 1.0 Type Library");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, typelib + u"\\0\\win32", u""), server);
    EXPECT_EQ(
        GetString(HKEY_CLASSES_ROOT, u"Interface\\{64BBD6F7-4F25-40ED-BBEF-5331A10C6D44}", u""),
        u"IScheduleDWM");
    EXPECT_EQ(
        GetString(HKEY_CLASSES_ROOT, u"Interface\\{B837A3C0-AA08-4F25-98AF-69DD317B6391}", u""),
        u"ITVGScheduleEvents");
    CLSID found{};
    // Resolves the ProgID as a container would, so the keys are shown to work together and not
    // only to exist.
    EXPECT_EQ(CLSIDFromProgID(kScheduleProgId, &found), S_OK);
    EXPECT_EQ(found, CLSID_ScheduleDWM);

    ASSERT_EQ(RunTool({"-s", "-u", Library()}), 0);
    for (const char16_t* gone :
         {u"CLSID\\{966BDA06-BB2E-410A-9A87-7E7148FE1A1D}", u"TVGSchedules.ScheduleDWM",
          u"TVGSchedules.ScheduleDWM.1", u"TypeLib\\{F07B16B7-E01B-4E1C-8D8E-0B3EB9CFC3D8}",
          u"Interface\\{64BBD6F7-4F25-40ED-BBEF-5331A10C6D44}"})
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, gone)) << platform::ToUtf8(gone);
    // Unregistering must take away the control's own subkey but leave the parent key, which all
    // classes share.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
}

}  // namespace
