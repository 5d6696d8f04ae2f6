// The "Outbreak" configuration section as the outbreak preventer reads it: the
// trigger records and the one section method it calls. The section object itself
// belongs to the outside sections; this declaration keeps its slot layout (a dual
// interface whose fourth own method returns the trigger array).
//
// Thread-safety: the section object serialises its own methods.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr IID IID_IOutbreakCfg = platform::MakeGuid("6fa5ed49-83c8-4a9b-aa3e-600977164ea7");

// One trigger (fields in this order). Arrays of it come from the task allocator;
// the caller frees each record's strings and then the array.
struct OutbreakTriggerT {
    GUID Id;
    DWORD TriggerType;  // 1 infected, 2 same name, 3 suspicious, 4 damaged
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
    virtual HRESULT getEnabled(DWORD* enabled) = 0;
    virtual HRESULT setEnabled(DWORD enabled) = 0;
    virtual HRESULT setTriggers(DWORD count, OutbreakTriggerT* triggers) = 0;
    virtual HRESULT getTriggers(DWORD* count, OutbreakTriggerT** triggers) = 0;

protected:
    ~IOutbreakCfg() = default;
};
TVG_DECLARE_IID(IOutbreakCfg, IID_IOutbreakCfg);

// Frees what getTriggers returned.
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
