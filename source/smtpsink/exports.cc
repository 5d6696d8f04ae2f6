// The library's exports: the four of an in-process server (the class SmtpEvtFilter,
// registered from the embedded script), and the log library's allocation entry
// points, which the sink answers itself through the bound log table.
#include "common/logstub.h"
#include "platform/comobj.h"
#include "smtpsink.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_SmtpEvtFilter, &platform::NewFactory<SmtpEvtFilter>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)

namespace Log {
__attribute__((visibility("default"))) void* AllocateMemory(UINT size) noexcept {
    return CallAllocateMemory(size);
}
__attribute__((visibility("default"))) void DeallocateMemory(void* p) noexcept {
    CallDeallocateMemory(p);
}
}  // namespace Log
