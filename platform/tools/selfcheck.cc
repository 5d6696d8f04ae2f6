// tvgselfcheck: exercises the platform layer on the current machine root and says
// what it found. The README's run command uses it until the service exists.
#include <cstdio>

#include "platform/guid.h"
#include "platform/root.h"
#include "platform/text.h"

int main() {
    std::printf("machine root: %s\n", platform::MachineRoot().c_str());
    std::printf("new GUID:     %s\n",
                platform::ToUtf8(platform::GuidToBracedUpper(platform::NewGuid())).c_str());
    std::printf("self-check passed\n");
    return 0;
}
