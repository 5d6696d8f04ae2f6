// The management console's interfaces: what the console shell (tvgconsole) offers a
// snap-in and what it calls on one. The shell loads the snap-in registered under
// HKLM\Software\Microsoft\MMC\Snapins\{CLSID}, creates its IComponentData, one
// IComponent per view, and drives both through Notify events; the snap-in answers
// with the scope tree (IConsoleNameSpace), the result list (IResultData, IHeaderCtrl),
// verbs, menus, toolbars, taskpads and property sheets.
//
// Interface ids that callers look for by value (IComponent, IHeaderCtrl, IResultData,
// IConsole2, IConsoleNameSpace2, IColumnData, IEnumTASK) keep their published values;
// the others are this system's own.
//
// Threads: every method runs on the console's user-interface thread, except the
// property sheet provider's pages, which run on the sheet's own thread;
// MMCPropertyChangeNotify may be called from that thread and carries its parameter
// back to the user-interface thread.
#pragma once

#include <string>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/ui/ole.h"
#include "platform/ui/prsht.h"
#include "platform/ui/winuser.h"
#include "platform/unknown.h"

using MMC_COOKIE = LONG_PTR;
using HSCOPEITEM = LONG_PTR;
using HRESULTITEM = LONG_PTR;
struct HPALETTE__;
using HPALETTE = HPALETTE__*;

// Display text to be asked for through GetDisplayInfo.
inline LPOLESTR const MMC_CALLBACK = reinterpret_cast<LPOLESTR>(-1);
inline LPOLESTR const MMC_TEXTCALLBACK = MMC_CALLBACK;
inline constexpr int MMC_IMAGECALLBACK = -1;

// Special cookies and data objects. A data object whose value lies in -10 .. 0 is a
// marker of the console and is never called.
inline constexpr MMC_COOKIE MMC_MULTI_SELECT_COOKIE = -2;
inline constexpr MMC_COOKIE MMC_WINDOW_COOKIE = -3;
inline constexpr LONG_PTR DOBJ_NULL = 0;
inline constexpr LONG_PTR DOBJ_CUSTOMOCX = -1;
inline constexpr LONG_PTR DOBJ_CUSTOMWEB = -2;
inline bool IS_SPECIAL_DATAOBJECT(const void* p) {
    LONG_PTR v = reinterpret_cast<LONG_PTR>(p);
    return v >= -10 && v <= 0;
}
inline bool IS_SPECIAL_COOKIE(MMC_COOKIE c) {
    return c >= -10 && c <= -1;
}

enum DATA_OBJECT_TYPES {
    CCT_SCOPE = 0x8000,
    CCT_RESULT = 0x8001,
    CCT_SNAPIN_MANAGER = 0x8002,
    CCT_UNINITIALIZED = 0xFFFF
};

// Clipboard format names the console and snap-ins answer.
inline constexpr const WCHAR* CCF_DISPLAY_NAME = u"CCF_DISPLAY_NAME";
inline constexpr const WCHAR* CCF_NODETYPE = u"CCF_NODETYPE";
inline constexpr const WCHAR* CCF_SZNODETYPE = u"CCF_SZNODETYPE";
inline constexpr const WCHAR* CCF_SNAPIN_CLASSID = u"CCF_SNAPIN_CLASSID";
inline constexpr const WCHAR* CCF_OBJECT_TYPES_IN_MULTI_SELECT =
    u"CCF_OBJECT_TYPES_IN_MULTI_SELECT";
inline constexpr const WCHAR* CCF_MMC_MULTISELECT_DATAOBJECT = u"CCF_MMC_MULTISELECT_DATAOBJECT";
inline constexpr const WCHAR* CCF_MULTI_SELECT_SNAPINS = u"CCF_MULTI_SELECT_SNAPINS";

