// The notifier in the installed service: the real zimtvgesrv started by the
// supervisor with the default configuration, a client in this process queues
// notifications through IWatchdog::GetNotifier across the process boundary, and a
// loopback capture server and the event log show what the service sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/notify/mailrelay.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/com.h"
#include "platform/computer.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/svc.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "sections/noticecfg.h"
#include "service/svcrpc.h"
#include "smtp_capture.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Runs the real service from a temporary folder and follows two notifications from the client's
// call to their arrival. SetUp lays out the program, its libraries and its configuration and
// registers the libraries. The test must then set the mail relay in the registry before it starts
// the service. Notify returns as soon as a message is queued, so both results are waited for: the
// mail at the capture server, the record by polling in Notifications.
class NotifierInService : public ::testing::Test {
protected:
    void SetUp() override {
        bin = platform::testing::BinDir();
        folder = platform::testing::TestRoot() + "/c/Program Files/TVG4Exchange";
        fs::create_directories(folder);
        // copy_file and create_symlink throw when the target exists, so the folder has to be new
        // for the test.
        fs::copy_file(bin + "/zimtvgesrv", folder + "/zimtvgesrv");
        for (auto& e : fs::directory_iterator(bin))
            if (e.path().extension() == ".so")
                fs::create_symlink(e.path(), folder + "/" + e.path().filename().string());
        for (const char* lib : {"Config", "OutsideSections", "TraceCfg", "NoticeCfg", "Updater",
                                "ScanKeeper", "tvgstat", "Notifier", "Tasker", "tvgreps"})
            ASSERT_EQ(Run(bin + "/tvgregsvr", {"-s", bin + "/lib" + lib + ".so"}), 0) << lib;
        fs::copy_file(TVG_DEFAULT_CONF, folder + "/zimtvgesrv.conf");
    }
    void TearDown() override {
        // Acts only when the service still has a process, as after an assertion that left the test
        // early; a complete run has already stopped it.
        if (platform::svc::ServiceProcessId(u"QTVG4E")) Run(bin + "/tvgsc", {"stop", "QTVG4E"});
    }
    static int Run(const std::string& program, const std::vector<std::string>& args) {
        DWORD pid = 0;
        platform::SpawnOptions options;
        // A leak report would change the child's exit code, and the callers compare that code with
        // 0.
        options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        HANDLE h = platform::SpawnProcess(program, args, &pid, options);
        // -1 marks a program that could not be started, so a check against 0 fails for it too.
        if (!h) return -1;
        WaitForSingleObject(h, 120000);
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return int(code);
    }
    static std::vector<platform::eventlog::Record> Notifications(std::size_t expected) {
        platform::eventlog::Filter f;
        f.source = u"ZTR";
        f.eventId = 0x41090001;
        std::vector<platform::eventlog::Record> got;
        // 1200 rounds of 50 ms give up after about a minute. Whatever was read last is returned,
        // so the caller must check the count itself.
        for (int i = 0; i < 1200; ++i) {  // a deadlock guard
            got = platform::eventlog::Read(f);
            if (got.size() >= expected) break;
            Sleep(50);
        }
        return got;
    }

    std::string bin, folder;
};

