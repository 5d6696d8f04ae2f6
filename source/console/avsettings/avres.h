// Resource identifiers of the anti-virus sheet's own pages (strings in TVGAdmin.res).
#pragma once

#include "platform/types.h"

namespace console::avsettings {

inline constexpr UINT IDS_STOP_HOURS_ZERO = 40143;
inline constexpr UINT IDS_BG_SCAN_STARTED = 40144;
inline constexpr UINT IDS_STORE_LIST_RESTART = 40215;
inline constexpr UINT IDS_BG_SCAN_NOT_STARTED = 40219;
inline constexpr UINT IDS_PROTECTION_OFF = 40271;
inline constexpr UINT IDS_PROTECTION_STANDARD = 40272;
inline constexpr UINT IDS_PROTECTION_EXTENDED = 40273;
inline constexpr UINT IDS_PROTECTION_MAXIMUM = 40274;

}  // namespace console::avsettings