// Notification events (IComponentData::Notify, IComponent::Notify,
// IExtendControlbar::ControlbarNotify). arg and param as noted.
enum MMC_NOTIFY_TYPE {
    MMCN_ACTIVATE = 0x8001,   // arg: TRUE when the view becomes active
    MMCN_ADD_IMAGES,          // arg: IImageList*, param: HSCOPEITEM of the selected node
    MMCN_BTN_CLICK,           // arg: data object, param: MMC_CONSOLE_VERB or command id
    MMCN_CLICK,               //
    MMCN_COLUMN_CLICK,        // arg: column, param: sort options
    MMCN_CONTEXTMENU,         //
    MMCN_CUTORMOVE,           //
    MMCN_DBLCLICK,            // S_FALSE lets the console run the default verb
    MMCN_DELETE,              //
    MMCN_DESELECT_ALL,        //
    MMCN_EXPAND,              // arg: TRUE to expand, param: HSCOPEITEM
    MMCN_MENU_BTNCLICK,       //
    MMCN_MINIMIZED,           //
    MMCN_PASTE,               //
    MMCN_PROPERTY_CHANGE,     // arg: TRUE for a scope item, param: MMCPropertyChangeNotify's
    MMCN_QUERY_PASTE,         //
    MMCN_REFRESH,             //
    MMCN_REMOVE_CHILDREN,     // arg: HSCOPEITEM
    MMCN_RENAME,              // arg: 0 to ask whether renaming is allowed, 1 done; param: new name
    MMCN_SELECT,              // arg: LOWORD scope-item flag, HIWORD selected flag
    MMCN_SHOW,                // arg: TRUE shown / FALSE hidden, param: HSCOPEITEM
    MMCN_VIEW_CHANGE,         // arg: data of UpdateAllViews, param: its hint
    MMCN_SNAPINHELP,          //
    MMCN_CONTEXTHELP,         //
    MMCN_INITOCX,             //
    MMCN_FILTER_CHANGE,       //
    MMCN_FILTERBTN_CLICK,     //
    MMCN_RESTORE_VIEW,        //
    MMCN_PRINT,               //
    MMCN_PRELOAD,             //
    MMCN_LISTPAD,             // arg: TRUE when the list pad attaches
    MMCN_EXPANDSYNC,          //
    MMCN_COLUMNS_CHANGED,     //
    MMCN_CANPASTE_OUTOFPROC,  //
};

// Scope items.
inline constexpr UINT SDI_STR = 0x2;
inline constexpr UINT SDI_IMAGE = 0x4;
inline constexpr UINT SDI_OPENIMAGE = 0x8;
inline constexpr UINT SDI_STATE = 0x10;
inline constexpr UINT SDI_PARAM = 0x20;
inline constexpr UINT SDI_CHILDREN = 0x40;
// Where relativeID points: the parent (default), or a sibling to insert after or
// before, or the parent with the item first.
inline constexpr UINT SDI_PARENT = 0x0;
inline constexpr UINT SDI_FIRST = 0x08000000;
inline constexpr UINT SDI_PREVIOUS = 0x10000000;
inline constexpr UINT SDI_NEXT = 0x20000000;
struct SCOPEDATAITEM {
    DWORD mask;
    LPOLESTR displayname;
    int nImage;
    int nOpenImage;
    UINT nState;
    int cChildren;
    LPARAM lParam;
    HSCOPEITEM relativeID;
    HSCOPEITEM ID;
};

// Result items.
inline constexpr UINT RDI_STR = 0x2;
inline constexpr UINT RDI_IMAGE = 0x4;
inline constexpr UINT RDI_STATE = 0x8;
inline constexpr UINT RDI_PARAM = 0x10;
inline constexpr UINT RDI_INDEX = 0x20;
inline constexpr UINT RDI_INDENT = 0x40;
struct RESULTDATAITEM {
    DWORD mask;
    BOOL bScopeItem;
    HRESULTITEM itemID;
    int nIndex;  // owner-data lists: the row asked for
    int nCol;
    LPOLESTR str;
    int nImage;
    UINT nState;  // LVIS_SELECTED, LVIS_FOCUSED
    LPARAM lParam;
    int iIndent;
};
inline constexpr DWORD RFI_PARTIAL = 0x1;
inline constexpr DWORD RFI_WRAP = 0x2;
struct RESULTFINDINFO {
    LPOLESTR psz;
    int nStart;
    DWORD dwOptions;
};
inline constexpr DWORD RSI_DESCENDING = 0x1;
inline constexpr DWORD RSI_NOSORTICON = 0x2;
// SetItemCount options.
inline constexpr DWORD MMCLV_UPDATE_NOINVALIDATEALL = 0x1;
inline constexpr DWORD MMCLV_UPDATE_NOSCROLL = 0x2;

