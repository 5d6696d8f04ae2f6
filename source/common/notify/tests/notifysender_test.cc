// Tests of the notification sender: templates read from the real notification
// section, the notifications queued per channel and address, both address-splitting
// rules, and the time macros' one base.
#include "common/notify/notifysender.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/wintime.h"
#include "section_fixture.h"

namespace {

using notify::CNotifySender;
using sectiontest::Bstr;

// One recorded Notify call. The two flags keep apart a null BSTR and an empty one, which both
// become an empty string here.
struct Call {
    DWORD channel;
    std::u16string from, to, subject, body;
    bool fromNull, bodyNull;
};

class RecordingNotifier : public platform::ComObject<RecordingNotifier, INotifier> {
public:
    HRESULT Init(IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) override {
        auto s = [](BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); };
        calls.push_back({channel, s(from), s(to), s(subject), s(body), !from, !body});
        return E_FAIL;  // the sender does not look at it
    }
    std::vector<Call> calls;
};

// Builds a template with every channel switched off, because the struct starts zeroed; a test then
// sets the flags it needs. The strings are fresh BSTRs, so replacing one means freeing the old one
// first.
NotifyItemT Item(NotifyTypeT type, DWORD enabled, const char16_t* subject) {
    NotifyItemT ni{};
    CoCreateGuid(&ni.id);
    ni.type = type;
    ni.dwEnabled = enabled;
    ni.bsName = SysAllocString(u"t");
    ni.bsDesc = SysAllocString(u"");
    ni.bsSubj = SysAllocString(subject);
    // Holds known macros, an escaped percent sign and the macro %NOPE%, which the first test
    // expects to vanish: its text ends in "100% " with nothing after the blank.
    ni.bsBody =
        SysAllocString(u"Тема: %SUBJECT%\r\nОт: %FROM%, %CONTENT_LENGTH% байт, 100%% %NOPE%");
    ni.bsEmailNotifyTo = SysAllocString(u"");
    ni.bsEmailNotifyCc = SysAllocString(u"");
    ni.bsNetsendNotifyTo = SysAllocString(u"");
    return ni;
}

class NotifySender : public sectiontest::SectionTest {
protected:
    void SetUp() override {
        SectionTest::SetUp();
        RegisterAll({"Config", "NoticeCfg"});
        StartManager({{u"Notifier", IID_INoticeCfg, CLSID_NoticeCfg}});
        RecordingNotifier* r = nullptr;
        ASSERT_EQ(RecordingNotifier::CreateObject(&r), S_OK);
        rec = platform::ComPtr<RecordingNotifier>(r, false);
    }
    // The items come in by value, so NotifyItemClear works on copies; the tests leave their own
    // structs alone after this call. Commit comes last, before a test initialises its sender.
    void AddTemplates(std::vector<NotifyItemT> items) {
        auto notice = Request<INoticeCfg>(IID_INoticeCfg, true);
        // A failed ASSERT ends this helper and not the test that called it, which then runs on.
        ASSERT_TRUE(notice);
        for (auto& i : items) {
            ASSERT_EQ(notice->addNotification(i), S_OK);
            NotifyItemClear(i);
        }
        ASSERT_EQ(Commit(notice), S_OK);
    }
    notify::MacroFiller Filler() {
        return [](CMacroText& m) {
            notify::SmtpNotifyInfo info;
            info.subject = u"Купите слона";
            info.from = u"spammer@spam.test";
            info.contentSize = 1234;
            notify::FillSmtpMacros(m, info);
        };
    }
    platform::ComPtr<RecordingNotifier> rec;
};

// One template yields seven calls: three mails (fixed address, recipients, sender), three net
// sends and one event-log entry.
TEST_F(NotifySender, EachEnabledTemplateQueuesItsChannelsAndAddresses) {
    NotifyItemT all = Item(nttSpamFound, 1, u"Спам: %SUBJECT%");
    all.dwEmailNotifyEnabled = 1;
    SysFreeString(all.bsEmailNotifyTo);
    all.bsEmailNotifyTo = SysAllocString(u"admin@tvg.test");
    all.dwEmailNotifyRecvers = 1;
    all.dwEmailNotifySenders = 1;
    all.dwNetsendNotifyEnabled = 1;
    SysFreeString(all.bsNetsendNotifyTo);
    all.bsNetsendNotifyTo = SysAllocString(u"ops; alice;;bob");
    all.dwEvtlogNotifyEnabled = 1;
    // Its event-log channel is on while the template itself is disabled, so an eighth call would
    // show that dwEnabled was ignored. The next template does the same for the type.
    NotifyItemT off = Item(nttSpamFound, 0, u"off");
    off.dwEvtlogNotifyEnabled = 1;
    NotifyItemT other = Item(nttFormalFound, 1, u"other");
    other.dwEvtlogNotifyEnabled = 1;
    AddTemplates({all, off, other});

    CNotifySender sender(&notify::SplitAddressListSmtp);
    ASSERT_EQ(sender.Init(mgr.get(), rec.get()), S_OK);
    // The recipients of a message without Cc end with the separator.
    EXPECT_EQ(sender.Send(nttSpamFound, Filler(), {u"spammer@spam.test", u"r1@tvg.test;"}), S_OK);

    const std::u16string subject = u"Спам: Купите слона";
    const std::u16string body = u"Тема: Купите слона\r\nОт: spammer@spam.test, 1234 байт, 100% ";
    // Has to be an ASSERT: the loop below indexes expected by the number of calls, and the table
    // has seven entries.
    ASSERT_EQ(rec->calls.size(), 7u);
    // The recipient list stays one mail address string with its separator, while the net-send list
    // is split into one call a name.
    const std::pair<DWORD, std::u16string> expected[] = {{kNotifyMail, u"admin@tvg.test"},
                                                         {kNotifyMail, u"r1@tvg.test;"},
                                                         {kNotifyMail, u"spammer@spam.test"},
                                                         {kNotifyNetSend, u"ops"},
                                                         {kNotifyNetSend, u"alice"},
                                                         {kNotifyNetSend, u"bob"},
                                                         {kNotifyEventLog, u""}};
    for (std::size_t i = 0; i < rec->calls.size(); ++i) {
        const Call& c = rec->calls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(c.channel, expected[i].first);
        EXPECT_EQ(c.to, expected[i].second);
        EXPECT_EQ(c.subject, subject);
        if (c.channel == kNotifyMail) {
            EXPECT_EQ(c.from, u"ZTR");
        }
        if (c.channel == kNotifyNetSend) {
            EXPECT_TRUE(c.bodyNull && c.fromNull);
        } else {
            EXPECT_EQ(c.body, body);
        }
    }
}

