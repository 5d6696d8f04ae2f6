// The bridge from the manager's events to the log library. The library is not part of
// this build yet; until it is, events reach only the observer of cfgevents.cc.
#include <vector>

#include "configuration/config2/cfgevents.h"

namespace Config {
void ReportToLog(DWORD, const std::vector<CfgEventArg>&) noexcept {}
}  // namespace Config
