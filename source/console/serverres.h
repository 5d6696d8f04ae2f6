// Resource identifiers of the server node and the server's own pages (server.res):
// strings, dialogs, toolbars and the taskpad's images.
#pragma once

#include "platform/types.h"

namespace console {

// Taskpad tasks (text, help) and the sheet titles.
inline constexpr UINT IDS_TASK_AV = 40023;
inline constexpr UINT IDS_TASK_AV_HELP = 40024;
inline constexpr UINT IDS_TASK_GENERAL = 40025;
inline constexpr UINT IDS_TASK_GENERAL_HELP = 40026;
inline constexpr UINT IDS_TASK_AS = 40027;
inline constexpr UINT IDS_TASK_AS_HELP = 40028;
inline constexpr UINT IDS_TASK_UPDATES = 40037;
inline constexpr UINT IDS_TASK_UPDATES_HELP = 40038;
inline constexpr UINT IDS_PRODUCT_DISPLAY_NAME = 40230;
inline constexpr UINT IDS_AV_PRODUCT_DISPLAY_NAME = 40297;

// The server's child nodes.
inline constexpr UINT IDS_NOTIFY_TEMPLATES_NODE = 40033;
inline constexpr UINT IDS_BACKUP_NODE = 40056;
inline constexpr UINT IDS_REPORT_TEMPLATES_NODE = 40104;
inline constexpr UINT IDS_OUTBREAK_NODE = 40148;

// Toolbars: the root's (one button) and the server node's (three).
inline constexpr UINT IDR_ROOT_TOOLBAR = 254;
inline constexpr UINT IDR_SERVER_TOOLBAR = 256;
inline constexpr UINT ID_ADD_SERVER_BUTTON = 32773;
inline constexpr UINT ID_CONNECT_BUTTON = 32776;
inline constexpr UINT ID_DISCONNECT_BUTTON = 32777;
inline constexpr UINT ID_REMOVE_BUTTON = 32778;

// Texts of the server's General sheet pages (their dialogs are in pagecatalogue.h).
inline constexpr UINT IDS_PERIOD_DAY = 40145;
inline constexpr UINT IDS_PERIOD_WEEK = 40146;
inline constexpr UINT IDS_PERIOD_MONTH = 40147;
inline constexpr UINT IDS_BAD_SENDER_ADDRESS = 161;
inline constexpr UINT IDS_NO_FOLDER_PATH = 40206;

}  // namespace console