// Result view options (IComponent::GetResultViewType).
inline constexpr LONG MMC_VIEW_OPTIONS_NONE = 0x0;
inline constexpr LONG MMC_VIEW_OPTIONS_NOLISTVIEWS = 0x1;
inline constexpr LONG MMC_VIEW_OPTIONS_MULTISELECT = 0x2;
inline constexpr LONG MMC_VIEW_OPTIONS_OWNERDATALIST = 0x4;
inline constexpr LONG MMC_VIEW_OPTIONS_FILTERED = 0x8;
inline constexpr LONG MMC_VIEW_OPTIONS_CREATENEW = 0x10;
inline constexpr LONG MMC_VIEW_OPTIONS_EXCLUDE_SCOPE_ITEMS_FROM_LIST = 0x40;
inline constexpr LONG MMC_VIEW_OPTIONS_LEXICAL_SORT = 0x80;
// List view modes (IResultData::SetViewMode).
inline constexpr LONG MMCLV_VIEWSTYLE_ICON = 0;
inline constexpr LONG MMCLV_VIEWSTYLE_SMALLICON = 2;
inline constexpr LONG MMCLV_VIEWSTYLE_LIST = 3;
inline constexpr LONG MMCLV_VIEWSTYLE_REPORT = 1;

// Verbs and button states.
enum MMC_CONSOLE_VERB {
    MMC_VERB_NONE = 0x0000,
    MMC_VERB_OPEN = 0x8000,
    MMC_VERB_COPY,
    MMC_VERB_PASTE,
    MMC_VERB_DELETE,
    MMC_VERB_PROPERTIES,
    MMC_VERB_RENAME,
    MMC_VERB_REFRESH,
    MMC_VERB_PRINT,
    MMC_VERB_CUT,
};
enum MMC_BUTTON_STATE {
    ENABLED = 0x1,
    CHECKED = 0x2,
    HIDDEN = 0x4,
    INDETERMINATE = 0x8,
    BUTTONPRESSED = 0x10,
};

