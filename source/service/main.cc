// zimtvgesrv: the service program and local server of the component broker.
#include <string>

#include "platform/text.h"
#include "service/servicemodule.h"

int main(int argc, char** argv) {
    // Only the arguments: the program's own path (full of '/') holds no switch.
    std::u16string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += u' ';
        line += platform::ToUtf16(argv[i]);
    }
    return svc::CServiceModule::Instance().WinMain(line);
}