TEST_F(NotifySender, SendsNothingUnlessInitialisedAndRefusesASecondInit) {
    // An active template is in place, so the empty call list at the end can't come from a lack of
    // templates.
    NotifyItemT t = Item(nttSpamFound, 1, u"s");
    t.dwEvtlogNotifyEnabled = 1;
    AddTemplates({t});
    CNotifySender sender(&notify::SplitAddressListSmtp);
    EXPECT_EQ(sender.Send(nttSpamFound, Filler(), {}), S_OK);
    // The refused calls must leave the sender uninitialised, or the valid Init after them would
    // answer E_UNEXPECTED.
    EXPECT_EQ(sender.Init(nullptr, rec.get()), E_INVALIDARG);
    EXPECT_EQ(sender.Init(mgr.get(), nullptr), E_INVALIDARG);
    ASSERT_EQ(sender.Init(mgr.get(), rec.get()), S_OK);
    EXPECT_EQ(sender.Init(mgr.get(), rec.get()), E_UNEXPECTED);
    sender.Reset();
    EXPECT_EQ(sender.Send(nttSpamFound, Filler(), {}), S_OK);
    EXPECT_TRUE(rec->calls.empty());
}

TEST(NotifyAddressSplitting, BothRules) {
    using V = std::vector<std::u16string>;
    // The SMTP rule cuts at semicolons and blanks and keeps a comma or tab inside the address; the
    // store rule cuts at those too. Neither yields empty entries.
    EXPECT_EQ(notify::SplitAddressListSmtp(u"a; b;;c  d,e\tf"), (V{u"a", u"b", u"c", u"d,e\tf"}));
    EXPECT_EQ(notify::SplitAddressListStore(u"a; b;;c  d,e\tf,,"),
              (V{u"a", u"b", u"c", u"d", u"e", u"f"}));
    EXPECT_EQ(notify::SplitAddressListStore(u"pc1; pc2,,pc3"), (V{u"pc1", u"pc2", u"pc3"}));
    // The SMTP sink's rule reads the first 255 characters only.
    std::u16string longList(250, u'x');
    // 250 characters and the separator make 251, which leaves 4 of the 255 for the second address.
    longList += u";yyyyyyyyyy";
    EXPECT_EQ(notify::SplitAddressListSmtp(longList), (V{std::u16string(250, u'x'), u"yyyy"}));
    EXPECT_EQ(notify::SplitAddressListStore(longList).back(), u"yyyyyyyyyy");
    EXPECT_TRUE(notify::SplitAddressListSmtp(u" ;; ").empty());
}

TEST(NotifyTimeMacros, OneLocalTimeBaseWithTheZone) {
    // POSIX writes the offset with the sign reversed: MSK-3 is three hours ahead of UTC, so
    // 07:05:09 becomes 10:05:09. The setting stays for the rest of the process.
    setenv("TZ", "MSK-3", 1);
    tzset();
    // The third field is the day of the week, counted from Sunday as 0: 4 is Thursday, and 17 is
    // the day.
    SYSTEMTIME st{2026, 12, 4, 17, 7, 5, 9, 0};  // 07:05:09 UTC
    FILETIME utc;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
    EXPECT_EQ(platform::ToUtf8(FormatFileTimeText(utc, true)), "17.12.2026 10:05:09 UTC+03:00");
    EXPECT_EQ(platform::ToUtf8(FormatFileTimeText(utc, false)), "17.12.2026");
    EXPECT_TRUE(FormatFileTimeText(FILETIME{}, true).empty());

    CMacroText m;
    notify::SmtpNotifyInfo info;
    info.messageTime = utc;
    notify::FillSmtpMacros(m, info);
    EXPECT_EQ(platform::ToUtf8(m.ExpandMacros(u"%SUBMIT_TIME%|%RECV_TIME%")),
              "17.12.2026 10:05:09 UTC+03:00|17.12.2026 10:05:09 UTC+03:00");
    std::u16string processed = m.ExpandMacros(u"%PROCESSED_TIME%");
    // The test sets no processing time, so it compares just the last nine characters, the zone.
    EXPECT_EQ(processed.substr(processed.size() - 9), u"UTC+03:00");
}

}  // namespace
