// Tests of the notifier: the three channels through the real configuration manager
// and notification section, the sender's pause and stop, the queue's rules, and the
// events it reports.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "cnotifier.h"
#include "common/notify/mailrelay.h"
#include "log/log.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/wintime.h"
#include "section_fixture.h"
#include "sections/noticecfg.h"
#include "slapd_fixture.h"
#include "smtp_capture.h"
#include "transports.h"

namespace {

using notifier::CNotifier;
using platform::ComPtr;
using sectiontest::Bstr;

// Drives CNotifier in this process and compares what it sent with what it logged. The fixture
// commits a notification address, then puts a CaptureSink into the log library, which copies
// events into Capture. Event-log notifications are read back separately, from the record number
// noted in SetUp onwards. A typical case makes a notifier with a chosen pause, calls Init, queues
// messages, waits for the results and calls Term. Events comes last, because it stops the log
// library to get at what is still queued there.
struct Seen {
    DWORD id;
    std::vector<std::u16string> texts;  // string arguments
    std::vector<LONG> numbers;          // long arguments
};

// Shared by the sink, which appends, and the test, which reads; both take the mutex. It belongs to
// the fixture, so TearDown stops the log library before it goes.
struct Capture {
    std::mutex m;
    std::vector<Seen> events;
};

class CaptureSink : public Log::Sink {
public:
    explicit CaptureSink(Capture* c) : Log::Sink(Log::kDestEventLog, 1), m_c(c) {}
    // Splits the arguments by type, so each list keeps its own order but the order between strings
    // and numbers is lost. A failed send with channel, subject and result becomes two texts and
    // one number. An event without arguments leaves both lists empty.
    int Write(Log::EventRecord* r) override {
        Seen s{r->eventId, {}, {}};
        if (r->args)
            for (DWORD i = 0; i < r->args->dwCount; ++i) {
                const Log::EventArg& a = r->args->args[i];
                if (a.dwType == Log::kArgOwnedString) {
                    // A null text is recorded as an empty string, since a std::u16string cannot be
                    // built from null.
                    s.texts.emplace_back(a.text ? a.text : u"");
                } else {
                    LONG v;
                    std::memcpy(&v, a.value, 4);
                    s.numbers.push_back(v);
                }
            }
        // The event is built before the lock is taken, so only the append is guarded.
        std::lock_guard l(m_c->m);
        m_c->events.push_back(std::move(s));
        return Log::kWritten;
    }

private:
    Capture* m_c;
};

// The first is logged before each attempt with the channel's name and the subject. The second
// follows only when the attempt failed and adds the HRESULT as a number. A refused message
// therefore shows up under both.
constexpr DWORD kSending = 0x4D212001;
constexpr DWORD kSendFailed = 0xCD213002;

class NotifierComponent : public sectiontest::SectionTest {
protected:
    void SetUp() override {
        // Each case starts from no configuration, also when the cases run in one
        // program (an earlier case's address would leave nothing to commit).
        std::error_code ec;
        // The error code overload keeps a missing folder from throwing.
        std::filesystem::remove_all(platform::ToHostPath(u"C:\\conf"), ec);
        // ...and reads only the event-log records written after this.
        auto all = platform::eventlog::Read();
        // Zero when the log is empty. Written passes this number as afterRecord, so that records
        // of earlier cases are not counted.
        logMark = all.empty() ? 0 : all.back().recordNumber;
        SectionTest::SetUp();
        RegisterAll({"Config", "NoticeCfg"});
        StartManager({{u"Notifier", IID_INoticeCfg, CLSID_NoticeCfg}});
        auto notice = Request<INoticeCfg>(IID_INoticeCfg, true);
        ASSERT_TRUE(notice);
        // The address has to be committed before a notifier queues mail, because Notify reads it
        // from the configuration for that channel.
        ASSERT_EQ(notice->setNotificationAddr(Bstr(u"av-notify@tvg.test").get()), S_OK);
        ASSERT_EQ(Commit(notice), S_OK);
        const FilteringRule rules[] = {{210, 210, int(Log::kDestAll), Log::kLevelAll},
                                       {207, 207, int(Log::kDestAll), Log::kLevelAll}};
        ASSERT_EQ(Log::SetFilteringRules(rules, 2), S_OK);
        // In place of the sink an earlier case of this program left (with its capture).
        ASSERT_TRUE(Log::ExchangeSink(new CaptureSink(&capture)));
        ASSERT_EQ(Log::Start(), S_OK);
    }
    void TearDown() override {
        Log::Stop();
        SectionTest::TearDown();
    }
    // Stops the log library, which delivers everything queued, and returns the events.
    std::vector<Seen> Events(DWORD id) {
        // Nothing is recorded after this, so the cases call Term first. A second call for another
        // id reads the same capture again.
        Log::Stop();
        std::vector<Seen> out;
        std::lock_guard l(capture.m);
        for (const auto& e : capture.events)
            if (e.id == id) out.push_back(e);
        return out;
    }
    static ComPtr<CNotifier> Make(
        DWORD pauseMs, notifier::MailTransportFactory mail = &notifier::NewMailTransport) {
        CNotifier* n = nullptr;
        EXPECT_EQ(CNotifier::CreateObject(&n, pauseMs, mail), S_OK);
        // The pointer takes over the reference from CreateObject without adding one. The
        // last-release case depends on this: with an extra reference, reset would not destroy the
        // object.
        return ComPtr<CNotifier>(n, false);
    }
    static HRESULT Notify(CNotifier* n, DWORD channel, const char16_t* from, const char16_t* to,
                          const char16_t* subject, const char16_t* body) {
        // Null and empty are kept apart: the buffers are always built, but a null argument is
        // still passed on as null. The buffers go when this returns, which is fine as the strings
        // stay the caller's.
        Bstr f(from ? from : u""), t(to ? to : u""), s(subject ? subject : u""),
            b(body ? body : u"");
        return n->Notify(channel, from ? f.get() : nullptr, to ? t.get() : nullptr,
                         subject ? s.get() : nullptr, body ? b.get() : nullptr);
    }
    // Event-log notifications this case has written so far.
    std::vector<platform::eventlog::Record> Written() const {
        platform::eventlog::Filter f;
        f.source = u"ZTR";
        f.eventId = notifier::kNotificationEventId;
        f.afterRecord = logMark;
        return platform::eventlog::Read(f);
    }
    // Returns as soon as at least n records exist, or after 120 seconds with whatever there is, so
    // the caller checks the size. The log is read before the deadline is tested, so even a late
    // call reads it once.
    std::vector<platform::eventlog::Record> WaitWritten(std::size_t n) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            auto w = Written();
            if (w.size() >= n || std::chrono::steady_clock::now() > deadline) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Capture capture;
    std::int64_t logMark = 0;
};

// Three messages go through one sender: a mail the server refuses, a mail to a display name, and
// an event-log record. The last two must arrive although the first failed.
TEST_F(NotifierComponent, MailGoesFromTheConfiguredAddressAndAFailedSendDoesNotStopTheNext) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    if (!directorytest::SlapdInstalled()) GTEST_SKIP() << "slapd not installed";
    smtptest::CaptureServer smtp({{"refused@tvg.test"}, "", ""});
    directorytest::Slapd slapd(
        "dn: cn=ivan,dc=tvg,dc=test\nobjectClass: inetOrgPerson\nobjectClass: tvgDirectoryObject\n"
        "cn: ivan\nsn: ivan\ndisplayName:: 0JjQstCw0L0g0J/QtdGC0YDQvtCy\n"  // Иван Петров
        "objectCategory: person\nmail: ivan@tvg.test\n\n");
    for (auto [name, value] :
         {std::pair{u"DomainNameDns", u"tvg.test"}, std::pair{u"DomainForestName", u"tvg.test"}})
        ASSERT_EQ(
            platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                     u"SYSTEM\\CurrentControlSet\\Control\\DsRole", name, value),
            0);
    // Both the plain directory port and the global catalog port of the domain lead to the test
    // server.
    slapd.MapHost(u"tvg.test", 389);
    slapd.MapHost(u"tvg.test", platform::ldap::kGlobalCatalogPort);
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        0);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                      DWORD(smtp.port())),
              0);

    // With a 20 ms pause the three messages wait about 60 ms in all, where the default would take
    // 15 seconds.
    auto n = Make(20);
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyMail, u"ZTR", u"refused@tvg.test", u"первое", u"x"), S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyMail, u"forged@evil.test", u"Иван Петров",
                     u"Обнаружен вредоносный объект", u"В сообщении найден вирус."),
              S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"Журнал", u"текст"), S_OK);
    auto got = smtp.WaitFor(1);
    // The event-log message was queued last and messages are sent in order, so once its record
    // exists both mails have been attempted.
    ASSERT_EQ(WaitWritten(1).size(), 1u);
    EXPECT_EQ(n->Term(), S_OK);

    // Only the accepted mail is captured, so index 0 is the second message queued.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Get("mail_from"), "av-notify@tvg.test");
    EXPECT_EQ(got[0].All("from"), std::vector<std::string>{"|av-notify@tvg.test"});
    EXPECT_EQ(got[0].All("rcpt"), std::vector<std::string>{"ivan@tvg.test"});
    EXPECT_EQ(got[0].All("to"), std::vector<std::string>{"Иван Петров|ivan@tvg.test"});
    EXPECT_EQ(got[0].Get("subject"), "Обнаружен вредоносный объект");
    EXPECT_EQ(got[0].Get("defects"), "0");

    auto sending = Events(kSending);
    // Three attempts and one failure: the refused mail counts here as well.
    ASSERT_EQ(sending.size(), 3u);
    EXPECT_EQ(sending[0].texts, (std::vector<std::u16string>{u"Mail", u"первое"}));
    EXPECT_EQ(sending[2].texts, (std::vector<std::u16string>{u"Eventlog", u"Журнал"}));
    auto failed = Events(kSendFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].texts, (std::vector<std::u16string>{u"Mail", u"первое"}));
    ASSERT_EQ(failed[0].numbers.size(), 1u);
    EXPECT_TRUE(FAILED(HRESULT(failed[0].numbers[0])));
}

