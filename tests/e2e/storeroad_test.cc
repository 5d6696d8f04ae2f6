// The store road with nothing faked: the real service in an installed root, the store
// host tvgstorehost watching a Maildir with the plug-in tvg4evs25 that the store's
// registry names, the scanner manager and the libclamav engine behind it. A message
// with the EICAR test file attached gets its attachment replaced by the notice text
// (the default action for an infected attachment) and a backup record holding the
// original bytes; a clean message stays byte-identical; with the service stopped
// the store host keeps running and leaves mail as it is.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/backupvault.h"
#include "installed_root.h"
#include "message.h"
#include "platform/eventlog.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "tests/testsamples.h"

namespace {

using namespace e2e;

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class StoreRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Run(prog + "/tvgreg",
                      {"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan",
                       "Library", "sz", "C:\\Program Files\\TVG4Exchange\\tvg4evs25.dll"}),
                  0);
        maildir = root + "/mail/user";
        for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir + sub);
    }
    // Mail delivered before the host starts is scanned at start-up (the host sets its
    // watch first, so nothing falls between the two).
    void StartHost() {
        DWORD pid = 0;
        host = platform::SpawnProcess(prog + "/tvgstorehost",
                                      {"--store", "First Storage Group=" + maildir, "--threads", "2",
                                       "--retry-seconds", "1", "--retries", "2", "--scan-existing"},
                                      &pid);
        ASSERT_NE(host, nullptr);
        hostPid = pid;
    }
    void TearDown() override {
        if (host) {
            ::kill(pid_t(hostPid), SIGTERM);
            EXPECT_EQ(WaitForSingleObject(host, 60000), WAIT_OBJECT_0);
            DWORD code = 1;
            GetExitCodeProcess(host, &code);
            EXPECT_EQ(code, 0u);
            CloseHandle(host);
        }
        InstalledRoot::TearDown();
    }
    std::string Deliver(const std::string& name, const std::string& text) {
        std::string tmp = maildir + "/tmp/" + name;
        std::ofstream(tmp, std::ios::binary) << text;
        std::string path = maildir + "/new/" + name;
        EXPECT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
        return path;
    }
    // Waits (bounded) until the file's text satisfies the condition.
    bool WaitFor(const std::string& path, const std::function<bool(const std::string&)>& done) {
        for (int i = 0; i < 1200; ++i) {
            if (done(Slurp(path))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string maildir;
    HANDLE host = nullptr;
    DWORD hostPid = 0;
};

TEST_F(StoreRoad, InfectedAttachmentIsReplacedAndBackedUpAndACleanMessageStaysAsItWas) {
    std::string eicar = zimss_test::Eicar();
    std::string cleanText = zimss_test::MimeMessage("notes.txt", "Meeting at ten.");
    std::string infectedText = zimss_test::MimeMessage("eicar.com", eicar);
    std::string clean = Deliver("1.M1.host,S=" + std::to_string(cleanText.size()), cleanText);
    std::string infected = Deliver("2.M1.host", infectedText);
    StartHost();

    ASSERT_TRUE(WaitFor(infected, [](const std::string& t) {
        return t.find("was deleted by Quorvanta Mailward") != std::string::npos;
    })) << Slurp(infected);
    auto message = storehost::MailMessage::Parse(Slurp(infected));
    bool replaced = false;
    for (const auto& item : message->items()) {
        if (item.kind != storehost::Item::Kind::Attachment) continue;
        EXPECT_EQ(item.fileName,
                  u"Malicious object EICAR-Test-File. File (eicar.com) was deleted by Quorvanta "
                  u"Mailward.txt");
        EXPECT_NE(item.content.find("Virus EICAR-Test-File. File (eicar.com) was deleted"),
                  std::string::npos);
        EXPECT_EQ(item.content.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
        replaced = true;
    }
    EXPECT_TRUE(replaced);

    // The clean message was scanned and left alone: same bytes, same name.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(clean), cleanText);

    // The original attachment is in the backup storage, readable back.
    ComPtr<IWatchdog> w = Watchdog();
    ASSERT_TRUE(w);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(w->GetBackup(unk.put()), S_OK);
    ComPtr<IVaultGetter> getter;
    ASSERT_EQ(unk.As(&getter), S_OK);
    bool found = false;
    for (int i = 0; i < 100 && !found; ++i) {
        ComPtr<IVaultRecordset> set;
        ASSERT_EQ(getter->GetRecordset(nullptr, 0, nullptr, set.put()), S_OK);
        LONG count = 0;
        ASSERT_EQ(set->GetRecordCount(&count), S_OK);
        if (count > 0) {
            ASSERT_EQ(set->MoveFirst(), S_OK);
            ComPtr<IStream> stream;
            ASSERT_EQ(set->GetObjectStream(stream.put()), S_OK);
            std::string bytes(4096, '\0');
            ULONG n = 0;
            stream->Read(bytes.data(), ULONG(bytes.size()), &n);
            bytes.resize(n);
            EXPECT_EQ(bytes, eicar);
            found = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(found);
}

// A stopped service is started again by the first activation, as the platform does
// for a local service; one that cannot be started is a disabled one.
TEST_F(StoreRoad, WithTheServiceOutOfReachMailIsLeftAsItIsAndTheHostKeepsRunning) {
    ASSERT_EQ(Run(prog + "/tvgsc", {"stop", "QTVG4E"}), 0);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, 0x80000000);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"QTVG4E", SERVICE_CHANGE_CONFIG);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    std::string text = zimss_test::MimeMessage("eicar.com", zimss_test::Eicar());
    std::string path = Deliver("3.M1.host", text);
    StartHost();
    // The first attempt finds the service disabled; the retry within 20 s is refused
    // by the guard without going near the service.
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    bool disabled = false, guarded = false;
    for (int i = 0; i < 300 && !guarded; ++i) {
        for (const auto& r : platform::eventlog::Read(f)) {
            if (r.eventId == 0x81060007u) disabled = true;
            if (r.eventId == 0x81060006u) guarded = true;
        }
        if (!guarded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(disabled);
    EXPECT_TRUE(guarded);
    EXPECT_EQ(Slurp(path), text);
    EXPECT_EQ(WaitForSingleObject(host, 0), WAIT_TIMEOUT);  // still running
}

}  // namespace
