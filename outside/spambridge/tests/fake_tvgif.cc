// The fake interface library (see fakes.h).
#include <cstring>
#include <map>
#include <string>

#include "fakes.h"
#include "spamfilter/spamapi.h"

namespace {
FakeJournal g_journal = nullptr;
std::map<std::string, int>& Results() {
    static std::map<std::string, int> r;
    return r;
}
int Call(const char* name) {
    if (g_journal) g_journal(name);
    auto it = Results().find(name);
    return it == Results().end() ? 0 : it->second;
}
}  // namespace

TVG_SPAM_EXPORT void fake_set_journal(FakeJournal j) {
    g_journal = j;
}
TVG_SPAM_EXPORT void fake_fail(const char* name, int rc) {
    Results()[name] = rc;
}

TVG_SPAM_EXPORT int ExchASIf_OpenSyslog() {
    return Call("ExchASIf_OpenSyslog");
}
TVG_SPAM_EXPORT int ExchASIf_CloseSyslog() {
    return Call("ExchASIf_CloseSyslog");
}
TVG_SPAM_EXPORT int ExchASIf_Init() {
    return Call("ExchASIf_Init");
}
TVG_SPAM_EXPORT int ExchASIf_ReloadPort() {
    return Call("ExchASIf_ReloadPort");
}
TVG_SPAM_EXPORT int ExchASIf_Release() {
    return Call("ExchASIf_Release");
}
