#include "service/watchdog.h"
