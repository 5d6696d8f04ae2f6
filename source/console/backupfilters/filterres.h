// Resource ids of the backup filter nodes and pages (strings in TVGAdmin.res).
#pragma once

#include "platform/types.h"

namespace console::backupfilters {

inline constexpr UINT IDS_ALL_OBJECTS = 104;
inline constexpr UINT IDS_CANNOT_DO = 40092;
inline constexpr UINT IDS_NEW_FILTER_MENU = 40124;
inline constexpr UINT IDS_NEW_FILTER_STATUS = 40125;
inline constexpr UINT IDS_NEW_FILTER_TITLE = 40126;
inline constexpr UINT IDS_NEW_FILTER_NAME = 40127;
inline constexpr UINT IDS_TO_END = 40128;
inline constexpr UINT IDS_TO_TIME = 40129;
inline constexpr UINT IDS_FROM_START = 40130;
inline constexpr UINT IDS_FROM_TIME = 40131;
inline constexpr UINT IDS_DATE_ORDER = 40139;
inline constexpr UINT IDS_ITEM_MESSAGE = 40140;
inline constexpr UINT IDS_ITEM_ATTACHMENT = 40141;
inline constexpr UINT IDS_ITEM_BODY = 40142;

// The root's toolbar and its button.
inline constexpr UINT IDR_FILTER_TOOLBAR = 258;
inline constexpr LONG kNewFilterButton = 0x800B;
inline constexpr LONG kNewFilterCommand = 1;

}  // namespace console::backupfilters
