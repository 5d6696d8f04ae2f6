// basereload: asks the anti-spam service to reload its bases, through the anti-spam
// libraries it is linked against. It prints nothing (but --help); every step goes to
// the anti-spam service's log, and the outcome is the exit code.
//
//   basereload reload
#include <cstdio>
#include <cstring>

#include "platform/com.h"
#include "reload.h"
#include "spamfilter/control.h"

namespace {

basereload::SpamApi LinkedApi() {
    return basereload::SpamApi{ExchASIf_Init, ExchASFilter_EngineQueryStatus,
                               ExchASFilter_EngineReinit, ExchASIf_Release, ExchASIf_DoSyslog};
}

constexpr char kHelp[] =
    "usage: basereload reload\n"
    "Asks the anti-spam service (rspamd of the machine root named by TVG_ROOT) to reload\n"
    "its bases and writes each step to the anti-spam service's log.\n"
    "Exit codes:\n"
    "  0  the service reloaded its bases\n"
    "  1  the service is not running\n"
    "  2  wrong command line (E_INVALIDARG)\n"
    "  3  the service is not in a reloadable state (E_FAIL)\n"
    "  4  the service reported a state that is not valid (E_INVALIDARG)\n"
    "  5  the anti-spam libraries could not be initialised\n"
    "  6  the service's state could not be queried\n"
    "  7  the reload failed\n"
    "The log line of each outcome carries the HRESULT behind it.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc != 2 || std::strcmp(argv[1], "reload") != 0)
        return basereload::ExitCode(basereload::Outcome::BadArguments);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return basereload::ExitCode(basereload::ReloadSpamBases(LinkedApi()).outcome);
}
