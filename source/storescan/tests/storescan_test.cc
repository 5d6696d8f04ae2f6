#include <gtest/gtest.h>
#include "storescan.h"
TEST(StoreScan, Builds) {}
