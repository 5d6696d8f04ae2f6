#pragma once
#include "config/cfgmgr.h"