TEST_F(NotifierComponent, ChannelsOtherThanMail) {
    auto n = Make(0);
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    // Channel 4 is not a known channel, yet Notify accepts it; the sender logs it as Unexpected
    // and reports no failure.
    ASSERT_EQ(Notify(n.get(), 4, nullptr, nullptr, u"четвёртый", nullptr), S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"без тела", nullptr), S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyNetSend, nullptr, u"no-such-user-tvg", u"привет", nullptr),
              S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"последний", u"тело"), S_OK);
    // The second record belongs to the last message queued, so by then the other three have been
    // handled.
    auto written = WaitWritten(2);
    EXPECT_EQ(n->Term(), S_OK);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].type, EVENTLOG_WARNING_TYPE);
    // A null body counts as empty, but the line break after the subject stays.
    EXPECT_EQ(written[0].strings, std::vector<std::u16string>{u"без тела\r\n"});
    EXPECT_EQ(written[1].strings, std::vector<std::u16string>{u"последний\r\nтело"});

    auto sending = Events(kSending);
    ASSERT_EQ(sending.size(), 4u);
    EXPECT_EQ(sending[0].texts, (std::vector<std::u16string>{u"Unexpected", u"четвёртый"}));
    EXPECT_EQ(sending[2].texts, (std::vector<std::u16string>{u"Netsend", u"привет"}));
    // A user without a terminal fails; the unknown channel does not.
    auto failed = Events(kSendFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].texts, (std::vector<std::u16string>{u"Netsend", u"привет"}));
}

