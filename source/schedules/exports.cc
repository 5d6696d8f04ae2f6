// The exports of the TVGSchedules library: one class, ScheduleDWM, a new object per
// request; registration applies script 101 (the class, its ProgIDs, the control's
// keys, the type library and both interfaces).
#include "platform/comobj.h"
#include "scheduledwm.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&schedules::CLSID_ScheduleDWM, &platform::NewFactory<schedules::ScheduleDWM>},
};
}  // namespace

TVG_COM_SERVER(kClasses, schedules::IDR_SCHEDULEDWM)