TEST_F(NotifierInService, PlugInsQueueMailAndEventLogNotificationsWithTheService) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    smtptest::CaptureServer smtp;
    // The relay is set before the service starts, so that its mail goes to the capture server on
    // this machine.
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        0);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                      DWORD(smtp.port())),
              0);
    ASSERT_EQ(Run(folder + "/zimtvgesrv", {"-Service"}), 0);
    ASSERT_EQ(Run(bin + "/tvgsc", {"start", "QTVG4E"}), 0);

    // The block below ends before CoUninitialize, because the interface pointers in it must be
    // released while COM is still initialised.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        platform::ComPtr<IWatchdog> w;
        // CLSCTX_LOCAL_SERVER asks for the object in the service's process, so the calls below
        // cross the process boundary.
        ASSERT_EQ(CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                   w.put_void()),
                  S_OK);
        // The default configuration: the notification address and a template that
        // never mails the (forgeable) sender of a message.
        platform::ComPtr<IUnknown> cfgUnk;
        ASSERT_EQ(w->GetConfig(cfgUnk.put()), S_OK);
        platform::ComPtr<ICfgMgr> cfg;
        ASSERT_EQ(cfgUnk.As(&cfg), S_OK);
        BSTR ns = SysAllocString(u"local");
        platform::ComPtr<IUnknown> section;
        ASSERT_EQ(cfg->RequestObject(ns, IID_INoticeCfg, FALSE, section.put(), nullptr), S_OK);
        SysFreeString(ns);
        platform::ComPtr<INoticeCfg> notice;
        ASSERT_EQ(section.As(&notice), S_OK);
        BSTR addr = nullptr;
        ASSERT_EQ(notice->getNotificationAddr(&addr), S_OK);
        EXPECT_EQ(std::u16string(addr), u"ZTR");
        SysFreeString(addr);
        UINT count = 0;
        NotifyItemT* items = nullptr;
        ASSERT_EQ(notice->getNotificationsByType(nttVirusFound, &count, &items), S_OK);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(items[0].dwEmailNotifySenders, 0u);
        EXPECT_EQ(items[0].dwEvtlogNotifyEnabled, 1u);
        EXPECT_EQ(std::u16string(items[0].bsSubj), u"Обнаружен вредоносный объект");
        EXPECT_NE(std::u16string(items[0].bsBody).find(u"\r\n\r\nОт: %FROM%\r\n"),
                  std::u16string::npos);
        // The item's own contents are released first, then the array that holds it; one clear is
        // enough because count is 1.
        NotifyItemClear(items[0]);
        CoTaskMemFree(items);

        platform::ComPtr<IUnknown> unk;
        ASSERT_EQ(w->GetNotifier(unk.put()), S_OK);
        platform::ComPtr<INotifier> n;
        ASSERT_EQ(unk.As(&n), S_OK);
        // This sender must not appear in the mail: the envelope check below expects the configured
        // address instead.
        BSTR from = SysAllocString(u"forged@evil.test");
        BSTR to = SysAllocString(u"admin@tvg.test");
        BSTR subject = SysAllocString(u"Обнаружен вредоносный объект");
        BSTR body = SysAllocString(u"EICAR-Test-File в вложении");
        EXPECT_EQ(n->Notify(kNotifyMail, from, to, subject, body), S_OK);
        EXPECT_EQ(n->Notify(kNotifyEventLog, nullptr, nullptr, subject, body), S_OK);
        // The strings stay the caller's, so they can be freed although the messages may still be
        // waiting in the service's queue.
        for (BSTR b : {from, to, subject, body}) SysFreeString(b);
    }
    CoUninitialize();

    auto mail = smtp.WaitFor(1);
    ASSERT_EQ(mail.size(), 1u);
    WCHAR host[256];
    DWORD size = 256;
    // On input size is the room in the buffer, on success the length without the terminating null,
    // which the next line uses as the string's length.
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, host, &size));
    EXPECT_EQ(mail[0].Get("mail_from"), "ZTR@" + platform::ToUtf8(std::u16string(host, size)));
    EXPECT_EQ(mail[0].All("rcpt"), std::vector<std::string>{"admin@tvg.test"});
    EXPECT_EQ(mail[0].Get("subject"), "Обнаружен вредоносный объект");
    EXPECT_EQ(mail[0].Get("defects"), "0");
    auto logged = Notifications(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(
        logged[0].strings,
        std::vector<std::u16string>{u"Обнаружен вредоносный объект\r\nEICAR-Test-File в вложении"});

    // The stop is part of the test: the service must still end in order after it has sent both
    // messages.
    ASSERT_EQ(Run(bin + "/tvgsc", {"stop", "QTVG4E"}), 0);
}

}  // namespace
