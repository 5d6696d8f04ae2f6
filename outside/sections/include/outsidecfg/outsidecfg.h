// The thirteen configuration sections whose section classes belong to outside
// components, all in the shared library OutsideSections and reached through the
// configuration manager by subset id (the IID of the section's own interface). Each
// section has its own header; include the one you use. This header gathers them all
// for code that handles every section (the library itself, its tests).
#pragma once

#include "outsidecfg/aslistscfg.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/br4vsapicfg.h"
#include "outsidecfg/outbreakcfg.h"
#include "outsidecfg/reportbuildercfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "outsidecfg/vaultcfg.h"
#include "outsidecfg/versioninfocfg.h"
