// The bridge from the manager's events to the log library: the library is asked first
// whether it wants the event, so a filtered event costs one call and no allocation; then
// one argument block from the library's allocator, filled in the order and with the
// kinds the event's identifier fixes, is handed over with the current time.
#include <cstring>
#include <new>
#include <vector>

#include "common/eventreport.h"
#include "configuration/config2/cfgevents.h"
#include "platform/wintime.h"

namespace Config {
namespace {

// Stores one argument; only the text copy can fail (std::bad_alloc).
void Store(Log::EventArg& slot, const CfgEventArg& arg) {
    switch (arg.kind) {
        case CfgEventArg::kHResult:
            slot.SetInt(arg.number);  // the log's signed kind is the manager's kind 3
            break;
        case CfgEventArg::kUnsigned:
            slot.Clear();
            std::memcpy(slot.value, &arg.number, sizeof arg.number);
            slot.dwType = CfgEventArg::kUnsigned;
            break;
        case CfgEventArg::kText:
        case CfgEventArg::kTextCopy:
            slot.SetOwnedString(arg.text.c_str());
            slot.dwType = static_cast<DWORD>(arg.kind);
            break;
        case CfgEventArg::kGuid:
            slot.Clear();
            static_assert(sizeof(GUID) <= sizeof(slot.value));
            std::memcpy(slot.value, &arg.guid, sizeof(GUID));
            slot.dwType = CfgEventArg::kGuid;
            break;
    }
}

}  // namespace

void ReportToLog(DWORD id, const std::vector<CfgEventArg>& args) noexcept {
    if (args.empty()) {
        ReportEventNoArgs(id);
        return;
    }
    if (Log::FilterEvent(id)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;  // dropped; the caller is not told
    auto* block = new (memory) Log::EventArgs();
    try {
        DWORD count = 0;
        for (const CfgEventArg& arg : args) {
            if (count == Log::EventArgs::kMaxArgs) break;
            Store(block->args[count++], arg);
        }
        block->dwCount = count;
    } catch (...) {
        block->~EventArgs();
        Log::DeallocateMemory(memory);
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(id, now, block, Log::EventReportingContext{nullptr, 0, nullptr});
}

}  // namespace Config
