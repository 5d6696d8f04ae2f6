// The SMTP road with no fake of the service: the real service in an installed root,
// the sink tvg4esmtp created by its ProgID and loaded into this process (standing in
// for the SMTP service, whose message objects are doubles), the scanner manager in
// this process scanning as client "ExchangeSmtpEvents" through an in-process engine
// host, and a test engine registered in place of the anti-spam engine that answers
// the category a header of the message names. Each category meets the action its
// rule configures; the backup, the statistics and the notification arrive at the
// service's components.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakemessage.h"
#include "installed_root.h"
#include "platform/eventlog.h"
#include "road_checks.h"

namespace {

using namespace e2e;
using smtpfake::Make;

constexpr char kRejectAnswer[] = "550 5.7.1 Requested action not taken: message refused\r\n";

struct SpamRow {
    std::string sender;
    int category, action, saved;
};

class SmtpRoad : public InstalledRoot {
protected:
    void SetUp() override {
        InstalledRoot::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(RegisterSmtpSink());
        ASSERT_EQ(Run(prog + "/tvgreg", {"set", "HKLM\\Software\\TVG4Exchange\\EngineHost\\Engines",
                                         "libSmtpTestEngine.so", "sz", "SmtpTestEngine"}),
                  0);
        ASSERT_NO_FATAL_FAILURE(Configure());
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"Tvg4esmtp.SmtpEvtFilter", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISmtpInCommandSink,
                                   sink.put_void()),
                  S_OK);
    }
    void TearDown() override {
        sink.reset();
        InstalledRoot::TearDown();
    }

    // The engine of the SMTP client is the test engine; one rule per category; a
    // notification of found spam into the event log.
    void Configure() {
        ComPtr<ICfgMgr> cfg = Config();
        ASSERT_TRUE(cfg);
        auto testEngine = [](IScanMgrCfg* section) {
            EditClientEngine(section, u"ExchangeSmtpEvents", [](ClientEngineT& engine) {
                SysFreeString(engine.EngineDll);
                engine.EngineDll =
                    SysAllocString(u"C:\\Program Files\\TVG4Exchange\\SmtpTestEngine.dll");
            });
        };
        auto rules = [](IASRulesCfg* section) {
            SetSpamRules(section, asatReject, asatDelete, asatToJunk, u"[FORMAL] ");
        };
        auto notice = [](INoticeCfg* section) {
            AddNotice(section, nttSpamFound, u"Spam", u"Spam: %SUBJECT%", u"%ACTION%", nullptr);
        };
        ASSERT_EQ(EditSection<IScanMgrCfg>(cfg.get(), IID_IScanMgrCfg, testEngine), S_OK);
        ASSERT_EQ(EditSection<IASRulesCfg>(cfg.get(), IID_IASRulesCfg, rules), S_OK);
        ASSERT_EQ(EditSection<INoticeCfg>(cfg.get(), IID_INoticeCfg, notice), S_OK);
    }

    ComPtr<smtpfake::Message> Message(const std::string& subject, const std::string& headers,
                                      const std::string& body) {
        auto m = Make<smtpfake::Message>();
        m->content = "From: sender@example.org\r\nTo: rcpt@example.com\r\nSubject: " + subject +
                     "\r\n" + headers + "\r\n" + body;
        m->strings[IMMPID_MP_SENDER_ADDRESS_SMTP] = "sender@example.org";
        m->strings[IMMPID_MP_RFC822_MSG_SUBJECT] = subject;
        m->strings[IMMPID_MP_CONNECTION_IP_ADDRESS] = "127.0.0.1";
        m->strings[IMMPID_MP_HELO_DOMAIN] = "client.example";
        m->recipients = {"rcpt@example.com"};
        return m;
    }
    HRESULT Send(smtpfake::Message* m, smtpfake::Context* c) {
        return sink->OnSmtpInCommand(nullptr, nullptr, m, c);
    }

    // The statistics rows, once at least `want` of them are there (bounded wait).
    std::vector<SpamRow> SpamRows(std::size_t want) {
        const std::string database = StatDatabase(Watchdog().get());
        const std::vector<StatRow> rows = StatRowsWhen(
            database,
            "SELECT senderaddr, sclrate, appliedaction, issaved FROM asscanstat ORDER BY id", 4,
            [want](const std::vector<StatRow>& r) { return r.size() >= want; });
        std::vector<SpamRow> out;
        for (const auto& r : rows)
            out.push_back(
                {r[0], std::atoi(r[1].c_str()), std::atoi(r[2].c_str()), std::atoi(r[3].c_str())});
        return out;
    }

    ComPtr<ISmtpInCommandSink> sink;
};

