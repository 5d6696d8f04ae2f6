// The store road of the run command's system with nothing faked, as a sender and a
// mail client meet it: this build installed by scripts/install.sh, the services from
// scripts/services.sh under `tvgsc run-all` (the service, rspamd, the SMTP host with
// the spam filter, the store host over the whole Maildir root). Mail goes in over SMTP
// and is read back the way a client reads it, through Dovecot's IMAP server:
//  - right after the 250, the listing never holds the EICAR attachment (delivered mail
//    waits where IMAP servers do not look, until its scan);
//  - GTUBE with EICAR lands in the junk folder with its attachment replaced and a
//    backup record of the original; EICAR to a second mailbox, made after the store
//    host started, is replaced too;
//  - a message with 1,001 parts or 33 levels of nesting, its EICAR past the limits,
//    reaches no folder as it was sent: it goes to quarantine, the mailbox gets a notice.
#include <sys/prctl.h>

#include <chrono>
#include <sstream>

#include "backup/backupvault.h"
#include "installed_root.h"
#include "platform/text.h"
#include "road_checks.h"
#include "rspamd_daemon.h"
#include "run_command.h"
#include "tests/testsamples.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr char kEicarMark[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
// The start of the EICAR text in base64, as an attachment carries it.
constexpr char kEicarBase64[] = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJE";
constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

std::vector<std::string> FilesOf(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

std::string Attachment(const std::string& name, const std::string& bytes) {
    return "Content-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
           "filename=\"" +
           name + "\"\r\n\r\n" + zimss_test::Base64(bytes) + "\r\n";
}

std::string Message(const std::string& to, const std::string& subject, const std::string& body) {
    return "From: sender@example.test\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject +
           "@example.test>\r\n"
           "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" +
           body;
}

std::string WithEicar(const std::string& to, const std::string& subject, const std::string& text) {
    return Message(to, subject,
                   "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                   "Content-Type: text/plain\r\n\r\n" +
                       text + "\r\n--B\r\n" + Attachment("eicar.com", zimss_test::Eicar()) +
                       "--B--\r\n");
}

std::string ManyParts(const std::string& to) {
    std::string body = "Content-Type: multipart/mixed; boundary=\"P\"\r\n\r\n";
    for (int i = 0; i < 1000; ++i) body += "--P\r\nContent-Type: text/plain\r\n\r\npart\r\n";
    body += "--P\r\n" + Attachment("eicar.com", zimss_test::Eicar()) + "--P--\r\n";
    return Message(to, "many-parts", body);
}

std::string Nested(const std::string& to) {
    std::string inner = Attachment("eicar.com", zimss_test::Eicar());
    for (int i = 33; i-- > 0;) {
        const std::string b = "N" + std::to_string(i);
        inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" +
                inner + "--" + b + "--\r\n";
    }
    return Message(to, "nested", inner);
}

class StoreProtect : public InstalledRoot {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        rspamdPort = tvg_rspamd::FreePort();
        ASSERT_GT(rspamdPort, 0);
        MakeRoot();
        Output installed = InstallAsRunCommand(TVG_SOURCE_DIR, bin, root, rspamdPort);
        ASSERT_EQ(installed.code, 0) << installed.text;
        mailRoot = root + "/c/ProgramData/TVG4Exchange/Mail";
        demo = root + kDemoMaildir;
        ASSERT_TRUE(supervisor.Start(prog));
        ASSERT_NE(WaitRunning(u"QTVG4E"), 0u) << Logs();
        for (const char16_t* name : {u"TVGRspamd", u"TVGSmtpHost", u"TVGStoreHost"})
            ASSERT_NE(WaitRunning(name), 0u) << platform::ToUtf8(name) << "\n" << Logs();
        ASSERT_TRUE(Until([&] { return tvg_rspamd::Pong(rspamdPort); })) << Logs();
        smtpPort = SmtpHostPort(root + "/svc/tvgsmtphost.out", 240s);
        ASSERT_NE(smtpPort, 0) << Logs();
        ASSERT_TRUE(WaitForText(root + "/svc/tvgstorehost.out", "watching 1 store(s)")) << Logs();
    }
    void TearDown() override {
        supervisor.Interrupt(180s);
        InstalledRoot::TearDown();
    }
    std::string Logs() {
        std::string all;
        for (const char* name : {"qtvg4e", "tvgrspamd", "tvgsmtphost", "tvgstorehost"})
            all += std::string("---- ") + name + "\n" + Slurp(root + "/svc/" + name + ".out");
        return all;
    }
    // Sends over SMTP; the server's answer to the data ("250 ...", or the refusal).
    std::string Send(const std::string& to, const std::string& text) {
        const std::string file = root + "/outgoing.eml";
        std::ofstream(file, std::ios::binary) << text;
        Output out = Shell("/usr/bin/python3",
                           {"-c",
                            "import smtplib, sys\n"
                            "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=600)\n"
                            "try:\n"
                            "    s.sendmail('sender@example.test', [sys.argv[2]],\n"
                            "               open(sys.argv[3], 'rb').read())\n"
                            "    print('250')\n"
                            "except smtplib.SMTPException as e:\n"
                            "    print('refused', e)\n",
                            std::to_string(smtpPort), to, file});
        return out.text;
    }
    // What a mail client reading the mailbox gets: every message of every folder.
    std::string Listing(const std::string& maildir) {
        Output out = Shell(
            "/usr/bin/python3",
            {std::string(TVG_SOURCE_DIR) + "/tests/e2e/imap_list.py", maildir, root + "/imap"});
        EXPECT_EQ(out.code, 0) << out.text;
        return out.text;
    }
    static bool HoldsEicar(const std::string& text) {
        return text.find(kEicarMark) != std::string::npos ||
               text.find(kEicarBase64) != std::string::npos;
    }
    // The scanned copy of the message with this subject in the folder, once published.
    std::string Published(const std::string& folder, const std::string& subject) {
        std::string found;
        Until([&] {
            for (const auto& sub : {"/new", "/cur"})
                for (const auto& f : FilesOf(folder + sub)) {
                    std::string text = Slurp(f);
                    if (text.find("Subject: " + subject + "\n") != std::string::npos) {
                        found = text;
                        return true;
                    }
                }
            return false;
        });
        return found;
    }
    LONG BackupCount() {
        ComPtr<IWatchdog> w = Watchdog();
        ComPtr<IUnknown> unk;
        ComPtr<IVaultGetter> getter;
        ComPtr<IVaultRecordset> set;
        LONG n = -1;
        if (w && w->GetBackup(unk.put()) == S_OK && unk.As(&getter) == S_OK &&
            getter->GetRecordset(nullptr, 0, nullptr, set.put()) == S_OK)
            set->GetRecordCount(&n);
        return n;
    }

    int rspamdPort = 0, smtpPort = 0;
    std::string mailRoot, demo;
    Supervisor supervisor;
};

