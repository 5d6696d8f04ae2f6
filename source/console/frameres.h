// Resource identifiers of the page framework's own texts (TVGAdmin.res).
#pragma once

#include "platform/types.h"

namespace console {

// The account a commit that stopped half way gives of each section.
inline constexpr UINT IDS_SECTIONS_STORED = 41100;
inline constexpr UINT IDS_SECTIONS_NOT_STORED = 41101;
inline constexpr UINT IDS_SECTION_NOT_RELOADED = 41102;

}  // namespace console
