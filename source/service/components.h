// Interfaces of the in-process components the service creates by CLSID and whose
// home is another subsystem (the object store); the notifier, the backup front end,
// the task manager and the report manager declare theirs in their own public
// headers, included here. Only what the service and its facades call is relied on.
//
// Thread-safety: the components are free-threaded.
#pragma once

#include "backup/backupvault.h"
#include "notifier/notifier.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"
#include "reports/reportmgr.h"
#include "streamstore/iblobstore.h"
#include "tasks/tasker.h"
