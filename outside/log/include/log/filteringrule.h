// FilteringRule: one log filtering rule, the record shared by the log library's
// rule operations and the logger configuration section (16 bytes, four signed
// 32-bit fields). The library's reading of the fields:
//   source       module the category belongs to (the console groups by it)
//   category     event category, bits 20-28 of an event identifier
//   destination  mask of sink destinations the rule routes to
//   level        verbosity admitted: 0 nothing, 1 errors, 2 warnings,
//                3 information, 4 everything
// Plain data; no thread-safety concerns.
#pragma once

#include <cstdint>

struct FilteringRule {
    std::int32_t source;
    std::int32_t category;
    std::int32_t destination;
    std::int32_t level;
};
static_assert(sizeof(FilteringRule) == 16, "FilteringRule is a 16-byte record");
