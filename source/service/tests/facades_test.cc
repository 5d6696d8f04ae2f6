// Facades: binding rules, forwarding, the notifier facade's messages and its
// recipient splitting; the service's command-line switches.
#include "service/facades.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "service/servicemodule.h"
#include "service/svcevents.h"
#include "service/tests/fakes.h"
#include "supplement/updater/updaterfacade/updaterfacade.h"

namespace {

using namespace svctest;
using platform::ComPtr;

// A mail passes the recipient string to the notifier whole, as one message. A net message is split
// into names, with one Notify call for each, so the same list costs one call by mail and four by
// net send.
TEST(NotifierFacade, SendsTestMessagesThroughTheNotifier) {
    auto f = Make<svc::CNotifierFacade>();
    BSTR to = SysAllocString(u"a; b\t\t,c,,d"), text = SysAllocString(u"hello");
    EXPECT_EQ(f->SendTestMail(to, text, text), E_FAIL);  // no notifier yet
    EXPECT_EQ(f->SendTestNetMessage(to, text), E_FAIL);
    EXPECT_EQ(f->Init(nullptr), E_POINTER);
    auto tasker = Make<FakeTasker>();
    // Init asks the object it is given for INotifier. A task manager has none, so the call fails
    // and leaves the facade unbound: the Init with a real notifier below still succeeds.
    EXPECT_EQ(f->Init(static_cast<ITasker*>(tasker.get())), E_FAIL);
    auto n = Make<FakeNotifier>();
    ASSERT_EQ(f->Init(static_cast<INotifier*>(n.get())), S_OK);

    ASSERT_EQ(f->SendTestMail(to, text, text), S_OK);
    ASSERT_EQ(f->SendTestNetMessage(to, text), S_OK);
    auto sent = n->Sent_();
    // One mail plus four net messages. Space, tab, comma and semicolon all separate names, and the
    // empty pieces between neighbouring separators are dropped, which leaves a, b, c and d.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].channel, kNotifyMail);
    EXPECT_EQ(sent[0].from, u"ZTR");
    EXPECT_EQ(sent[0].to, u"a; b\t\t,c,,d");
    const char16_t* names[] = {u"a", u"b", u"c", u"d"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sent[i + 1].channel, kNotifyNetSend);
        EXPECT_EQ(sent[i + 1].to, names[i]);
        EXPECT_EQ(sent[i + 1].subject, u"hello");
        EXPECT_EQ(sent[i + 1].body, u"hello");
    }
    // A list of separators alone yields no names. That counts as success with nothing sent, so the
    // total stays at 5.
    BSTR empty = SysAllocString(u" ;,");
    EXPECT_EQ(f->SendTestNetMessage(empty, text), S_OK);
    EXPECT_EQ(n->Sent_().size(), 5u);

    // A refusing notifier makes both fail, the list stopping at the first refusal.
    n->answer = E_OUTOFMEMORY;
    EXPECT_EQ(f->SendTestMail(to, text, text), E_FAIL);
    EXPECT_EQ(f->SendTestNetMessage(to, text), E_FAIL);
    // The fake records a call before it refuses it, so refused calls count too: 5 earlier, 1 mail
    // and 1 net message to "a" make 7. Going on through the list after the refusal would make 10.
    EXPECT_EQ(n->Sent_().size(), 7u);
    EXPECT_EQ(f->Term(), S_OK);
    // Term lets go of the notifier, so the facade answers as it did before Init.
    EXPECT_EQ(f->SendTestMail(to, text, text), E_FAIL);
    for (BSTR b : {to, text, empty}) SysFreeString(b);
}

// The allowance counts recipients, not calls, and mail and net messages draw on the same one.
// Accepted and refused requests are both reported as events.
TEST(NotifierFacade, TestMessagesAreLoggedWithTheirCallerAndBoundedPerMinute) {
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> events;
    // The observer is process-wide and holds a reference to the local vector, so it has to be
    // removed before this test returns.
    svc::SetEventObserverForTesting(
        [&](DWORD id, const std::vector<std::u16string>& args) { events.emplace_back(id, args); });
    auto f = Make<svc::CNotifierFacade>();
    auto n = Make<FakeNotifier>();
    ASSERT_EQ(f->Init(static_cast<INotifier*>(n.get())), S_OK);
    std::u16string many;
    // The condition i + 1 < limit makes limit - 1 names, which leaves room for exactly one more
    // recipient. The semicolon after the last name adds no recipient.
    for (std::size_t i = 0; i + 1 < svc::CNotifierFacade::kTestMessagesPerMinute; ++i)
        many += u"host" + platform::ToUtf16(std::to_string(i)) + u";";
    BSTR list = SysAllocString(many.c_str()), two = SysAllocString(u"a@x, b@x"),
         one = SysAllocString(u"a@x"), text = SysAllocString(u"test");
    // One short of the allowance, then a mail to two addresses does not fit, one does.
    EXPECT_EQ(f->SendTestNetMessage(list, text), S_OK);
    // A request that does not fit is refused as a whole rather than sent to the first address. It
    // also uses up nothing, since the single-address mail after it still goes through.
    EXPECT_EQ(f->SendTestMail(two, text, text), E_FAIL);
    EXPECT_EQ(f->SendTestMail(one, text, text), S_OK);
    EXPECT_EQ(f->SendTestMail(one, text, text), E_FAIL);
    EXPECT_EQ(n->Sent_().size(), svc::CNotifierFacade::kTestMessagesPerMinute);
    svc::SetEventObserverForTesting(nullptr);
    const std::u16string count =
        platform::ToUtf16(std::to_string(svc::CNotifierFacade::kTestMessagesPerMinute - 1));
    using Args = std::vector<std::u16string>;
    // Each event carries the caller, the number of recipients asked for, and 2 for a net message
    // or 1 for a mail. A refused mail to two addresses therefore reports "2", "1".
    const std::vector<std::pair<DWORD, Args>> expected{
        {svc::ev::kTestNotificationQueued, Args{u"(service)", count, u"2"}},
        {svc::ev::kTestNotificationRefused, Args{u"(service)", u"2", u"1"}},
        {svc::ev::kTestNotificationQueued, Args{u"(service)", u"1", u"1"}},
        {svc::ev::kTestNotificationRefused, Args{u"(service)", u"1", u"1"}},
    };
    // Comparing the whole list also checks the order and that no further event was raised.
    EXPECT_EQ(events, expected);
    for (BSTR b : {list, two, one, text}) SysFreeString(b);
}

