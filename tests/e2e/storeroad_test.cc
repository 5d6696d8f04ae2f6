// The store road with nothing faked: the real service in an installed root, the store
// host tvgstorehost watching a Maildir with the plug-in tvg4evs25 that the store's
// registry names, the scanner manager and the libclamav engine behind it. A message
// with the EICAR test file attached gets its attachment replaced by the notice text
// (the default action for an infected attachment) and a backup record holding the
// original bytes; a clean message stays byte-identical; with the service stopped
// the store host keeps running and leaves mail as it is. With the virus-found notice
// set to mail the administrator, the mail reaches a loopback capture server with its
// macros filled from the scanned message, and the detection becomes a row of the
// statistics database.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backupvault.h"
#include "installed_root.h"
#include "message.h"
#include "platform/codepage.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/svc.h"
#include "platform/text.h"
#include "road_checks.h"
#include "sections/noticecfg.h"
#include "smtp_capture.h"
#include "tests/testsamples.h"
#include "tvgstat/istatmgr.h"

namespace {

using namespace e2e;
using platform::Bstr;

class StoreRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(RegisterStorePlugin());
        maildir = root + "/mail/user";
        for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(maildir + sub);
    }
    // Mail delivered before the host starts is scanned at start-up (the host sets its
    // watch first, so nothing falls between the two).
    void StartHost(std::vector<std::string> options = {"--threads", "2", "--retries", "2"}) {
        std::vector<std::string> args = {"--store", "First Storage Group=" + maildir,
                                         "--retry-seconds", "1", "--scan-existing"};
        args.insert(args.end(), options.begin(), options.end());
        DWORD pid = 0;
        host = platform::SpawnProcess(prog + "/tvgstorehost", args, &pid);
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
        std::string path = DeliverToMaildir(maildir, name, text);
        EXPECT_NE(path, "") << name;
        return path;
    }
    // Waits (bounded) until the store host cured the message in the file.
    static bool WaitCured(const std::string& path) {
        // The plug-in's notice carries its mark; the default configuration's notice texts
        // are those the installer writes.
        return WaitForText(path, std::string(storehost::kScanMarkHeader) + ": ",
                           std::chrono::seconds(120));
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

    ASSERT_TRUE(WaitCured(infected)) << Slurp(infected);
    auto message = storehost::MailMessage::Parse(Slurp(infected));
    bool replaced = false;
    for (const auto& item : message->items()) {
        if (item.kind != storehost::Item::Kind::Attachment) continue;
        EXPECT_EQ(item.fileName,
                  u"Malicious object EICAR-Test-File. File (eicar.com) was deleted by Quorvanta "
                  u"Mailward.txt");
        EXPECT_NE(item.content.find(platform::ToCodePage(u"Обнаружен вредоносный объект "
                                                         u"EICAR-Test-File. Файл (eicar.com) "
                                                         u"удален приложением TVG4Exchange",
                                                         1251)
                                        .text),
                  std::string::npos);
        EXPECT_EQ(item.content.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
        replaced = true;
    }
    EXPECT_TRUE(replaced);

    // The clean message was scanned and left alone: same bytes, same name.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Slurp(clean), cleanText);

    // The original attachment is in the backup storage, readable back.
    ComPtr<IVaultRecordset> set = BackupRecords(Watchdog().get(), 1);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->MoveFirst(), S_OK);
    EXPECT_EQ(BackupContent(set.get()), eicar);
}

