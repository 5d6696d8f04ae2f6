// The Notifier library's class table and exports.
#include "cnotifier.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_Notifier, &platform::NewFactory<notifier::CNotifier>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)