// Context menus.
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TOP = LONG(0xA0000000u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_NEW = LONG(0xA0000001u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TASK = LONG(0xA0000002u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_VIEW = LONG(0xA0000003u);
inline constexpr LONG CCM_INSERTIONALLOWED_TOP = LONG(0x1u);
inline constexpr LONG CCM_INSERTIONALLOWED_NEW = LONG(0x2u);
inline constexpr LONG CCM_INSERTIONALLOWED_TASK = LONG(0x4u);
inline constexpr LONG CCM_INSERTIONALLOWED_VIEW = LONG(0x8u);
inline constexpr LONG CCM_SPECIAL_SEPARATOR = LONG(0x1u);
inline constexpr LONG CCM_SPECIAL_SUBMENU = LONG(0x2u);
inline constexpr LONG CCM_SPECIAL_DEFAULT_ITEM = LONG(0x4u);
inline constexpr LONG CCM_SPECIAL_INSERTION_POINT = LONG(0x8u);
inline constexpr LONG CCM_SPECIAL_TESTONLY = LONG(0x10u);
struct CONTEXTMENUITEM {
    LPWSTR strName;
    LPWSTR strStatusBarText;
    LONG lCommandID;
    LONG lInsertionPointID;
    LONG fFlags;  // MF_GRAYED, MF_CHECKED, MF_SEPARATOR ...
    LONG fSpecialFlags;
};

// Toolbars.
enum MMC_CONTROL_TYPE { TOOLBAR = 0, MENUBUTTON = 1, COMBOBOXBAR = 2 };
inline constexpr BYTE TBSTATE_CHECKED = 0x1;
inline constexpr BYTE TBSTATE_PRESSED = 0x2;
inline constexpr BYTE TBSTATE_ENABLED = 0x4;
inline constexpr BYTE TBSTATE_HIDDEN = 0x8;
inline constexpr BYTE TBSTYLE_BUTTON = 0x0;
inline constexpr BYTE TBSTYLE_SEP = 0x1;
inline constexpr BYTE TBSTYLE_CHECK = 0x2;
struct MMCBUTTON {
    int nBitmap;
    int idCommand;
    BYTE fsState;
    BYTE fsType;
    LPOLESTR lpButtonText;
    LPOLESTR lpTooltipText;
};

// Taskpads.
enum MMC_TASK_DISPLAY_TYPE {
    MMC_TASK_DISPLAY_UNINITIALIZED = 0,
    MMC_TASK_DISPLAY_TYPE_SYMBOL = 1,
    MMC_TASK_DISPLAY_TYPE_VANILLA_GIF = 2,
    MMC_TASK_DISPLAY_TYPE_CHOCOLATE_GIF = 3,
    MMC_TASK_DISPLAY_TYPE_BITMAP = 4,
};
enum MMC_ACTION_TYPE {
    MMC_ACTION_UNINITIALIZED = -1,
    MMC_ACTION_ID = 0,
    MMC_ACTION_LINK,
    MMC_ACTION_SCRIPT
};
struct MMC_TASK_DISPLAY_BITMAP {
    LPOLESTR szMouseOverBitmap;  // "res://<module>/<name>", task memory
    LPOLESTR szMouseOffBitmap;
};
struct MMC_TASK_DISPLAY_SYMBOL {
    LPOLESTR szFontFamilyName;
    LPOLESTR szURLtoEOT;
    LPOLESTR szSymbolString;
};
struct MMC_TASK_DISPLAY_OBJECT {
    MMC_TASK_DISPLAY_TYPE eDisplayType;
    union {
        MMC_TASK_DISPLAY_BITMAP uBitmap;
        MMC_TASK_DISPLAY_SYMBOL uSymbol;
    };
};
struct MMC_TASK {
    MMC_TASK_DISPLAY_OBJECT sDisplayObject;
    LPOLESTR szText;
    LPOLESTR szHelpString;
    MMC_ACTION_TYPE eActionType;
    union {
        LONG_PTR nCommandID;
        LPOLESTR szActionURL;
        LPOLESTR szScript;
    };
};
struct MMC_LISTPAD_INFO {
    LPOLESTR szTitle;
    LPOLESTR szButtonText;
    LONG_PTR nCommandID;
};

// Property sheets made by the console.
inline constexpr DWORD MMC_PSO_NOAPPLYNOW = 0x1;
inline constexpr DWORD MMC_PSO_HASHELP = 0x2;
inline constexpr DWORD MMC_PSO_NEWWIZARDTYPE = 0x4;
inline constexpr DWORD MMC_PSO_NO_PROPTITLE = 0x8;

struct IConsole;
struct IConsole2;
struct IComponent;
struct IComponentData;
struct IHeaderCtrl;
struct IToolbar;
struct IImageList;
struct IConsoleVerb;
struct IExtendControlbar;

inline constexpr IID IID_IConsole = platform::MakeGuid("b3735fc2-6dd1-4af2-b24c-59c519c09289");
inline constexpr IID IID_IConsole2 = platform::MakeGuid("103d842a-aa63-11d1-a7e1-00c04fd8d565");
inline constexpr IID IID_IConsoleNameSpace =
    platform::MakeGuid("696b48fb-dc5b-436e-9a64-3994d594e911");
inline constexpr IID IID_IConsoleNameSpace2 =
    platform::MakeGuid("255f18cc-65db-11d1-a7dc-00c04fd8d565");
inline constexpr IID IID_IResultData = platform::MakeGuid("31da5fa0-e0eb-11cf-9f21-00aa003ca9f6");
inline constexpr IID IID_IHeaderCtrl = platform::MakeGuid("43136eb3-d36c-11cf-adbc-00aa00a80033");
inline constexpr IID IID_IConsoleVerb = platform::MakeGuid("5d27388b-b635-412e-8f67-33d49ebd0cf1");
inline constexpr IID IID_IImageList = platform::MakeGuid("5aa496b9-a1b5-4c83-876b-89652c9c37a5");
inline constexpr IID IID_IContextMenuCallback =
    platform::MakeGuid("5b46d753-6d52-4228-b749-9c29692b3627");
inline constexpr IID IID_IExtendContextMenu =
    platform::MakeGuid("ea285e3f-289d-4752-a155-a53b692e51d0");
inline constexpr IID IID_IToolbar = platform::MakeGuid("e52cae99-cc0f-41aa-aafc-8e6c918a531d");
inline constexpr IID IID_IControlbar = platform::MakeGuid("d2e0e337-12ec-4700-b20c-ba1c24ddeebf");
inline constexpr IID IID_IExtendControlbar =
    platform::MakeGuid("a87493ef-5bcd-41a1-9cd8-cca67515a30a");
inline constexpr IID IID_IExtendTaskPad =
    platform::MakeGuid("44185e22-25f6-4eec-a3da-4d6e6faaa3f1");
inline constexpr IID IID_IEnumTASK = platform::MakeGuid("338698b1-5a02-11d1-9fec-00600832db4a");
inline constexpr IID IID_IPropertySheetCallback =
    platform::MakeGuid("b41babc2-9e10-4918-99ec-105bf0a11e0f");
inline constexpr IID IID_IPropertySheetProvider =
    platform::MakeGuid("0b70d768-3d2d-44f5-a9d9-3fa0da924d03");
inline constexpr IID IID_IExtendPropertySheet =
    platform::MakeGuid("a82d11e2-da58-4597-a758-402c8f7b85eb");
inline constexpr IID IID_IExtendPropertySheet2 =
    platform::MakeGuid("47e8ec0d-45f9-416f-97ea-8811a0f9eec7");
inline constexpr IID IID_IComponentData =
    platform::MakeGuid("f4b7e653-e046-47df-8447-5cd39659d90a");
inline constexpr IID IID_IComponent = platform::MakeGuid("43136eb2-d36c-11cf-adbc-00aa00a80033");
inline constexpr IID IID_IResultOwnerData =
    platform::MakeGuid("4e7482eb-dfe3-4f36-a32d-95e8e3c7d1a9");
inline constexpr IID IID_ISnapinAbout = platform::MakeGuid("96f27078-817f-48eb-b672-91bde050aa56");
inline constexpr IID IID_ISnapinHelp = platform::MakeGuid("8721dab0-2539-4933-a3e7-1698121e5604");
inline constexpr IID IID_ISnapinHelp2 = platform::MakeGuid("d40d79ee-e5c4-4add-a72d-6a7dedce44ff");
inline constexpr IID IID_IDisplayHelp = platform::MakeGuid("f1568265-ea4b-43cd-bf60-2e80bfa81164");
inline constexpr IID IID_IColumnData = platform::MakeGuid("547c1354-024d-11d3-a707-00c04f8ef4cb");

struct IConsole : IUnknown {
    virtual HRESULT SetHeader(IHeaderCtrl* header) = 0;
    virtual HRESULT SetToolbar(IToolbar* toolbar) = 0;
    virtual HRESULT QueryResultView(IUnknown** view) = 0;
    virtual HRESULT QueryScopeImageList(IImageList** list) = 0;
    virtual HRESULT QueryResultImageList(IImageList** list) = 0;
    // Every view's component gets MMCN_VIEW_CHANGE (arg = data, param = hint) for the
    // data object.
    virtual HRESULT UpdateAllViews(IDataObject* object, LPARAM data, LONG_PTR hint) = 0;
    // A modal message box over the console window; *result the button's id.
    virtual HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) = 0;
    virtual HRESULT QueryConsoleVerb(IConsoleVerb** verb) = 0;
    virtual HRESULT SelectScopeItem(HSCOPEITEM item) = 0;
    virtual HRESULT GetMainWindow(HWND* window) = 0;
    virtual HRESULT NewWindow(HSCOPEITEM item, DWORD options) = 0;

protected:
    ~IConsole() = default;
};

struct IConsole2 : IConsole {
    virtual HRESULT Expand(HSCOPEITEM item, BOOL expand) = 0;
    virtual HRESULT IsTaskpadViewPreferred() = 0;
    virtual HRESULT SetStatusText(LPOLESTR text) = 0;

protected:
    ~IConsole2() = default;
};

struct IConsoleNameSpace : IUnknown {
    // The new item's handle in item->ID.
    virtual HRESULT InsertItem(SCOPEDATAITEM* item) = 0;
    // deleteThis 0: only the children; otherwise the item with its children.
    virtual HRESULT DeleteItem(HSCOPEITEM item, long deleteThis) = 0;
    virtual HRESULT SetItem(SCOPEDATAITEM* item) = 0;
    virtual HRESULT GetItem(SCOPEDATAITEM* item) = 0;
    virtual HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) = 0;
    virtual HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) = 0;
    virtual HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) = 0;

