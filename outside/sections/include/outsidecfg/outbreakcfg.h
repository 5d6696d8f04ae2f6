// The virus-outbreak triggers section (Outbreak): a configuration section of an outside
// component. Its subset id is the IID of its interface; the class lives in
// OutsideSections.
//
// The interface is dual: slots 0-2 are IUnknown, 3-6 IDispatch, own methods start at
// slot 7, and the declaration order below is the slot order callers rely on. Setters
// copy what they receive; getters of strings return a new BSTR, getters of lists an
// array from the COM task allocator (the Free* helpers free it with its strings).
// Requested for writing, the section crosses processes by reference through the table
// at the end, compiled once into tvgrpc_outsidecfg.
//
// Thread-safety: the section object is free-threaded; every method holds its lock.
#pragma once

#include "outsidecfg/common.h"

inline constexpr IID IID_IOutbreakCfg = platform::MakeGuid("6fa5ed49-83c8-4a9b-aa3e-600977164ea7");
inline constexpr CLSID CLSID_OutbreakCfg =
    platform::MakeGuid("ff2187e3-7050-4c60-8ba6-d9232faa2f12");

// One virus-outbreak trigger.
struct OutbreakTriggerT {
    GUID id;
    DWORD type;  // 1 infected, 2 same virus, 3 suspicious, 4 damaged, 5 mail sent
    BSTR Name;
    BSTR Desc;
    DWORD Enabled;
    DWORD Occurences;
    DWORD Period;
    DWORD PeriodType;  // 1 seconds, 2 minutes, 3 hours, 4 days
    BSTR Subj;
    BSTR Body;
    DWORD EmailNotifyEnabled;
    BSTR EmailNotifyTo;
    BSTR EmailNotifyCc;
    DWORD NetsendNotifyEnabled;
    BSTR NetsendNotifyTo;
    DWORD EvtlogNotifyEnabled;
};

struct IOutbreakCfg : IDispatch {
    // Appends a copy of the trigger.
    virtual HRESULT AddTrigger(OutbreakTriggerT trigger) = 0;  // 7
    // Removes every trigger with that id; S_FALSE when there is none.
    virtual HRESULT RemoveTrigger(GUID id) = 0;  // 8
    // Replaces the trigger with that id in place; E_INVALIDARG when there is none.
    virtual HRESULT UpdateTrigger(GUID id, OutbreakTriggerT trigger) = 0;        // 9
    virtual HRESULT GetTriggers(DWORD* count, OutbreakTriggerT** triggers) = 0;  // 10

protected:
    ~IOutbreakCfg() = default;
};

TVG_DECLARE_IID(IOutbreakCfg, IID_IOutbreakCfg);

inline void FreeOutbreakTriggers(OutbreakTriggerT* triggers, DWORD count) {
    if (!triggers) return;
    for (DWORD i = 0; i < count; ++i) {
        OutbreakTriggerT& t = triggers[i];
        for (BSTR s :
             {t.Name, t.Desc, t.Subj, t.Body, t.EmailNotifyTo, t.EmailNotifyCc, t.NetsendNotifyTo})
            SysFreeString(s);
    }
    CoTaskMemFree(triggers);
}

// ---- Cross-process table -------------------------------------------------------------
template <>
struct platform::rpc::RecordFields<OutbreakTriggerT> {
    static constexpr auto value = std::make_tuple(
        &OutbreakTriggerT::id, &OutbreakTriggerT::type, &OutbreakTriggerT::Name,
        &OutbreakTriggerT::Desc, &OutbreakTriggerT::Enabled, &OutbreakTriggerT::Occurences,
        &OutbreakTriggerT::Period, &OutbreakTriggerT::PeriodType, &OutbreakTriggerT::Subj,
        &OutbreakTriggerT::Body, &OutbreakTriggerT::EmailNotifyEnabled,
        &OutbreakTriggerT::EmailNotifyTo, &OutbreakTriggerT::EmailNotifyCc,
        &OutbreakTriggerT::NetsendNotifyEnabled, &OutbreakTriggerT::NetsendNotifyTo,
        &OutbreakTriggerT::EvtlogNotifyEnabled);
};
namespace outsidecfg::rpc {
using OutbreakCfgRpc =
    DualInterface<IOutbreakCfg, Method<&IOutbreakCfg::AddTrigger>,
                  Method<&IOutbreakCfg::RemoveTrigger>, Method<&IOutbreakCfg::UpdateTrigger>,
                  Method<&IOutbreakCfg::GetTriggers, Out, OutArray<0>>>;
TVG_RPC_TABLE(OutbreakCfgRpc);
}  // namespace outsidecfg::rpc
