// The anti-spam road below the SMTP sink with nothing faked: the real service in an
// installed root, its default configuration pointed at an rspamd started from the
// root's own launcher, and this process as the sink's: the scanner manager registered
// as "ExchangeSmtpEvents", its in-process engine host loading SpamEngineBridge, which
// loads the anti-spam libraries beside it. Messages go in through the object store
// with the envelope lines at their head, as the sink writes them; the spam category
// comes back in the result record. With rspamd gone the scan ends as a scan error,
// never as a clean verdict.
#include <chrono>
#include <string>

#include "installed_root.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/text.h"
#include "processes.h"
#include "road_checks.h"
#include "rspamd_daemon.h"
#include "scanner/iscannermgr.h"
#include "streamstore/iblobstore.h"

namespace {

using platform::Bstr;
using platform::ComPtr;

std::string Envelope(const std::string& from) {
    return "HELO: 192.0.2.10\nHELONAME: mail.example.com\nMAIL FROM: " + from +
           "\nRCPT TO: bob@example.org\nDATA\n";
}

std::string Message(const std::string& extraHeaders, const std::string& body) {
    return "From: Alice <alice@example.com>\nTo: bob@example.org\nSubject: Delivery plan\nDate: " +
           e2e::MailDateNow() + "\nMessage-ID: <m-" + std::to_string(std::rand()) +
           "@example.com>\n" + extraHeaders + "\n" + body;
}

class SpamEngineScan : public e2e::InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(daemon.Start(prog + "/rspamd", root + "/rspamd")) << daemon.Log();
        // The configuration names the daemon; the engine reads it when it starts.
        auto cfg = Config();
        ASSERT_TRUE(cfg);
        Bstr setting(platform::ToUtf16("rspamd=" + daemon.Address() + "; reject=15; add_header=6"));
        auto daemonSetting = [&](IScanMgrCfg2* section) {
            BSTR before = nullptr;
            ASSERT_EQ(section->getSpamFilterSetting(&before), S_OK);
            // The default configuration names none: rspamd on 127.0.0.1:11333 with the
            // thresholds of its own configuration.
            EXPECT_EQ(platform::ToUtf8(before ? before : u""), "");
            SysFreeString(before);
            ASSERT_EQ(section->setSpamFilterSetting(setting.get()), S_OK);
        };
        ASSERT_EQ(e2e::EditSection<IScanMgrCfg2>(cfg.get(), IID_IScanMgrCfg, daemonSetting), S_OK);

        ASSERT_EQ(CoCreateInstance(CLSID_ScannerMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IScannerMgrControl, control.put_void()),
                  S_OK);
        ASSERT_EQ(control.As(&scanner), S_OK);
        Bstr client(kSmtpClientName);
        ASSERT_EQ(control->Init(client.get()), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                                   store.put_void()),
                  S_OK);
    }
    void TearDown() override {
        if (control) {
            EXPECT_EQ(control->Term(), S_OK);
        }
        scanner.reset();
        control.reset();
        store.reset();
        daemon.Stop();
        InstalledRoot::TearDown();
    }

    // One message through the scanner manager as the SMTP sink scans it (flags 2).
    ScanResultT Scan(const std::string& content, DWORD timeLimit = 30000) {
        ScanResultT r{};
        ComPtr<IBlobStream> blob;
        EXPECT_EQ(store->CreateObject(0, DWORD(content.size()), blob.put()), S_OK);
        if (!blob) return r;
        ComPtr<IStream> stream;
        EXPECT_EQ(blob.As(&stream), S_OK);
        ULONG wrote = 0;
        EXPECT_EQ(stream->Write(content.data(), ULONG(content.size()), &wrote), S_OK);
        GUID id{};
        EXPECT_EQ(blob->GetId(&id), S_OK);
        stream.reset();
        blob.reset();
        EXPECT_EQ(scanner->Scan(id, 2, timeLimit, &r), S_OK);
        SysFreeString(r.bsObjectName);
        r.bsObjectName = nullptr;
        store->DeleteObject(id);
        return r;
    }

    tvg_rspamd::Daemon daemon;
    ComPtr<IScannerMgrControl> control;
    ComPtr<IScannerMgr> scanner;
    ComPtr<IBlobStore> store;
};

TEST_F(SpamEngineScan, TheSmtpClientGetsTheCategoryAndNoVerdictWhenTheDaemonIsGone) {
    const std::string gtube =
        Envelope("alice@example.com") +
        Message("", "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n");
    std::string text;
    for (int i = 0; text.size() < 5000; ++i)
        text += "Item " + std::to_string(i) + ": the spare parts arrive next week.\n";
    const std::string ham = Envelope("alice@example.com") + Message("", text);
    const std::string autoReply =
        Envelope("alice@example.com") + Message("Auto-Submitted: auto-replied\n", "I am away.\n");

    struct Case {
        const char* what;
        const std::string& content;
        DWORD verdict;
    } cases[] = {{"GTUBE", gtube, 9}, {"5 KiB of ham", ham, 0}, {"an auto-reply", autoReply, 1}};
    for (const auto& c : cases) {
        ScanResultT r = Scan(c.content);
        EXPECT_EQ(r.dwStatus, DWORD(sresultAvClean)) << c.what << "\n" << daemon.Log();
        EXPECT_EQ(r.dwVerdict, c.verdict) << c.what;
    }

    // The daemon stopped: the engine fails the check, the manager restarts it, and the
    // record says scan error with no category.
    daemon.Stop();
    auto start = std::chrono::steady_clock::now();
    ScanResultT r = Scan(gtube, 2000);
    EXPECT_EQ(r.dwStatus, DWORD(sresultAvScanError));
    EXPECT_EQ(r.dwVerdict, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Back on the same port: the restarted engine finds it.
    ASSERT_TRUE(daemon.Start(prog + "/rspamd", root + "/rspamd", daemon.Port())) << daemon.Log();
    r = Scan(gtube);
    EXPECT_EQ(r.dwStatus, DWORD(sresultAvClean));
    EXPECT_EQ(r.dwVerdict, 9u);
}

}  // namespace