protected:
    ~IConsoleNameSpace() = default;
};

struct IConsoleNameSpace2 : IConsoleNameSpace {
    virtual HRESULT Expand(HSCOPEITEM item) = 0;
    virtual HRESULT AddExtension(HSCOPEITEM item, CLSID* extension) = 0;

protected:
    ~IConsoleNameSpace2() = default;
};

struct IResultData : IUnknown {
    virtual HRESULT InsertItem(RESULTDATAITEM* item) = 0;
    virtual HRESULT DeleteItem(HRESULTITEM item, int column) = 0;
    virtual HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* item) = 0;
    virtual HRESULT DeleteAllRsltItems() = 0;
    virtual HRESULT SetItem(RESULTDATAITEM* item) = 0;
    virtual HRESULT GetItem(RESULTDATAITEM* item) = 0;
    // From item->nIndex (-1: the start) the next item whose state has item->nState.
    virtual HRESULT GetNextItem(RESULTDATAITEM* item) = 0;
    virtual HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) = 0;
    virtual HRESULT ModifyViewStyle(LONG add, LONG remove) = 0;
    virtual HRESULT SetViewMode(LONG mode) = 0;
    virtual HRESULT GetViewMode(LONG* mode) = 0;
    virtual HRESULT UpdateItem(HRESULTITEM item) = 0;
    virtual HRESULT Sort(int column, DWORD options, LPARAM user) = 0;
    virtual HRESULT SetDescBarText(LPOLESTR text) = 0;
    // Owner-data lists: the number of rows; the console asks for the rows it shows
    // (CacheHint, then GetDisplayInfo by nIndex), never for all of them.
    virtual HRESULT SetItemCount(int count, DWORD options) = 0;

