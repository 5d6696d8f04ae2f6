// Loading this library registers the cross-process tables of the service's
// interfaces, the configuration manager, the log client and the sections. The tests
// preload it into the service program, whose own code does not include the tables.
#include "config/cfgmgr_rpc.h"
#include "logging/logiface_rpc.h"
#include "sections/sections_rpc.h"
#include "service/svcifaces_rpc.h"