// The real five-second pause is used here, to measure that it is kept before a send and cut short
// by Term.
TEST_F(NotifierComponent, SenderPausesBeforeEachMessageAndTermCutsThePause) {
    auto n = Make(notifier::kPauseBeforeSendMs);
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    FILETIME queued;
    // Taken before the message is queued, so the measured time covers the whole pause.
    GetSystemTimeAsFileTime(&queued);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"first", u""), S_OK);
    auto written = WaitWritten(1);
    ASSERT_EQ(written.size(), 1u);
    ULONGLONG waited =
        platform::FileTimeToTicks(written[0].timeWritten) - platform::FileTimeToTicks(queued);
    // The bound is 4.99 seconds: the pause less a hundredth of a second of tolerance.
    EXPECT_GE(waited, 5 * platform::kTicksPerSecond - platform::kTicksPerSecond / 100);

    // The second message waits in the pause; Term does not wait it out.
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"second", u""), S_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(n->Term(), S_OK);
    // The limit lies below the pause, so a Term that waited out nearly all of the five seconds
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The interrupted message is dropped, not sent early.
    EXPECT_EQ(Written().size(), 1u);
    EXPECT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"late", u""), E_FAIL);
}

TEST_F(NotifierComponent, QueueAndLifecycleRules) {
    // Ten minutes is longer than the case runs, so the sender takes one message and stays in its
    // pause while the queue is filled.
    auto n = Make(600000);
    EXPECT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"early", u""), E_FAIL);
    EXPECT_EQ(n->Init(nullptr), E_POINTER);
    // The failed Init did not start the sender, so there is nothing to stop.
    EXPECT_EQ(n->Term(), E_FAIL);
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    // A second Init keeps the new manager but the running sender refuses to start.
    EXPECT_EQ(n->Init(mgr.get()), E_FAIL);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"in pause", u""), S_OK);
    // The sender must have taken the first message before the queue is filled. Otherwise that
    // message would hold one of the 1000 places and the last push of the loop could be refused.
    for (int i = 0; i < 100000 && n->Waiting() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(n->Waiting(), 0u);  // taken by the sender, which now pauses
    for (std::size_t i = 0; i < notifier::kQueueLimit; ++i)
        ASSERT_EQ(Notify(n.get(), kNotifyNetSend, nullptr, u"", u"x", nullptr), S_OK) << i;
    // The 1000 waiting messages fill the queue; the one in the sender's hands does not count, so
    // 1001 were accepted before this refusal.
    EXPECT_EQ(Notify(n.get(), kNotifyNetSend, nullptr, u"", u"one too many", nullptr), E_FAIL);
    EXPECT_EQ(n->Waiting(), notifier::kQueueLimit);
    EXPECT_EQ(n->Term(), S_OK);
    EXPECT_EQ(n->Term(), E_FAIL);
    // Not started again: queued messages would wait for a sender that never comes.
    EXPECT_EQ(n->Init(mgr.get()), E_FAIL);
    EXPECT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"after", u""), E_FAIL);
    // Neither the message in the pause nor those in the queue are sent when the sender stops.
    EXPECT_TRUE(Written().empty());
}

