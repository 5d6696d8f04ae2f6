// smtpreg: switches the SMTP filter sink's event binding on or off.
//
//   smtpreg -enable | -disable
//
// Exit codes: 0 the binding now has the asked state; 1 usage; 2 no binding of the
// sink is registered; 3 the binding store could not be written.
#include <cstdio>
#include <cstring>

#include "platform/hresult.h"
#include "platform/smtpbindings.h"

namespace {
// The binding id under which the SMTP filter sink registers itself.
constexpr char16_t kSinkBindingId[] = u"{9C4FEDF6-BD12-4958-A90E-AD5F84C5095E}";
}  // namespace

int main(int argc, char** argv) {
    bool enable;
    if (argc == 2 &&
        (std::strcmp(argv[1], "-enable") == 0 || std::strcmp(argv[1], "/enable") == 0)) {
        enable = true;
    } else if (argc == 2 &&
               (std::strcmp(argv[1], "-disable") == 0 || std::strcmp(argv[1], "/disable") == 0)) {
        enable = false;
    } else {
        std::fprintf(stderr, "usage: smtpreg -enable | -disable\n");
        return 1;
    }
    int changed = 0;
    LSTATUS st = platform::smtpbind::SetSinkBindingEnabled(kSinkBindingId, enable, &changed);
    if (st == LSTATUS(ERROR_NOT_FOUND)) {
        std::fprintf(stderr, "smtpreg: the SMTP filter sink is not bound to the SMTP service\n");
        return 2;
    }
    if (st != 0) {
        std::fprintf(stderr, "smtpreg: the binding store could not be written (error %ld)\n",
                     long(st));
        return 3;
    }
    return 0;
}
