// Every public header of the window model, compiled once on its own.
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"
#include "platform/ui/model.h"
#include "platform/ui/ole.h"
#include "platform/ui/prsht.h"
#include "platform/ui/shell.h"
#include "platform/ui/winuser.h"