TEST_F(NotifierComponent, MailWithoutReadableSettingsIsRefusedAtTheDoor) {
    auto n = Make(0);
    // The manager is stopped before its file is removed, so that the new one starts from nothing.
    StopManager();
    // A manager on a fresh file without the notification section.
    std::filesystem::remove(platform::testing::TestRoot() + "/c/conf/zimtvgesrv.conf");
    StartManager({});
    // Init succeeds without the section, because the address is needed only when mail is queued.
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    EXPECT_TRUE(FAILED(Notify(n.get(), kNotifyMail, u"a@b.test", u"c@d.test", u"s", u"b")));
    EXPECT_EQ(n->Waiting(), 0u);
    EXPECT_EQ(n->Term(), S_OK);
}

TEST_F(NotifierComponent, LastReleaseWithoutTermStopsAndJoinsTheSender) {
    auto n = Make(600000);
    ASSERT_EQ(n->Init(mgr.get()), S_OK);
    ASSERT_EQ(Notify(n.get(), kNotifyEventLog, nullptr, nullptr, u"never", u""), S_OK);
    auto start = std::chrono::steady_clock::now();
    // This drops the only reference while the sender is in its ten-minute pause, so the destructor
    // has to wake and join it.
    n.reset();  // the sender reads the object until it has ended
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(Written().empty());
}

TEST_F(NotifierComponent, CreatedByClassThroughTheRegistry) {
    // The fixture registers only the configuration libraries, so the notifier's own has to be
    // added before it can be created by class.
    RegisterAll({"Notifier"});
    ComPtr<INotifier> n;
    ASSERT_EQ(CoCreateInstance(CLSID_Notifier, nullptr, CLSCTX_INPROC_SERVER, IID_INotifier,
                               n.put_void()),
              S_OK);
    ComPtr<IUnknown> byProgId;
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Notifier.Notifier", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Notifier);
    // An object from the class factory must also start and stop its sender, not merely be created.
    EXPECT_EQ(n->Init(mgr.get()), S_OK);
    EXPECT_EQ(n->Term(), S_OK);
}

}  // namespace
