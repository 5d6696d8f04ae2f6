// Event reporting of the configuration manager: an observer for tests, then the log
// through logevent::Report, each argument under the kind its event's identifier fixes.
#include "configuration/config2/cfgevents.h"

#include <algorithm>
#include <mutex>

#include "common/logevent.h"
#include "log/log.h"

namespace Config {
namespace {
std::mutex g_observerMutex;
CfgEventObserver g_observer;

logevent::EventValue ToLog(const CfgEventArg& arg) {
    switch (arg.kind) {
        case CfgEventArg::kHResult:
            return logevent::Int(arg.number);  // the log's signed kind is the manager's kind 3
        case CfgEventArg::kUnsigned:
            return logevent::Number(CfgEventArg::kUnsigned, DWORD(arg.number));
        case CfgEventArg::kText:
        case CfgEventArg::kTextCopy:
            return logevent::TextOfKind(DWORD(arg.kind), arg.text);
        case CfgEventArg::kGuid:
            break;
    }
    return logevent::Guid(CfgEventArg::kGuid, arg.guid);
}

void ReportToLog(DWORD id, const std::vector<CfgEventArg>& args) noexcept {
    try {
        std::vector<logevent::EventValue> values;
        values.reserve(std::min<std::size_t>(args.size(), Log::EventArgs::kMaxArgs));
        for (const CfgEventArg& arg : args) {
            if (values.size() == Log::EventArgs::kMaxArgs) break;
            values.push_back(ToLog(arg));
        }
        logevent::Report(id, values);
    } catch (...) {
        // Dropped; the caller is not told.
    }
}

}  // namespace

void ReportConfigEvent(DWORD id, std::vector<CfgEventArg> args) {
    try {
        CfgEventObserver observer;
        {
            std::lock_guard<std::mutex> g(g_observerMutex);
            observer = g_observer;
        }
        if (observer) observer(id, args);
    } catch (...) {
        // Reporting never fails towards the caller.
    }
    ReportToLog(id, args);
}

void SetCfgEventObserverForTesting(CfgEventObserver observer) {
    std::lock_guard<std::mutex> g(g_observerMutex);
    g_observer = std::move(observer);
}

}  // namespace Config
