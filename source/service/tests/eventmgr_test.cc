// Event broker: subscription, delivery order and snapshots, dropping failing or
// vanished subscribers, draining on stop, re-entrant subscribers, and its own
// reports never being fed back into it.
#include "service/eventmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/comobj.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "service/svcevents.h"

namespace {

using platform::ComPtr;

class Subscriber : public platform::ComObject<Subscriber, IEventSubscriber> {
public:
    HRESULT OnEvent(DWORD id, DWORD, DWORD, VARIANT* data, BSTR text) override {
        std::lock_guard lock(mu);
        ids.push_back(id);
        texts.push_back(text ? std::u16string(text) : u"<null>");
        vts.push_back(data ? data->vt : 0xFFFF);
        if (onEvent) onEvent(id);
        if (block) WaitForSingleObject(block, INFINITE);
        return answer;
    }
    std::vector<DWORD> Ids() {
        std::lock_guard lock(mu);
        return ids;
    }
    std::mutex mu;
    std::vector<DWORD> ids;
    std::vector<std::u16string> texts;
    std::vector<VARTYPE> vts;
    HRESULT answer = S_OK;
    HANDLE block = nullptr;
    std::function<void(DWORD)> onEvent;
};

class NotASubscriber : public platform::ComObject<NotASubscriber, IUnknown> {};

struct Broker {
    Broker() {
        svc::CEventMgr* p = nullptr;
        EXPECT_EQ(svc::CEventMgr::CreateObject(&p), S_OK);
        mgr = ComPtr<svc::CEventMgr>(p, false);
    }
    HRESULT Deliver(DWORD id, const char16_t* text = u"t") {
        BSTR b = text ? SysAllocString(text) : nullptr;
        HRESULT hr = mgr->Deliver(id, 1, 2, nullptr, b);
        SysFreeString(b);
        return hr;
    }
    ComPtr<svc::CEventMgr> mgr;
};

ComPtr<Subscriber> NewSubscriber() {
    Subscriber* s = nullptr;
    Subscriber::CreateObject(&s);
    return ComPtr<Subscriber>(s, false);
}

TEST(EventBroker, StateRulesAndArguments) {
    Broker b;
    auto s = NewSubscriber();
    EXPECT_EQ(b.mgr->Subscribe(s.get()), E_UNEXPECTED);
    EXPECT_EQ(b.Deliver(1), E_UNEXPECTED);
    EXPECT_EQ(b.mgr->Stop(), E_UNEXPECTED);
    ASSERT_EQ(b.mgr->Start(), S_OK);
    EXPECT_EQ(b.mgr->Start(), E_UNEXPECTED);
    EXPECT_EQ(b.mgr->Subscribe(nullptr), E_POINTER);
    EXPECT_EQ(b.mgr->Unsubscribe(nullptr), E_POINTER);
    NotASubscriber* n = nullptr;
    NotASubscriber::CreateObject(&n);
    EXPECT_EQ(b.mgr->Subscribe(n), E_NOINTERFACE);
    n->Release();
    EXPECT_EQ(b.mgr->Subscribe(s.get()), S_OK);
    EXPECT_EQ(b.mgr->Subscribe(s.get()), S_OK);
    EXPECT_EQ(b.mgr->SubscriberCount(), 1u);
    EXPECT_EQ(b.mgr->Stop(), S_OK);
    EXPECT_EQ(b.mgr->SubscriberCount(), 0u);
    // A stopped broker starts again.
    EXPECT_EQ(b.mgr->Start(), S_OK);
    EXPECT_EQ(b.mgr->Stop(), S_OK);
}

TEST(EventBroker, StopDeliversEverythingQueuedInOrderWithCopiedData) {
    Broker b;
    ASSERT_EQ(b.mgr->Start(), S_OK);
    auto s = NewSubscriber();
    ASSERT_EQ(b.mgr->Subscribe(s.get()), S_OK);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    BSTR arg = SysAllocString(u"arg");
    SafeArrayPutElement(sa, &i, arg);
    SysFreeString(arg);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = sa;
    for (DWORD id = 10; id < 60; ++id) ASSERT_EQ(b.mgr->Deliver(id, 0, 0, &v, nullptr), S_OK);
    VariantClear(&v);  // the broker holds its own copies
    ASSERT_EQ(b.mgr->Stop(), S_OK);
    auto ids = s->Ids();
    ASSERT_EQ(ids.size(), 50u);
    for (DWORD k = 0; k < 50; ++k) EXPECT_EQ(ids[k], 10 + k);
    EXPECT_EQ(s->vts[0], VT_ARRAY | VT_BSTR);
    EXPECT_EQ(s->texts[0], u"<null>");
}

TEST(EventBroker, FailingAndVanishedSubscribersAreDroppedAndReported) {
    std::mutex mu;
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> reports;
    svc::SetEventObserverForTesting([&](DWORD id, const std::vector<std::u16string>& a) {
        std::lock_guard lock(mu);
        reports.emplace_back(id, a);
    });
    Broker b;
    ASSERT_EQ(b.mgr->Start(), S_OK);
    auto good = NewSubscriber(), falsy = NewSubscriber(), gone = NewSubscriber();
    falsy->answer = S_FALSE;
    HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    good->block = hold;  // keeps the first event on the thread while we unsubscribe `gone`
    for (auto* s : {good.get(), falsy.get(), gone.get()}) ASSERT_EQ(b.mgr->Subscribe(s), S_OK);
    ASSERT_EQ(b.Deliver(7), S_OK);
    // `gone` leaves after the event was queued for it.
    // Unsubscribe takes it out at once and then waits for the running delivery.
    std::jthread t([&] { EXPECT_EQ(b.mgr->Unsubscribe(gone.get()), S_OK); });
    while (b.mgr->SubscriberCount() != 2) Sleep(1);
    SetEvent(hold);
    t.join();
    // Event 7 reaches `falsy` after `good`; 8 is queued once `falsy` has been dropped
    // for its answer, so that 8 is not also queued for it (and then reported as a
    // failed delivery to a subscriber that has gone).
    while (b.mgr->SubscriberCount() != 1) Sleep(1);
    ASSERT_EQ(b.Deliver(8), S_OK);
    ASSERT_EQ(b.mgr->Stop(), S_OK);
    svc::SetEventObserverForTesting(nullptr);
    CloseHandle(hold);

    EXPECT_EQ(good->Ids(), (std::vector<DWORD>{7, 8}));
    EXPECT_EQ(falsy->Ids(), (std::vector<DWORD>{7}));  // dropped after its S_FALSE
    EXPECT_TRUE(gone->Ids().empty());
    int failures = 0, eFail = 0;
    for (auto& [id, args] : reports) {
        if (id != svc::ev::kBrokerDeliveryFailed) continue;
        ++failures;
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], u"7");
        if (args[1] == u"-2147467259") ++eFail;  // E_FAIL for the vanished one
    }
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(eFail, 1);
}

