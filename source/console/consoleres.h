// Resource identifiers of the console library (TVGAdmin.res): strings, images,
// registration scripts and the language its texts are loaded in.
#pragma once

#include <array>

#include "platform/types.h"

namespace console {

inline constexpr WORD kConsoleLanguage = 1049;

// Registration scripts (type "REGISTRY") and the type library.
inline constexpr UINT IDR_TVGABOUT = 101;
inline constexpr UINT IDR_TVGCOMPONENTDATA = 104;
inline constexpr UINT IDR_TYPELIB_REGISTRATION = 102;
inline constexpr UINT IDR_TYPELIB = 1;

// Strings.
inline constexpr UINT IDS_PROVIDER = 103;
inline constexpr UINT IDS_SNAPIN_DESCRIPTION = 105;
inline constexpr UINT IDS_ADD_SERVER_PROMPT = 107;
inline constexpr UINT IDS_PRODUCT_NAME = 108;
inline constexpr UINT IDS_SERVER_TITLE = 109;
inline constexpr UINT IDS_LOCALHOST = 165;
inline constexpr UINT IDS_CONNECT_SERVER = 40022;
inline constexpr UINT IDS_CONNECT_SERVER_STATUS = 40041;
inline constexpr UINT IDS_DISCONNECT_SERVER = 40042;
inline constexpr UINT IDS_DISCONNECT_SERVER_STATUS = 40043;
inline constexpr UINT IDS_ADD_SERVER = 40048;
inline constexpr UINT IDS_ADD_SERVER_STATUS = 40049;
inline constexpr UINT IDS_LOAD_STATE_FAILED = 40057;
inline constexpr UINT IDS_SAVE_STATE_FAILED = 40058;
inline constexpr UINT IDS_INVALID_FIELD = 40072;
inline constexpr UINT IDS_FIELD_RANGE = 40073;
inline constexpr UINT IDS_SHOW_LIST_FAILED = 40076;
inline constexpr UINT IDS_OPERATION_FAILED = 40085;
inline constexpr UINT IDS_DELETE_ITEM = 40089;
inline constexpr UINT IDS_REMOVE_SERVER = 40090;
inline constexpr UINT IDS_REMOVE_SERVER_STATUS = 40091;
inline constexpr UINT IDS_UNAVAILABLE = 40096;
inline constexpr UINT IDS_SERVER_UNREACHABLE = 40205;
inline constexpr UINT IDS_DELETE_SELECTED = 40213;
inline constexpr UINT IDS_ITEM_COUNT = 40220;
inline constexpr UINT IDS_ABOUT = 40221;
inline constexpr UINT IDS_ABOUT_STATUS = 40222;
inline constexpr UINT IDS_BAD_MMC_VERSION = 40223;
inline constexpr UINT IDS_NO_CONNECTION = 40228;
inline constexpr UINT IDS_SHOW_SETTINGS_FAILED = 40229;
inline constexpr UINT IDS_SERVER_UNSUPPORTED = 40246;

// Bitmaps and the icon.
inline constexpr UINT IDB_LARGE_FOLDER = 123;
inline constexpr UINT IDB_STRIP16 = 133;
inline constexpr UINT IDB_STRIP32 = 135;
inline constexpr UINT IDB_SMALL_FOLDER = 221;
inline constexpr UINT IDI_APPLICATION_ICON = 113;

// Toolbar descriptions (resource type 241) of the module, each with a bitmap of the
// same id.
inline constexpr std::array<UINT, 6> kToolbarResources{138, 248, 250, 254, 256, 258};

// Dialogs.
inline constexpr UINT IDD_ABOUT = 264;
inline constexpr UINT IDD_SUBJECT_MARK = 288;

}  // namespace console
