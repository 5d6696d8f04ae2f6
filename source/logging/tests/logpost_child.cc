// A mail-plug-in-like process for the two-process test: it registers a Watchdog whose
// configuration manager reads the logger section's rule level from C:\section.txt,
// loads logpost by name and starts it, says it is ready, waits until the new rules
// admit the test event (the parent changes the section and pulses the change signal),
// then logs the event and stops. The first argument names the ready file. Exit codes: 0 done, 3
// logpost not usable, 4 the first rules already admitted the event, 5 the change never arrived.
#include <chrono>
#include <string>
#include <thread>

#include "fakes.h"
#include "logging/logpost.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/wintime.h"

namespace {

constexpr DWORD kTestEvent = 0x40100001;

int ReadLevel() {
    HANDLE h = CreateFileW(u"C:\\ipc\\section.txt", GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    char c = '0';
    DWORD read = 0;
    ReadFile(h, &c, 1, &read, nullptr);
    CloseHandle(h);
    return read == 1 ? c - '0' : 0;
}

void Touch(const WCHAR* path) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
    // Each child says it is ready under its own name.
    std::u16string ready = u"C:\\ipc\\child-ready-";
    for (const char* c = argc > 1 ? argv[1] : "0"; *c; ++c) ready += char16_t(*c);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<logtest::FakeCfgMgr> mgr;
    logtest::FakeCfgMgr::CreateObject(mgr.put());
    mgr->refresh = [](logtest::TraceValues& v) {
        v.path = u"C:\\childlogs";
        v.rules = {{0, 1, -1, ReadLevel()}};
    };
    logtest::WatchdogParts::cfg = platform::ComPtr<ICfgMgr>(mgr.get());
    DWORD cookie = logtest::RegisterFakeWatchdog();

    // The plug-ins' spelling of the name.
    HMODULE logpost = LoadLibraryW(u"LogPost.dll");
    auto start = logpost ? reinterpret_cast<LogPostStartFn>(GetProcAddress(logpost, "LogPostStart"))
                         : nullptr;
    auto stop =
        logpost ? reinterpret_cast<LogPostStopFn>(GetProcAddress(logpost, "LogPostStop")) : nullptr;
    if (!start || !stop || start() != S_OK) return 3;
    if (!Log::FilterEvent(kTestEvent)) return 4;
    Touch(ready.c_str());

    bool admitted = false;
    for (int i = 0; i < 6000 && !admitted; ++i) {
        admitted = !Log::FilterEvent(kTestEvent);
        if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (admitted) {
        auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
        args->dwCount = 1;
        args->args[0].SetOwnedString(u"after-reload");
        Log::DoReportEvent(kTestEvent, platform::TicksToFileTime(platform::NowTicks()), args,
                           {nullptr, 0, nullptr});
    }
    stop();
    CoRevokeClassObject(cookie);
    logtest::WatchdogParts::cfg.reset();
    mgr.reset();
    FreeLibrary(logpost);
    CoUninitialize();
    return admitted ? 0 : 5;
}
