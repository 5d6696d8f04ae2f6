// The fake interface library (see fakes.h).
#include "fake_common.h"
#include "spamfilter/spamapi.h"

using fakes::Call;

// The string is both the journal entry and the key Call looks up, so here and below it must equal
// the exported name exactly.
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