// The host's default thread count against the default configuration's scanner, which
// queues five scans and refuses every scan beyond that at once, even while its four
// engines are only between two scans: a burst of mail, slow clean messages among
// infected ones, is scanned without one refused scan (with a single attempt a refused
// scan leaves its message infected).
TEST_F(StoreRoad, ABurstAtTheDefaultThreadCountHasNoScanRefused) {
    std::string noise(768 << 10, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    const std::string slow = zimss_test::MimeMessage("figures.bin", noise);
    const std::string infected = zimss_test::MimeMessage("eicar.com", zimss_test::Eicar());
    std::vector<std::string> cured;
    for (int i = 0; i < 24; ++i) {
        const std::string name = std::to_string(10 + i) + ".M1.host";
        if (i % 3 == 0)
            Deliver(name, slow);
        else
            cured.push_back(Deliver(name, infected));
    }
    StartHost({"--retries", "1"});
    const std::string mark = std::string(storehost::kScanMarkHeader) + ": ";
    auto left = [&] {
        return std::count_if(cured.begin(), cured.end(), [&](const std::string& path) {
            return Slurp(path).find(mark) == std::string::npos;
        });
    };
    Until([&] { return left() == 0; }, std::chrono::seconds(180));
    EXPECT_EQ(left(), 0);
}

TEST_F(StoreRoad, AVirusFoundIsMailedToTheAdministratorBackedUpAndCountedInTheStatistics) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    smtptest::CaptureServer smtp;
    ASSERT_NO_FATAL_FAILURE(RelayNoticesTo(smtp.port()));
    {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        MailVirusFoundNoticeTo(cfg.get(), u"admin@tvg.test",
                               u"%VIRUS_NAME% в %OBJECT_NAME% от %FROM%: %SUBJECT%");
        if (HasFatalFailure()) return;
    }
    const std::string eicar = zimss_test::Eicar();
    const std::string text =
        "From: Ivan Petrov <ivan@example.org>\r\nTo: maria@example.org\r\n"
        "Cc: boss@example.org\r\nSubject: Quarterly figures\r\n"
        "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe figures are attached.\r\n"
        "--B\r\nContent-Type: application/octet-stream; name=\"figures.com\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"figures.com\"\r\n\r\n" +
        zimss_test::Base64(eicar) + "\r\n--B--\r\n";
    const std::string path = Deliver("4.M1.host", text);
    StartHost();

    // The mail at the capture server: every macro of subject and body filled.
    auto mail = smtp.WaitFor(1);
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].All("rcpt"), std::vector<std::string>{"admin@tvg.test"});
    EXPECT_EQ(mail[0].Get("subject"),
              "EICAR-Test-File в figures.com от ivan@example.org: Quarterly figures");
    std::string body = mail[0].Get("body");
    std::erase(body, '\r');
    EXPECT_EQ(body.find('%'), std::string::npos) << body;
    for (const char* filled :
         {"TVG4Exchange (версия ", "От: ivan@example.org\n", "Кому: maria@example.org\n",
          "Копия: boss@example.org\n", "Тема сообщения: Quarterly figures\n",
          "figures.com содержит вредоносный объект \"EICAR-Test-File\"."})
        EXPECT_NE(body.find(filled), std::string::npos) << filled << "\n" << body;
    // The receive time and the action are texts of their own, never empty.
    EXPECT_EQ(body.find("Время получения сообщения: \n"), std::string::npos) << body;
    EXPECT_EQ(body.find("следующее действие: ."), std::string::npos) << body;
    EXPECT_EQ(body.find("(версия )"), std::string::npos) << body;
    EXPECT_EQ(mail[0].Get("defects"), "0");

    // The backup record: the original attachment with what the message said of it.
    ComPtr<IVaultRecordset> set = BackupRecords(Watchdog().get(), 1);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->MoveFirst(), S_OK);
    EXPECT_EQ(BackupContent(set.get()), eicar);
    EXPECT_EQ(BackupField(set.get(), u"source_file_name"), "figures.com");
    EXPECT_EQ(BackupField(set.get(), u"status"), "1");
    EXPECT_EQ(BackupField(set.get(), u"item_type"), "1");
    EXPECT_EQ(BackupField(set.get(), u"msg_from"), "ivan@example.org");
    EXPECT_EQ(BackupField(set.get(), u"msg_to"), "maria@example.org");
    EXPECT_EQ(BackupField(set.get(), u"msg_cc"), "boss@example.org");
    EXPECT_EQ(BackupField(set.get(), u"msg_subject"), "Quarterly figures");

    // The detection record: a scanstat row for the infected attachment, in the
    // database the statistics component keeps. Every object scanned has its row: the
    // clean body part (and the notice when the host sees the rewritten message again)
    // are there as clean objects, none of them backed up.
    const std::string database = StatDatabase(Watchdog().get());
    ASSERT_NE(database, "");
    using Row = StatRow;
    const Row detection = {
        "maria@example.org",         "ivan@example.org", "EICAR-Test-File", "3", "1",
        std::to_string(eicar.size())};
    const std::vector<Row> rows = StatRowsWhen(
        database,
        "SELECT recipients, senderaddr, virusname, verdict, issaved, objsize FROM scanstat"
        " ORDER BY id",
        6, [&](const std::vector<Row>& r) {
            return r.size() >= 2 && std::count(r.begin(), r.end(), detection) == 1;
        });
    EXPECT_EQ(std::count(rows.begin(), rows.end(), detection), 1);
    ASSERT_GE(rows.size(), 2u);
    for (const Row& r : rows) {
        if (r == detection) continue;
        EXPECT_EQ(Row(r.begin(), r.begin() + 5),
                  (Row{"maria@example.org", "ivan@example.org", "Unknown", "1", "0"}));
    }
    EXPECT_TRUE(WaitCured(path));
}

TEST_F(StoreRoad, WithTheServiceOutOfReachMailIsLeftAsItIsAndTheHostKeepsRunning) {
    ASSERT_NO_FATAL_FAILURE(StopAndDisableService());

    std::string text = zimss_test::MimeMessage("eicar.com", zimss_test::Eicar());
    std::string path = Deliver("3.M1.host", text);
    // Retries enough to outlast the test: a message whose retries run out is withheld.
    StartHost({"--threads", "2", "--retries", "1000"});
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