TEST_F(SmtpRoad, EachCategoryMeetsTheActionOfItsRule) {
    // Spam: refused with the exact answer, backed up first.
    auto spam = Message("Road reject", "X-Test-Category: 9\r\n", "reject me\r\n");
    auto spamContext = Make<smtpfake::Context>();
    EXPECT_EQ(Send(spam.get(), spamContext.get()), EXPE_S_CONSUMED);
    EXPECT_EQ(spamContext->response, kRejectAnswer);
    EXPECT_EQ(spamContext->statusCode, 550u);
    // The engine read the session's envelope ahead of the message.
    EXPECT_EQ(Slurp(root + "/smtptestengine/last"),
              "HELO: 127.0.0.1\nHELONAME: client.example\nMAIL FROM: sender@example.org\n"
              "RCPT TO: rcpt@example.com\nDATA\n"
              "From: sender@example.org\nTo: rcpt@example.com\nSubject: Road reject\n"
              "X-Test-Category: 9\n\nreject me\n");

    // Suspicious: dropped with an acceptance that names the message.
    auto dropped = Message("Road delete", "X-Test-Category: 5\r\n", "drop me\r\n");
    dropped->strings[IMMPID_MP_RFC822_MSG_ID] = "<road-5@example.org>";
    auto dropContext = Make<smtpfake::Context>();
    EXPECT_EQ(Send(dropped.get(), dropContext.get()), EXPE_S_CONSUMED);
    EXPECT_EQ(dropContext->response, "250 2.6.0 <road-5@example.org> Queued mail for delivery\r\n");

    // Obscene: to junk, the spam level raised above the junk boundary (4).
    auto junk = Message("Road junk", "X-Test-Category: 3\r\n", "junk me\r\n");
    std::string junkContent = junk->content;
    auto junkContext = Make<smtpfake::Context>();
    EXPECT_EQ(Send(junk.get(), junkContext.get()), S_OK);
    EXPECT_EQ(junk->SpamLevel(), 5u);
    EXPECT_EQ(junk->content, junkContent);

    // Formal: passed with the subject marked and the body byte for byte.
    const std::string body =
        "--b\r\nContent-Type: text/plain\r\n\r\n  spaced line \r\n\r\n--b--\r\n";
    auto formal = Message(
        "Road mark", "X-Test-Category: 1\r\nContent-Type: multipart/mixed; boundary=b\r\n", body);
    auto formalContext = Make<smtpfake::Context>();
    EXPECT_EQ(Send(formal.get(), formalContext.get()), S_OK);
    EXPECT_EQ(formal->content,
              "From: sender@example.org\r\nTo: rcpt@example.com\r\nSubject: [FORMAL] Road mark\r\n"
              "X-Test-Category: 1\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                  body);
    EXPECT_EQ(formalContext->response, "");

    // The rejected message is in the backup storage, as it came.
    ComPtr<IVaultRecordset> set = BackupRecordWith(Watchdog().get(), u"msg_subject", "Road reject");
    ASSERT_TRUE(set);
    EXPECT_EQ(BackupField(set.get(), u"status"), "32");
    EXPECT_EQ(BackupContent(set.get()),
              "From: sender@example.org\nTo: rcpt@example.com\nSubject: Road reject\n"
              "X-Test-Category: 9\n\nreject me\n");

    // One statistics row per message, with category, action and the backed-up flag.
    std::vector<SpamRow> rows = SpamRows(4);
    ASSERT_EQ(rows.size(), 4u);
    struct Want {
        int category, action, saved;
    } want[] = {{9, 1, 1}, {5, 2, 1}, {3, 3, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i].sender, "sender@example.org");
        EXPECT_EQ(rows[i].category, want[i].category) << i;
        EXPECT_EQ(rows[i].action, want[i].action) << i;
        EXPECT_EQ(rows[i].saved, want[i].saved) << i;
    }

    // The spam notification reached the notifier, which wrote it to the event log
    // (after its pause before each message).
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    bool notified = false;
    for (int i = 0; i < 600 && !notified; ++i) {
        for (const auto& r : platform::eventlog::Read(f))
            if (r.eventId == 0x41090001u && !r.strings.empty() &&
                r.strings[0].find(u"Spam: Road reject") != std::u16string::npos) {
                EXPECT_NE(r.strings[0].find(u"Отклонить"), std::u16string::npos);
                notified = true;
            }
        if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(notified);
}

TEST_F(SmtpRoad, AFailedScanAndAServiceOutOfReachFailTheCommand) {
    // A scan that fails is no verdict: the command fails (the SMTP service answers with a
    // temporary failure), nothing is marked, answered or counted.
    auto failed = Message("Road failure", "X-Test-Fail: yes\r\nX-Test-Category: 9\r\n", "body\r\n");
    std::string content = failed->content;
    auto context = Make<smtpfake::Context>();
    HRESULT failure = Send(failed.get(), context.get());
    EXPECT_TRUE(FAILED(failure)) << std::hex << failure;
    EXPECT_EQ(context->response, "");
    EXPECT_EQ(failed->content, content);
    // The next message is counted with its verdict; no row says "error".
    auto next = Message("Road next", "X-Test-Category: 1\r\n", "body\r\n");
    auto nextContext = Make<smtpfake::Context>();
    EXPECT_EQ(Send(next.get(), nextContext.get()), S_OK);
    std::vector<SpamRow> rows = SpamRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].category, 1);

    // With the service stopped and disabled the sink cannot reconnect: the command
    // fails, so the SMTP service answers with a temporary failure.
    ASSERT_NO_FATAL_FAILURE(StopAndDisableService());
    auto later = Message("Road later", "X-Test-Category: 9\r\n", "body\r\n");
    auto laterContext = Make<smtpfake::Context>();
    HRESULT hr = Send(later.get(), laterContext.get());
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(laterContext->response, "");
}

}  // namespace
