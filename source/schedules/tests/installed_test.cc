// The schedule control on a machine root that scripts/install.sh installed: made by
// its ProgID through CoCreateInstance from that root's registration (the installed
// library, not the build's), in a container's ActiveX host window, and used there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/ole.h"
#include "processes.h"
#include "schedules/tvgschedules.h"
#include "testing/temp_root.h"

namespace {

using namespace schedules;
using platform::ComPtr;

// scripts/install.sh into this test's root, which TVG_ROOT names.
int Install() {
    // The script's exit status goes straight back to the caller, which wants 0. The build's binary
    // directory is the script's one argument.
    return e2e::RunProgram("/bin/bash", {std::string(TVG_SOURCE_DIR) + "/scripts/install.sh",
                                         platform::testing::BinDir()});
}

// Runs until the thread's queue is empty and never waits for more. A null window filter takes
// messages of every window this thread owns.
void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// Counts change events only. It is attached after the schedule is shown, so the count covers the
// simulated input alone.
class Counter final : public platform::ComObject<Counter, ITVGScheduleEvents> {
public:
    HRESULT OnModified() override {
        ++count;
        return S_OK;
    }
    int count = 0;
};

TEST(ScheduleInstalled, TheControlIsMadeByItsProgIdFromTheInstalledRegistration) {
    ASSERT_EQ(Install(), 0);
    const std::string prog = platform::testing::TestRoot() + "/c/Program Files/TVG4Exchange";
    ASSERT_TRUE(std::filesystem::exists(prog + "/libTVGSchedules.so"));
    // The key is spelled out here instead of being built from CLSID_ScheduleDWM, so a changed
    // class id cannot slip through unnoticed.
    auto server = platform::reg::GetString(
        HKEY_CLASSES_ROOT, u"CLSID\\{966BDA06-BB2E-410A-9A87-7E7148FE1A1D}\\InprocServer32", u"");
    ASSERT_TRUE(server);
    // The registry holds the Windows form of the path, while the file check above used the same
    // place under the root's "c" directory.
    EXPECT_EQ(*server, u"C:\\Program Files\\TVG4Exchange\\libTVGSchedules.so");

    // The inner block makes every ComPtr release its object before CoFreeUnusedLibraries and
    // CoUninitialize run below it.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(kScheduleProgId, &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_ScheduleDWM);
        ComPtr<IScheduleDWM> direct;
        // This instance gets no site or window. It shows that registration alone is enough to make
        // the class before a host takes part.
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScheduleDWM,
                                   direct.put_void()),
                  S_OK);

        // As a console page hosts it: an ActiveX host window named by the ProgID.
        HWND frame = CreateWindowExW(0, WC_DIALOGW, u"Расписание", WS_POPUP | WS_VISIBLE, 0, 0, 300,
                                     200, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(frame, nullptr);
        HWND ax = CreateWindowExW(0, AXHOST_CLASSW, kScheduleProgId, WS_CHILD | WS_VISIBLE, 5, 5,
                                  274, 226, frame, reinterpret_cast<HMENU>(301), nullptr, nullptr);
        ASSERT_NE(ax, nullptr);
        ComPtr<IUnknown> made;
        ASSERT_EQ(AxHostGetControl(ax, made.put()), S_OK);
        ComPtr<IOleObject> object;
        ASSERT_EQ(made->QueryInterface(IID_IOleObject, object.put_void()), S_OK);
        // The host activated it in place: its window is there, inside the host.
        ComPtr<IScheduleDWM> control;
        ASSERT_EQ(made->QueryInterface(IID_IScheduleDWM, control.put_void()), S_OK);
        ComPtr<IOleInPlaceObject> inPlace;
        ASSERT_EQ(made->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void()), S_OK);
        HWND dialog = nullptr;
        ASSERT_EQ(inPlace->GetWindow(&dialog), S_OK);
        // No DoVerb is called here, so a dialog under the host window means the host did the
        // activation itself.
        EXPECT_EQ(GetParent(dialog), ax);

        ComPtr<Counter> sink;
        ASSERT_EQ(Counter::CreateObject(sink.put()), S_OK);
        // Day 12 differs from the 27 typed later, and atUpd selects the launch-time label checked
        // below.
        ScheduleDescrDWM shown{atUpd, stDaily, 0, 12, FILETIME{0, 0}};
        ASSERT_EQ(control->setScheduleDescrDWM(&shown), S_OK);
        ASSERT_EQ(control->setEventSink(sink.get()), S_OK);
        // The control's texts come from the installed library's resources.
        WCHAR label[64];
        // The numeric ids match the IDC_ constants of scheduledwm.h, which this file does not
        // include: 216 is the time label, 210 the monthly radio, 211 the day edit.
        GetDlgItemTextW(dialog, 216, label, 64);
        EXPECT_EQ(std::u16string(label), u"В&ремя запуска:");
        ASSERT_TRUE(platform::ui::Click(GetDlgItem(dialog, 210)));
        Pump();
        ASSERT_TRUE(platform::ui::TypeText(GetDlgItem(dialog, 211), u"27"));
        Pump();
        // One event for the radio and one for the typed text: "27" counts once, not once per
        // digit.
        EXPECT_EQ(sink->count, 2);
        ScheduleDescrDWM* read = nullptr;
        ASSERT_EQ(control->getScheduleDescrDWM(&read), S_OK);
        EXPECT_EQ(read->st, stMonthly);
        EXPECT_EQ(read->ulMonthDay, 27u);
        // The record is allocated for the caller, who frees it with the COM task allocator.
        CoTaskMemFree(read);

        // The control is closed while its host window still stands, and only then is the frame
        // destroyed.
        object->Close(OLECLOSE_NOSAVE);
        DestroyWindow(frame);
        Pump();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
}

}  // namespace
