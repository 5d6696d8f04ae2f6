// The outbreak preventer (COutbreakPreventer): counts the detections the service's
// log routes to it and notifies administrators through the notifier when the
// detections of one kind, or of one name, pile up within a trigger's period. Its
// triggers come from the "Outbreak" section; a timer thread ("OutbreakPreventer")
// ticks every trigger once a second.
//
// A reload builds the new triggers first and replaces the running ones only when
// the whole load succeeded, so a failed reload leaves the old triggers counting.
// A same-name trigger forgets, at each window reset, the names it did not see in
// the window that ended, so its table holds only recently seen names.
//
// Thread-safety: every interface method may be called from any thread. One lock
// guards state and triggers, so a detection and a tick never run at once; Term
// leaves the lock before it waits for the timer thread, whose tick needs it.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/workerthread.h"
#include "outsidecfg/outbreakcfg.h"
#include "platform/comobj.h"
#include "platform/sync.h"
#include "service/components.h"
#include "service/svcifaces.h"

struct ICfgMgr;

namespace svc {

// A deep copy of one trigger record.
struct TriggerSettings {
    GUID id{};
    DWORD triggerType = 0;
    std::u16string name, desc;
    DWORD enabled = 0;
    DWORD occurences = 0;
    DWORD period = 0;
    DWORD periodType = 0;
    std::u16string subj, body;
    DWORD emailNotifyEnabled = 0;
    std::u16string emailNotifyTo, emailNotifyCc;
    DWORD netsendNotifyEnabled = 0;
    std::u16string netsendNotifyTo;
    DWORD evtlogNotifyEnabled = 0;

    static TriggerSettings FromRecord(const OutbreakTriggerT& r);
};

// Period in seconds: Period x 1, 60, 3600 or 86400 by PeriodType; any other
// PeriodType gives one second.
DWORD PeriodSeconds(DWORD period, DWORD periodType);
// Names cut at ";" and " " from the first 255 characters; no empty names.
std::vector<std::u16string> SplitRecipients(std::u16string_view text);

class COutbreakTrigger {
public:
    COutbreakTrigger(const TriggerSettings& settings, INotifier* notifier);
    virtual ~COutbreakTrigger();
    virtual void OnEvent(LONG kind, const std::string& name) = 0;
    virtual void OnTick() = 0;

    const TriggerSettings& Settings() const { return m_settings; }

protected:
    // Sends the trigger's notification on every enabled channel; results unseen.
    HRESULT Notify(DWORD count, const std::string& name);

    platform::ComPtr<INotifier> m_notifier;
    TriggerSettings m_settings;
    DWORD m_threshold;
    DWORD m_periodSeconds;
};

class CCountTrigger : public COutbreakTrigger {
public:
    using COutbreakTrigger::COutbreakTrigger;
    void OnEvent(LONG kind, const std::string& name) override;
    void OnTick() override;
    virtual bool Accepts(LONG kind) const = 0;

    DWORD Count() const { return m_count; }

private:
    DWORD m_count = 0;
    DWORD m_elapsed = 0;
    DWORD m_thresholdReached = 0;
    DWORD m_notified = 0;
};

class CInfectedTrigger : public CCountTrigger {
public:
    using CCountTrigger::CCountTrigger;
    bool Accepts(LONG kind) const override { return kind == 2 || kind == 3; }
};
class CSuspiciousTrigger : public CCountTrigger {
public:
    using CCountTrigger::CCountTrigger;
    bool Accepts(LONG kind) const override { return kind == 4; }
};
class CDamagedTrigger : public CCountTrigger {
public:
    using CCountTrigger::CCountTrigger;
    bool Accepts(LONG kind) const override { return kind == 5; }
};

class CSameNameTrigger : public COutbreakTrigger {
public:
    using COutbreakTrigger::COutbreakTrigger;
    void OnEvent(LONG kind, const std::string& name) override;
    void OnTick() override;

    std::size_t NameCount() const { return m_names.size(); }

private:
    DWORD m_elapsed = 0;
    std::map<std::string, DWORD> m_names;
};

// A trigger for the record, or null for an unknown trigger type.
std::unique_ptr<COutbreakTrigger> CreateTrigger(const TriggerSettings& s, INotifier* notifier);

class COutbreakPreventer;

class COutbreakTimerThread : public CNamedThread {
public:
    COutbreakTimerThread();
    ~COutbreakTimerThread() override;
    HRESULT Start(COutbreakPreventer* owner);
    HRESULT Stop();
    DWORD Run() override;

private:
    using CNamedThread::Start;
    CRITICAL_SECTION m_cs;
    COutbreakPreventer* m_owner = nullptr;
};

class COutbreakPreventer
    : public platform::ComObject<COutbreakPreventer, ILogEventSink, IOutbreakFacade> {
public:
    COutbreakPreventer();
    ~COutbreakPreventer() override;

    // ILogEventSink
    HRESULT Init(IUnknown* cfgMgr, IUnknown* notifier) override;
    HRESULT Term() override;
    HRESULT Reload() override;
    HRESULT OnLogEvent(LONG kind, BSTR name) override;
    // IOutbreakFacade (Reload is shared)
    HRESULT Reserved1(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved2(DWORD, DWORD) override { return E_NOTIMPL; }

    // One second passed: every trigger's tick, while running.
    void Tick();
    // Tests drive the ticks themselves: Init then starts no timer thread.
    void SetManualTicksForTesting(bool manual) { m_manualTicks = manual; }
    std::size_t TriggerCount();

private:
    HRESULT LoadTriggers(ICfgMgr* cfg, std::list<std::unique_ptr<COutbreakTrigger>>* out);

    enum State : DWORD { kIdle = 0, kRunning = 1, kStopping = 2 };
    DWORD m_state = kIdle;
    COutbreakTimerThread m_timer;
    std::list<std::unique_ptr<COutbreakTrigger>> m_triggers;
    platform::ComPtr<ICfgMgr> m_cfg;
    CRITICAL_SECTION m_cs;
    platform::ComPtr<INotifier> m_notifier;
    bool m_manualTicks = false;
};

HRESULT CreateOutbreakPreventer(IUnknown** out);

}  // namespace svc
