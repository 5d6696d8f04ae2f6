// The SMTP road with no fake of the service: the real service in an installed root,
// the sink tvg4esmtp created by its ProgID and loaded into this process (standing in
// for the SMTP service, whose message objects are doubles), the scanner manager in
// this process scanning as client "ExchangeSmtpEvents" through an in-process engine
// host, and a test engine registered in place of the anti-spam engine that answers
// the category a header of the message names. Each category meets the action its
// rule configures; the backup, the statistics and the notification arrive at the
// service's components.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/backupvault.h"
#include "fakemessage.h"
#include "installed_root.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "sections/asrulescfg.h"
#include "sections/noticecfg.h"
#include "tvgstat/istatmgr.h"

namespace {

using namespace e2e;
using platform::Bstr;
using smtpfake::Make;

constexpr char kRejectAnswer[] = "550 5.7.1 Requested action not taken: message refused\r\n";

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::u16string Text(const VARIANT& v) {
    return v.vt == VT_BSTR ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
}

struct StatRow {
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
        Bstr ns(u"local");
        {
            ComPtr<IUnknown> obj;
            ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IScanMgrCfg, TRUE, obj.put(), nullptr),
                      S_OK);
            ComPtr<IScanMgrCfg> section;
            ASSERT_EQ(obj.As(&section), S_OK);
            DWORD count = 0;
            ClientEngineT* engines = nullptr;
            ASSERT_EQ(section->getClientEngines(&count, &engines), S_OK);
            bool found = false;
            for (DWORD i = 0; i < count; ++i)
                if (engines[i].Name && std::u16string(engines[i].Name) == u"ExchangeSmtpEvents") {
                    SysFreeString(engines[i].EngineDll);
                    engines[i].EngineDll =
                        SysAllocString(u"C:\\Program Files\\TVG4Exchange\\SmtpTestEngine.dll");
                    found = true;
                }
            EXPECT_TRUE(found);
            EXPECT_EQ(section->setClientEngines(count, engines), S_OK);
            FreeClientEngines(engines, count);
            ASSERT_EQ(cfg->CommitObject(ns.get(), obj.get(), nullptr), S_OK);
        }
        {
            ComPtr<IUnknown> obj;
            ASSERT_EQ(cfg->RequestObject(ns.get(), IID_IASRulesCfg, TRUE, obj.put(), nullptr),
                      S_OK);
            ComPtr<IASRulesCfg> rules;
            ASSERT_EQ(obj.As(&rules), S_OK);
            Bstr none(u""), formal(u"[FORMAL] ");
            ASActionT spam{asatReject, 1, {0, none.get(), asmpAtTheBeginning, 0}};
            ASActionT suspicious{asatDelete, 1, {0, none.get(), asmpAtTheBeginning, 0}};
            ASActionT formalRule{asatPass, 1, {1, formal.get(), asmpAtTheBeginning, 0}};
            ASActionT obscene{asatToJunk, 1, {0, none.get(), asmpAtTheBeginning, 0}};
            ASSERT_EQ(rules->setAction(asafSpam, spam), S_OK);
            ASSERT_EQ(rules->setAction(asafSuspicious, suspicious), S_OK);
            ASSERT_EQ(rules->setAction(asafFormal, formalRule), S_OK);
            ASSERT_EQ(rules->setAction(asafObscene, obscene), S_OK);
            ASSERT_EQ(cfg->CommitObject(ns.get(), obj.get(), nullptr), S_OK);
        }
        {
            ComPtr<IUnknown> obj;
            ASSERT_EQ(cfg->RequestObject(ns.get(), IID_INoticeCfg, TRUE, obj.put(), nullptr), S_OK);
            ComPtr<INoticeCfg> notice;
            ASSERT_EQ(obj.As(&notice), S_OK);
            NotifyItemT item{};
            CoCreateGuid(&item.id);
            item.type = nttSpamFound;
            Bstr name(u"Spam"), subject(u"Spam: %SUBJECT%"), body(u"%ACTION%"), empty(u"");
            item.bsName = name.get();
            item.bsDesc = empty.get();
            item.dwEnabled = 1;
            item.bsSubj = subject.get();
            item.bsBody = body.get();
            item.bsEmailNotifyTo = empty.get();
            item.bsEmailNotifyCc = empty.get();
            item.bsNetsendNotifyTo = empty.get();
            item.dwEvtlogNotifyEnabled = 1;
            ASSERT_EQ(notice->addNotification(item), S_OK);
            ASSERT_EQ(cfg->CommitObject(ns.get(), obj.get(), nullptr), S_OK);
        }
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
    std::vector<StatRow> StatRows(std::size_t want) {
        ComPtr<IWatchdog> w = Watchdog();
        ComPtr<IUnknown> unk;
        EXPECT_EQ(w->GetStatMgr(unk.put()), S_OK);
        ComPtr<IStatMgr> stat;
        EXPECT_EQ(unk.As(&stat), S_OK);
        BSTR path = nullptr;
        EXPECT_EQ(stat->GetDatabasePath(&path), S_OK);
        std::string file = platform::ToHostPath(std::u16string_view(path, SysStringLen(path)));
        SysFreeString(path);
        std::vector<StatRow> rows;
        for (int i = 0; i < 600 && rows.size() < want; ++i) {
            rows.clear();
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_stmt* st = nullptr;
                if (sqlite3_prepare_v2(db,
                                       "SELECT senderaddr, sclrate, appliedaction, issaved FROM "
                                       "asscanstat ORDER BY id",
                                       -1, &st, nullptr) == SQLITE_OK) {
                    while (sqlite3_step(st) == SQLITE_ROW)
                        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                        sqlite3_column_int(st, 1), sqlite3_column_int(st, 2),
                                        sqlite3_column_int(st, 3)});
                    sqlite3_finalize(st);
                }
            }
            sqlite3_close(db);
            if (rows.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return rows;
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

    // The rejected and the dropped message are in the backup storage, as they came.
    ComPtr<IWatchdog> w = Watchdog();
    ComPtr<IUnknown> unk;
    ASSERT_EQ(w->GetBackup(unk.put()), S_OK);
    ComPtr<IVaultGetter> getter;
    ASSERT_EQ(unk.As(&getter), S_OK);
    bool rejectedKept = false;
    for (int i = 0; i < 300 && !rejectedKept; ++i) {
        ComPtr<IVaultRecordset> set;
        ASSERT_EQ(getter->GetRecordset(nullptr, 0, nullptr, set.put()), S_OK);
        LONG count = 0;
        ASSERT_EQ(set->GetRecordCount(&count), S_OK);
        for (LONG r = 0; r < count && !rejectedKept; ++r) {
            ASSERT_EQ(set->MoveTo(r), S_OK);
            VARIANT subject, status;
            Bstr subjectName(u"msg_subject"), statusName(u"status");
            ASSERT_EQ(set->GetFieldValue(subjectName.get(), &subject), S_OK);
            ASSERT_EQ(set->GetFieldValue(statusName.get(), &status), S_OK);
            if (Text(subject) == u"Road reject") {
                VARIANT s32;
                VariantInit(&s32);
                ASSERT_EQ(VariantChangeType(&s32, &status, 0, VT_I4), S_OK);
                EXPECT_EQ(s32.lVal, 32);
                ComPtr<IStream> stream;
                ASSERT_EQ(set->GetObjectStream(stream.put()), S_OK);
                std::string bytes(4096, '\0');
                ULONG n = 0;
                stream->Read(bytes.data(), ULONG(bytes.size()), &n);
                bytes.resize(n);
                EXPECT_EQ(bytes,
                          "From: sender@example.org\nTo: rcpt@example.com\nSubject: Road reject\n"
                          "X-Test-Category: 9\n\nreject me\n");
                rejectedKept = true;
            }
            VariantClear(&subject);
            VariantClear(&status);
        }
        if (!rejectedKept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rejectedKept);

    // One statistics row per message, with category, action and the backed-up flag.
    std::vector<StatRow> rows = StatRows(4);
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

TEST_F(SmtpRoad, AFailedScanPassesAsAnErrorAndAServiceOutOfReachFailsTheCommand) {
    auto failed = Message("Road failure", "X-Test-Fail: yes\r\nX-Test-Category: 9\r\n", "body\r\n");
    std::string content = failed->content;
    auto context = Make<smtpfake::Context>();
    EXPECT_EQ(Send(failed.get(), context.get()), S_OK);
    EXPECT_EQ(context->response, "");
    EXPECT_EQ(failed->content, content);
    std::vector<StatRow> rows = StatRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].category, -1);
    EXPECT_EQ(rows[0].action, 0);

    // With the service stopped and disabled the sink cannot reconnect: the command
    // fails, so the SMTP service answers with a temporary failure.
    ASSERT_EQ(Run(prog + "/tvgsc", {"stop", "QTVG4E"}), 0);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, 0x80000000);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, u"QTVG4E", SERVICE_CHANGE_CONFIG);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    auto later = Message("Road later", "X-Test-Category: 9\r\n", "body\r\n");
    auto laterContext = Make<smtpfake::Context>();
    HRESULT hr = Send(later.get(), laterContext.get());
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ(laterContext->response, "");
}

}  // namespace
