// The in-process server of the task manager: its class object and registration.
#include "platform/comobj.h"
#include "tasks/tasker.h"

namespace {

HRESULT MakeTasker(ITasker** out) {
    return tasks::CreateTasker(&tasks::SystemTaskClock(), out);
}

const platform::ClassEntry kClasses[] = {
    {&CLSID_Tasker, &platform::NewFactory<platform::MadeBy<ITasker, &MakeTasker>>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
