// The record-set conditions a backup view filter stands for. A filter becomes
// conditions only, never query text: each names one of the storage's columns and
// carries the filter's value as a VARIANT, which the storage binds as a parameter.
//
// Thread-safety: a pure function over its arguments.
#pragma once

#include "console/backup/queryconditions.h"
#include "vaultfilter.h"

namespace console::backupfilters {

// In this order: the status mask unless every status is admitted, the object kind
// unless every kind, the object name (for a single kind), each text that is not
// empty, and the sending-time window when either end is chosen (the other end open).
void BuildFilterConditions(const VaultFilter& filter, backup::QueryConditionList* out);

}  // namespace console::backupfilters