protected:
    ~IResultData() = default;
};

struct IHeaderCtrl : IUnknown {
    virtual HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) = 0;
    virtual HRESULT DeleteColumn(int column) = 0;
    virtual HRESULT SetColumnText(int column, LPCWSTR title) = 0;
    virtual HRESULT GetColumnText(int column, LPOLESTR* title) = 0;
    virtual HRESULT SetColumnWidth(int column, int width) = 0;
    virtual HRESULT GetColumnWidth(int column, int* width) = 0;

protected:
    ~IHeaderCtrl() = default;
};

struct IConsoleVerb : IUnknown {
    virtual HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* on) = 0;
    virtual HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL on) = 0;
    virtual HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) = 0;
    virtual HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) = 0;

protected:
    ~IConsoleVerb() = default;
};

struct IImageList : IUnknown {
    virtual HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) = 0;
    // Two strips of the same images (16 and 32 pixels high; the image count is the
    // small strip's width / 16), placed from index start; the bitmaps stay the caller's.
    virtual HRESULT ImageListSetStrip(LONG_PTR* small16, LONG_PTR* large32, LONG start,
                                      COLORREF mask) = 0;

protected:
    ~IImageList() = default;
};

struct IContextMenuCallback : IUnknown {
    virtual HRESULT AddItem(CONTEXTMENUITEM* item) = 0;

protected:
    ~IContextMenuCallback() = default;
};

struct IExtendContextMenu : IUnknown {
    // allowed: in the CCM_INSERTIONALLOWED_ flags the console offers, out those used.
    virtual HRESULT AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                                 LONG* allowed) = 0;
    virtual HRESULT Command(LONG commandId, IDataObject* object) = 0;

protected:
    ~IExtendContextMenu() = default;
};

struct IToolbar : IUnknown {
    virtual HRESULT AddBitmap(int images, HBITMAP bitmap, int cx, int cy, COLORREF mask) = 0;
    virtual HRESULT AddButtons(int count, MMCBUTTON* buttons) = 0;
    virtual HRESULT InsertButton(int index, MMCBUTTON* button) = 0;
    virtual HRESULT DeleteButton(int index) = 0;
    virtual HRESULT GetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL* on) = 0;
    virtual HRESULT SetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL on) = 0;

protected:
    ~IToolbar() = default;
};

struct IControlbar : IUnknown {
    // A toolbar whose clicks go to extension (ControlbarNotify, MMCN_BTN_CLICK).
    virtual HRESULT Create(MMC_CONTROL_TYPE type, IExtendControlbar* extension,
                           IUnknown** control) = 0;
    virtual HRESULT Attach(MMC_CONTROL_TYPE type, IUnknown* control) = 0;
    virtual HRESULT Detach(IUnknown* control) = 0;

protected:
    ~IControlbar() = default;
};

struct IExtendControlbar : IUnknown {
    virtual HRESULT SetControlbar(IControlbar* bar) = 0;
    // MMCN_SELECT: arg LOWORD scope flag, HIWORD selected; param the data object.
    // MMCN_BTN_CLICK: arg the data object, param the command id. MMCN_DESELECT_ALL.
    virtual HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;

protected:
    ~IExtendControlbar() = default;
};

struct IEnumTASK : IUnknown {
    virtual HRESULT Next(ULONG count, MMC_TASK* tasks, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumTASK** out) = 0;

protected:
    ~IEnumTASK() = default;
};

// The taskpad view: a result view "res://<console program>/default.htm#<group>"
// shows the tasks the component enumerates for the group; a click comes back as
// TaskNotify with arg VT_I4 = the command id.
struct IExtendTaskPad : IUnknown {
    virtual HRESULT TaskNotify(IDataObject* object, VARIANT* arg, VARIANT* param) = 0;
    virtual HRESULT EnumTasks(IDataObject* object, LPOLESTR group, IEnumTASK** tasks) = 0;
    virtual HRESULT GetTitle(LPOLESTR group, LPOLESTR* title) = 0;
    virtual HRESULT GetDescriptiveText(LPOLESTR group, LPOLESTR* text) = 0;
    virtual HRESULT GetBackground(LPOLESTR group, MMC_TASK_DISPLAY_OBJECT* background) = 0;
    virtual HRESULT GetListPadInfo(LPOLESTR group, MMC_LISTPAD_INFO* info) = 0;

protected:
    ~IExtendTaskPad() = default;
};

