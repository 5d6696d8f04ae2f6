// The outbreak trigger as the console edits it (OutbreakTriggerT of the "Outbreak"
// section): an owning copy, the texts of the counted events and period units, the
// defaults of a trigger made in the console, and the check of its notification
// channels before it is stored.
//
// Thread-safety: plain values; a record belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "outsidecfg/outbreakcfg.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace console::outbreak {

// The counted events and the period units of a trigger.
enum : DWORD {
    tttNone = 0,
    tttVirusFound = 1,
    tttSameVirusFound = 2,
    tttVirusSuspected = 3,
    tttDamagedFound = 4,
    tttMailSent = 5
};
enum : DWORD { tptNone = 0, tptSecond = 1, tptMinute = 2, tptHour = 3, tptDay = 4 };

// An owned OutbreakTriggerT: copies are deep, destruction frees the seven strings.
class TriggerRecord {
public:
    TriggerRecord() : m_t{} {}
    explicit TriggerRecord(const OutbreakTriggerT& from) : m_t{} { CopyFrom(from); }
    TriggerRecord(const TriggerRecord& o) : m_t{} { CopyFrom(o.m_t); }
    TriggerRecord& operator=(const TriggerRecord& o);
    ~TriggerRecord() { Clear(); }

    OutbreakTriggerT& Item() { return m_t; }
    const OutbreakTriggerT& Item() const { return m_t; }
    OutbreakTriggerT* operator->() { return &m_t; }
    const OutbreakTriggerT* operator->() const { return &m_t; }
    // Replaces one string field with a copy of `text`.
    static void SetText(BSTR& field, std::u16string_view text);

private:
    void CopyFrom(const OutbreakTriggerT& from);
    void Clear();
    OutbreakTriggerT m_t;
};

// The triggers of the section in its order; failures throw ComError.
std::vector<TriggerRecord> ReadTriggers(IOutbreakCfg* section);
// Whether the section holds a trigger with this id; failures throw.
bool HoldsTrigger(IOutbreakCfg* section, const GUID& id);

// The events the console offers, in the order of their item data (1 to 4), with their
// texts.
std::vector<std::pair<DWORD, std::u16string>> TriggerTypeTexts();
// The type column's text: "<Неизвестный тип>" for any type outside 1 to 4.
std::u16string TriggerTypeText(DWORD type);
// The period units in list order: seconds, minutes, hours, days.
std::vector<std::pair<DWORD, std::u16string>> PeriodUnitTexts();

// A new trigger's defaults: a fresh id, "infected objects", 5 in 5 seconds, enabled,
// notified to the event log only, under `name`.
TriggerRecord NewTriggerDefaults(std::u16string_view name);

// 0 when the trigger's channels can be stored, else the refusal's string id (40275
// no channel, 40276 mail without an address, 40277 Net send without a computer).
UINT CheckChannels(const OutbreakTriggerT& trigger);

}  // namespace console::outbreak