class Updater : public platform::ComObject<Updater, IUpdater> {
public:
    HRESULT Init(IUnknown*, IUnknown*, IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    // An unusual success code: had the facade turned it into S_OK, the check on RunUpdater would
    // fail.
    HRESULT ReloadSettings() override { return 0x12345; }
    HRESULT UpdateNow(DWORD) override { return S_OK; }
    HRESULT GetCounts(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT StartBackgroundScan() override { return S_FALSE; }
};

TEST(UpdaterFacade, ForwardsOnlyOnceInitialised) {
    auto f = Make<svc::CUpdaterFacade>();
    EXPECT_EQ(f->RunUpdater(), E_ABORT);
    EXPECT_EQ(f->RunFirstTask(), E_ABORT);
    EXPECT_EQ(f->RunSecondTask(), E_ABORT);
    auto u = Make<Updater>();
    auto t = Make<FakeTasker>();
    EXPECT_EQ(f->Init(nullptr, static_cast<ITasker*>(t.get())), E_INVALIDARG);
    EXPECT_EQ(f->Init(static_cast<ITasker*>(t.get()), static_cast<ITasker*>(t.get())),
              E_NOINTERFACE);
    ASSERT_EQ(f->Init(static_cast<IUpdater*>(u.get()), static_cast<ITasker*>(t.get())), S_OK);
    // A bound facade refuses a second Init and keeps its binding, as the forwarded calls below
    // show. Term is needed before it can be bound again.
    EXPECT_EQ(f->Init(static_cast<IUpdater*>(u.get()), static_cast<ITasker*>(t.get())), E_ABORT);
    EXPECT_EQ(f->RunUpdater(), HRESULT(0x12345));
    EXPECT_EQ(f->StartBackgroundScan(), S_FALSE);
    EXPECT_EQ(f->RunFirstTask(), S_OK);
    EXPECT_EQ(f->RunSecondTask(), S_OK);
    ASSERT_EQ(t->ran.size(), 2u);
    // The order matters: RunFirstTask must run the Av task and RunSecondTask the As task.
    EXPECT_EQ(t->ran[0], kUpdateAvBasesTask);
    EXPECT_EQ(t->ran[1], kUpdateAsBasesTask);
    EXPECT_EQ(f->Term(), S_OK);
    EXPECT_EQ(f->RunUpdater(), E_ABORT);
}

TEST(ReportFacade, UnboundCallsAreUnexpected) {
    auto f = Make<svc::CReportFacade>();
    DWORD n = 0;
    ReportStatusEntry* list = nullptr;
    EXPECT_EQ(f->ReloadSettings(), E_UNEXPECTED);
    EXPECT_EQ(f->StartReport(GUID{}), E_UNEXPECTED);
    EXPECT_EQ(f->EnumReports(&n, &list), E_UNEXPECTED);
    auto t = Make<FakeTasker>();
    EXPECT_EQ(f->Init(nullptr, static_cast<ITasker*>(t.get())), E_INVALIDARG);
    EXPECT_EQ(f->Init(static_cast<ITasker*>(t.get()), static_cast<ITasker*>(t.get())), E_FAIL);
    // Neither failed Init left the facade half bound, so Term finds nothing to undo.
    EXPECT_EQ(f->Term(), E_UNEXPECTED);
}

TEST(LogFacade, ReloadNeedsTheServiceLog) {
    svc::CLogFacade f;
    EXPECT_EQ(f.ReloadSettings(), E_UNEXPECTED);
    void* p = nullptr;
    EXPECT_EQ(f.QueryInterface(IID_IWatchdog, &p), E_NOINTERFACE);
    EXPECT_EQ(f.QueryInterface(IID_ILogFacade, &p), S_OK);
}

// Either prefix and any letter case will do, but the switch must end the line: "-x -Service"
// matches, while "-RegServer now" and "-Services" do not.
TEST(ServiceCommandLine, SwitchesMatchOnlyAsTheLastThing) {
    using svc::CommandAction;
    struct Case {
        const char16_t* line;
        CommandAction want;
    } cases[] = {
        {u"-RegServer", CommandAction::kRegServer},     {u"/regserver", CommandAction::kRegServer},
        {u"-UNREGSERVER", CommandAction::kUnregServer}, {u"/Service", CommandAction::kService},
        {u"-x -Service", CommandAction::kService},      {u"-RegServer now", CommandAction::kNone},
        {u"RegServer", CommandAction::kNone},           {u"", CommandAction::kNone},
        {u"-Services", CommandAction::kNone},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc::ParseCommandLine(c.line), c.want) << platform::ToUtf8(c.line);
}

}  // namespace
