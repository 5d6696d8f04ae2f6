// The string ids of the update pages (their texts are in TVGAdmin.res).
#pragma once

#include "platform/types.h"

namespace console::updates {

// Compile-time ids for the texts the update pages show: bases status, update progress, units of
// time, folder prompts and account checks.
inline constexpr UINT IDS_OTHER_COUNTRY = 158;
inline constexpr UINT IDS_UNIT_HOURS = 40093;
inline constexpr UINT IDS_UNIT_DAYS = 40094;
inline constexpr UINT IDS_UNIT_WEEKS = 40095;
inline constexpr UINT IDS_BASES_CREATED = 40097;
inline constexpr UINT IDS_RECORD_COUNT = 40098;
inline constexpr UINT IDS_AV_BASES_DAMAGED = 40099;
inline constexpr UINT IDS_AV_UPDATE_SUCCEEDED = 40100;
inline constexpr UINT IDS_AV_UPDATE_RUNNING = 40101;
inline constexpr UINT IDS_AV_UPDATE_FAILED = 40102;
inline constexpr UINT IDS_AS_BASES_DAMAGED = 40103;
inline constexpr UINT IDS_NO_FOLDER_PATH = 40206;
inline constexpr UINT IDS_AS_UPDATE_SUCCEEDED = 40208;
inline constexpr UINT IDS_SAVE_BEFORE_UPDATE = 40224;
inline constexpr UINT IDS_BROWSE_AV_SOURCE = 40285;
inline constexpr UINT IDS_BROWSE_SOURCE = 40286;
inline constexpr UINT IDS_BROWSE_AS_SOURCE = 40287;
// The minutes id stands apart from hours, days and weeks, which run from 40093 to 40095, so a
// unit's text cannot be found by adding an index to one base id.
inline constexpr UINT IDS_UNIT_MINUTES = 40288;
inline constexpr UINT IDS_AS_UPDATE_RUNNING = 40289;
inline constexpr UINT IDS_AS_UPDATE_FAILED = 40290;
inline constexpr UINT IDS_AS_BASES_CREATED = 40291;
inline constexpr UINT IDS_PASSWORDS_DIFFER = 40299;
inline constexpr UINT IDS_EMPTY_ACCOUNT = 40300;

}  // namespace console::updates