struct IPropertySheetCallback : IUnknown {
    virtual HRESULT AddPage(HPROPSHEETPAGE page) = 0;
    virtual HRESULT RemovePage(HPROPSHEETPAGE page) = 0;

protected:
    ~IPropertySheetCallback() = default;
};

struct IPropertySheetProvider : IUnknown {
    // type TRUE: a property sheet, FALSE: a wizard. options MMC_PSO_.
    virtual HRESULT CreatePropertySheet(LPCWSTR title, BOOL type, MMC_COOKIE cookie,
                                        IDataObject* object, DWORD options) = 0;
    // S_OK (and the sheet brought to the front) when a sheet is open for the object.
    virtual HRESULT FindPropertySheet(MMC_COOKIE cookie, IComponent* component,
                                      IDataObject* object) = 0;
    // Asks the extension (IComponentData or IComponent with IExtendPropertySheet)
    // for its pages; createHandle TRUE makes the notify handle the pages get.
    virtual HRESULT AddPrimaryPages(IUnknown* extension, BOOL createHandle, HWND notifyWindow,
                                    BOOL scopePane) = 0;
    virtual HRESULT AddExtensionPages() = 0;
    // Runs the sheet on a thread of its own; answers once it is shown.
    virtual HRESULT Show(LONG_PTR window, int page) = 0;

protected:
    ~IPropertySheetProvider() = default;
};

struct IExtendPropertySheet : IUnknown {
    virtual HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                        IDataObject* object) = 0;
    virtual HRESULT QueryPagesFor(IDataObject* object) = 0;

protected:
    ~IExtendPropertySheet() = default;
};

struct IExtendPropertySheet2 : IExtendPropertySheet {
    virtual HRESULT GetWatermarks(IDataObject* object, HBITMAP* watermark, HBITMAP* header,
                                  HPALETTE* palette, BOOL* stretch) = 0;

protected:
    ~IExtendPropertySheet2() = default;
};

struct IComponentData : IUnknown {
    // unknown: the console; query it for IConsole2 and IConsoleNameSpace2.
    virtual HRESULT Initialize(IUnknown* unknown) = 0;
    virtual HRESULT CreateComponent(IComponent** component) = 0;
    virtual HRESULT Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg,
                           LPARAM param) = 0;
    virtual HRESULT Destroy() = 0;
    virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                    IDataObject** object) = 0;
    virtual HRESULT GetDisplayInfo(SCOPEDATAITEM* item) = 0;
    virtual HRESULT CompareObjects(IDataObject* a, IDataObject* b) = 0;

protected:
    ~IComponentData() = default;
};

struct IComponent : IUnknown {
    virtual HRESULT Initialize(IConsole* console) = 0;
    virtual HRESULT Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg,
                           LPARAM param) = 0;
    virtual HRESULT Destroy(MMC_COOKIE cookie) = 0;
    virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                    IDataObject** object) = 0;
    // viewType: null (task memory, the console frees) for the standard list, else a
    // "res://" or other address; S_FALSE as well as S_OK take the answer.
    virtual HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* options) = 0;
    virtual HRESULT GetDisplayInfo(RESULTDATAITEM* item) = 0;
    virtual HRESULT CompareObjects(IDataObject* a, IDataObject* b) = 0;

protected:
    ~IComponent() = default;
};

struct IResultOwnerData : IUnknown {
    virtual HRESULT FindItem(RESULTFINDINFO* find, int* found) = 0;
    // The rows from start to end (inclusive) are about to be asked for.
    virtual HRESULT CacheHint(int start, int end) = 0;
    virtual HRESULT SortItems(int column, DWORD options, LPARAM user) = 0;

protected:
    ~IResultOwnerData() = default;
};

struct ISnapinAbout : IUnknown {
    virtual HRESULT GetSnapinDescription(LPOLESTR* text) = 0;
    virtual HRESULT GetProvider(LPOLESTR* text) = 0;
    virtual HRESULT GetSnapinVersion(LPOLESTR* text) = 0;
    virtual HRESULT GetSnapinImage(HICON* icon) = 0;
    virtual HRESULT GetStaticFolderImage(HBITMAP* small16, HBITMAP* smallOpen16, HBITMAP* large32,
                                         COLORREF* mask) = 0;

protected:
    ~ISnapinAbout() = default;
};