TEST_F(StoreProtect, EveryMailboxAndFolderIsScannedBeforeAClientSeesIt) {
    // A second mailbox, made after the store host started.
    const std::string bob = mailRoot + "/example.test/bob";
    for (const char* sub : {"/tmp", "/new", "/cur"}) fs::create_directories(bob + sub);

    // EICAR to bob: right after the 250 a client sees no EICAR; then the scanned copy
    // with the notice in place of the attachment.
    ASSERT_EQ(
        Send("bob@example.test", WithEicar("bob@example.test", "to-bob", "Hello.")).substr(0, 3),
        "250")
        << Logs();
    EXPECT_FALSE(HoldsEicar(Listing(bob)));
    const std::string bobs = Published(bob, "to-bob");
    ASSERT_NE(bobs, "") << Logs();
    EXPECT_FALSE(HoldsEicar(bobs)) << bobs;
    EXPECT_NE(bobs.find(kNoticeMark), std::string::npos) << bobs;
    ASSERT_TRUE(Until([&] { return BackupCount() >= 1; })) << Logs();

    // GTUBE with EICAR: the junk folder, its attachment replaced, the original backed up.
    const LONG backups = BackupCount();
    ASSERT_EQ(Send("demo@example.test", WithEicar("demo@example.test", "spam-and-virus", kGtube))
                  .substr(0, 3),
              "250")
        << Logs();
    EXPECT_FALSE(HoldsEicar(Listing(demo)));
    const std::string junk = Published(demo + "/.Junk", "spam-and-virus");
    ASSERT_NE(junk, "") << Logs();
    EXPECT_FALSE(HoldsEicar(junk)) << junk;
    EXPECT_NE(junk.find(kNoticeMark), std::string::npos) << junk;
    ASSERT_TRUE(Until([&] { return BackupCount() > backups; })) << Logs();
    ComPtr<IVaultRecordset> set =
        BackupRecordWith(Watchdog().get(), u"msg_subject", "spam-and-virus");
    ASSERT_TRUE(set) << Logs();
    EXPECT_EQ(BackupContent(set.get()), zimss_test::Eicar());

    // Past the limits: withheld (quarantine and a notice), never readable as sent.
    struct Case {
        const char* subject;
        std::string text;
    } cases[] = {{"many-parts", ManyParts("demo@example.test")},
                 {"nested", Nested("demo@example.test")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        ASSERT_EQ(Send("demo@example.test", c.text).substr(0, 3), "250") << Logs();
        EXPECT_FALSE(HoldsEicar(Listing(demo)));
        ASSERT_TRUE(Until([&] {
            for (const auto& f : FilesOf(mailRoot + "/quarantine"))
                if (Slurp(f).find(std::string("Subject: ") + c.subject + "\n") != std::string::npos)
                    return true;
            return false;
        })) << Logs();
        const std::string listed = Listing(demo);
        EXPECT_FALSE(HoldsEicar(listed));
        EXPECT_NE(listed.find("it is in quarantine"), std::string::npos) << listed;
    }
    // Nothing anywhere in the mailboxes holds EICAR as sent.
    for (const std::string& box : {demo, bob}) EXPECT_FALSE(HoldsEicar(Listing(box))) << box;
}

}  // namespace