// An event goes to the subscribers of the moment it comes: one that came while none
// was there is not even queued (though reported as taken), and one that comes while a
// subscriber is busy is not given to a later one.
TEST(EventBroker, SubscribersLaterThanTheEventDoNotGetIt) {
    std::atomic<int> taken{0};
    svc::SetEventObserverForTesting([&](DWORD id, const std::vector<std::u16string>&) {
        if (id == svc::ev::kBrokerQueued) ++taken;
    });
    Broker b;
    ASSERT_EQ(b.mgr->Start(), S_OK);
    for (DWORD id = 100; id < 110; ++id) ASSERT_EQ(b.Deliver(id), S_OK);
    EXPECT_EQ(b.mgr->QueuedCount(), 0u);
    EXPECT_EQ(taken.load(), 10);
    svc::SetEventObserverForTesting(nullptr);
    auto first = NewSubscriber(), late = NewSubscriber();
    HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    first->block = hold;
    ASSERT_EQ(b.mgr->Subscribe(first.get()), S_OK);
    ASSERT_EQ(b.Deliver(1), S_OK);
    ASSERT_EQ(b.mgr->Subscribe(late.get()), S_OK);
    ASSERT_EQ(b.Deliver(2), S_OK);
    SetEvent(hold);
    ASSERT_EQ(b.mgr->Stop(), S_OK);
    CloseHandle(hold);
    EXPECT_EQ(first->Ids(), (std::vector<DWORD>{1, 2}));
    EXPECT_EQ(late->Ids(), (std::vector<DWORD>{2}));
}

TEST(EventBroker, ASubscriberCallingBackDuringStopIsNotKeptWaiting) {
    Broker b;
    ASSERT_EQ(b.mgr->Start(), S_OK);
    auto s = NewSubscriber();
    std::atomic<int> answers{0};
    HANDLE stopping = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s->onEvent = [&](DWORD id) {
        if (id != 1) return;
        WaitForSingleObject(stopping, INFINITE);
        // Stop has begun and waits for this delivery: the call must come back.
        b.Deliver(99);
        answers++;
    };
    ASSERT_EQ(b.mgr->Subscribe(s.get()), S_OK);
    ASSERT_EQ(b.Deliver(1), S_OK);
    std::jthread stopper([&] { EXPECT_EQ(b.mgr->Stop(), S_OK); });
    // Give Stop the chance to begin before the subscriber calls back; either order
    // must finish.
    SetEvent(stopping);
    stopper.join();
    CloseHandle(stopping);
    EXPECT_EQ(answers.load(), 1);
}

TEST(EventBroker, ItsOwnReportsAreNotDeliveredBackIntoIt) {
    Broker b;
    ASSERT_EQ(b.mgr->Start(), S_OK);
    auto s = NewSubscriber();
    ASSERT_EQ(b.mgr->Subscribe(s.get()), S_OK);
    for (DWORD id :
         {svc::ev::kBrokerQueued, svc::ev::kBrokerDelivered, svc::ev::kBrokerDeliveryFailed})
        EXPECT_EQ(b.Deliver(id), S_OK);
    ASSERT_EQ(b.Deliver(5), S_OK);
    ASSERT_EQ(b.mgr->Stop(), S_OK);
    EXPECT_EQ(s->Ids(), (std::vector<DWORD>{5}));
}

}  // namespace