struct ISnapinHelp : IUnknown {
    virtual HRESULT GetHelpTopic(LPOLESTR* file) = 0;

protected:
    ~ISnapinHelp() = default;
};
struct ISnapinHelp2 : ISnapinHelp {
    virtual HRESULT GetLinkedTopics(LPOLESTR* files) = 0;

protected:
    ~ISnapinHelp2() = default;
};

struct IDisplayHelp : IUnknown {
    virtual HRESULT ShowTopic(LPOLESTR topic) = 0;

protected:
    ~IDisplayHelp() = default;
};

// Present only to be found: a console of version 1.2 and later answers it.
struct IColumnData : IUnknown {
    virtual HRESULT SetColumnConfigData(const GUID* column, void* data) = 0;
    virtual HRESULT GetColumnConfigData(const GUID* column, void** data) = 0;
    virtual HRESULT SetColumnSortData(const GUID* column, void* data) = 0;
    virtual HRESULT GetColumnSortData(const GUID* column, void** data) = 0;

protected:
    ~IColumnData() = default;
};

TVG_DECLARE_IID(IConsole, IID_IConsole);
TVG_DECLARE_IID(IConsole2, IID_IConsole2);
TVG_DECLARE_IID(IConsoleNameSpace, IID_IConsoleNameSpace);
TVG_DECLARE_IID(IConsoleNameSpace2, IID_IConsoleNameSpace2);
TVG_DECLARE_IID(IResultData, IID_IResultData);
TVG_DECLARE_IID(IHeaderCtrl, IID_IHeaderCtrl);
TVG_DECLARE_IID(IConsoleVerb, IID_IConsoleVerb);
TVG_DECLARE_IID(IImageList, IID_IImageList);
TVG_DECLARE_IID(IContextMenuCallback, IID_IContextMenuCallback);
TVG_DECLARE_IID(IExtendContextMenu, IID_IExtendContextMenu);
TVG_DECLARE_IID(IToolbar, IID_IToolbar);
TVG_DECLARE_IID(IControlbar, IID_IControlbar);
TVG_DECLARE_IID(IExtendControlbar, IID_IExtendControlbar);
TVG_DECLARE_IID(IEnumTASK, IID_IEnumTASK);
TVG_DECLARE_IID(IExtendTaskPad, IID_IExtendTaskPad);
TVG_DECLARE_IID(IPropertySheetCallback, IID_IPropertySheetCallback);
TVG_DECLARE_IID(IPropertySheetProvider, IID_IPropertySheetProvider);
TVG_DECLARE_IID(IExtendPropertySheet, IID_IExtendPropertySheet);
TVG_DECLARE_IID(IExtendPropertySheet2, IID_IExtendPropertySheet2);
TVG_DECLARE_IID(IComponentData, IID_IComponentData);
TVG_DECLARE_IID(IComponent, IID_IComponent);
TVG_DECLARE_IID(IResultOwnerData, IID_IResultOwnerData);
TVG_DECLARE_IID(ISnapinAbout, IID_ISnapinAbout);
TVG_DECLARE_IID(ISnapinHelp, IID_ISnapinHelp);
TVG_DECLARE_IID(ISnapinHelp2, IID_ISnapinHelp2);
TVG_DECLARE_IID(IDisplayHelp, IID_IDisplayHelp);
TVG_DECLARE_IID(IColumnData, IID_IColumnData);

// The notify handle a property sheet's pages got from CreatePropertyPages: posts
// param to the console's user-interface thread, where the component data (scope
// items) or the view's component (result items) gets MMCN_PROPERTY_CHANGE with it.
HRESULT MMCPropertyChangeNotify(LONG_PTR handle, LPARAM param);
// The console frees the handle when the sheet closes; a snap-in never needs to.
HRESULT MMCFreeNotifyHandle(LONG_PTR handle);
// Shows a help topic ("File.chm::topic.html") through the console's main window.
HRESULT MMCPropertyHelp(LPOLESTR topic);

namespace platform::ui {
// The console's side of the two functions above: the shell makes a notify handle
// for each sheet (freed by MMCFreeNotifyHandle) and names where help goes.
using PropertyChangeSink = void (*)(void* context, LPARAM param, BOOL scope);
LONG_PTR MakeNotifyHandle(PropertyChangeSink sink, void* context, HWND uiWindow, BOOL scope);
using HelpSink = void (*)(void* context, const std::u16string& topic);
void SetHelpSink(HelpSink sink, void* context);
}  // namespace platform::ui
