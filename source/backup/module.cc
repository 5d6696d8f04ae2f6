// The BackupVault library: the class table of CBackupVault and the four exports of an
// in-process server; registration comes from the embedded script BackupVault.rgs.
// Including the tables here registers them in every process that loads the library.
#include "backup/backupvault_rpc.h"
#include "backupvaultimpl.h"
#include "platform/comobj.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_BackupVault, &platform::NewFactory<backup::CBackupVault>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)
