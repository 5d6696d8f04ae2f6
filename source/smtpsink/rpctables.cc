// The sink calls these interfaces in the service's process, so it registers their
// cross-process tables itself: the SMTP service's process knows nothing of them.
#include "backup/backupvault_rpc.h"
#include "config/cfgmgr_rpc.h"
#include "notifier/notifier_rpc.h"
#include "outsidecfg/asscannercfg.h"
#include "sections/sections_rpc.h"
#include "service/svcrpc.h"
