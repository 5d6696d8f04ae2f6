// Resource identifiers of the outbreak counter view: strings, toolbar and images of
// TVGAdmin.res.
#pragma once

#include "platform/types.h"

namespace console::outbreak {

// Strings.
inline constexpr UINT IDS_STATUS = 114;
inline constexpr UINT IDS_TRIGGER_ON = 145;
inline constexpr UINT IDS_TRIGGER_OFF = 146;
inline constexpr UINT IDS_COLUMN_NAME = 40080;
inline constexpr UINT IDS_COLUMN_TYPE = 40081;
inline constexpr UINT IDS_CANNOT_DO = 40092;
inline constexpr UINT IDS_OUTBREAK_NODE = 40148;
inline constexpr UINT IDS_NEW_TRIGGER_MENU = 40149;
inline constexpr UINT IDS_NEW_TRIGGER_MENU_STATUS = 40150;
inline constexpr UINT IDS_UNKNOWN_TYPE = 40151;
inline constexpr UINT IDS_NEW_TRIGGER_NAME = 40152;
inline constexpr UINT IDS_TYPE_INFECTED = 40153;
inline constexpr UINT IDS_TYPE_SUSPICIOUS = 40154;
inline constexpr UINT IDS_TYPE_SAME_VIRUS = 40155;
inline constexpr UINT IDS_TYPE_DAMAGED = 40156;
inline constexpr UINT IDS_NEW_TRIGGER_TITLE = 40158;
inline constexpr UINT IDS_UNIT_SECONDS = 40159;  // to 40162 days
inline constexpr UINT IDS_MESSAGE_SENT = 40137;
inline constexpr UINT IDS_NO_NOTIFY_WAY = 40275;
inline constexpr UINT IDS_NO_NOTIFY_ADDRESS = 40276;
inline constexpr UINT IDS_NO_NETSEND_ADDRESS = 40277;
inline constexpr UINT IDS_STORED_NOT_APPLIED = 41102;

// The toolbar (resource type 241, with a bitmap of the same id) and its button.
inline constexpr UINT IDR_OUTBREAK_TOOLBAR = 250;
inline constexpr LONG kNewTriggerButton = 32772;

// Images of the strip.
inline constexpr int kOutbreakNodeImage = 9;
inline constexpr int kTriggerItemImage = 8;

}  // namespace console::outbreak
