// The skeleton both stand-in libraries share (fake_common.cc).
#pragma once

#include "fakes.h"

namespace fakes {
// Journals the call and gives the answer the test set for it (fake_fail), 0 unless set.
int Call(const char* name);
}  // namespace fakes
