// The shell's dialogs the console opens: the folder browser, the save dialog, the
// directory object picker (over the directory stand-in), and help topics by name.
// Each is a modal window of the model (platform/ui/model.h) that a person answers in
// the front end; the folder browser and the save dialog offer the folders of the
// machine root.
#pragma once

#include "platform/guid.h"
#include "platform/types.h"
#include "platform/ui/ole.h"
#include "platform/ui/winuser.h"
#include "platform/unknown.h"

// Folder browser. An item list is a task-memory block holding the chosen path
// (freed with CoTaskMemFree).
struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND, UINT, LPARAM, LPARAM);
inline constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr UINT BIF_EDITBOX = 0x0010;
inline constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
struct BROWSEINFOW {
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's name
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
// Null when the person cancels.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info);
// The item's file-system path (MAX_PATH characters); FALSE when it has none.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE item, LPWSTR path);
inline constexpr int CSIDL_DRIVES = 0x0011;
HRESULT SHGetSpecialFolderLocation(HWND owner, int folder, PIDLIST_ABSOLUTE* out);
struct IMalloc;
HRESULT SHGetMalloc(IMalloc** out);
inline constexpr IID IID_IMalloc = platform::MakeGuid("00000002-0000-0000-c000-000000000046");
struct IMalloc : IUnknown {
    virtual void* Alloc(SIZE_T cb) = 0;
    virtual void* Realloc(void* p, SIZE_T cb) = 0;
    virtual void Free(void* p) = 0;
    virtual SIZE_T GetSize(void* p) = 0;
    virtual int DidAlloc(void* p) = 0;
    virtual void HeapMinimize() = 0;

protected:
    ~IMalloc() = default;
};
TVG_DECLARE_IID(IMalloc, IID_IMalloc);

// Save dialog.
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr DWORD OFN_EXPLORER = 0x00080000;
inline constexpr DWORD OFN_ENABLESIZING = 0x00800000;
struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;  // pairs of NUL-terminated texts, ended by an empty one
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPWSTR lpstrFile;  // in: proposed name; out: the chosen path
    DWORD nMaxFile;
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    void* lpfnHook;
    LPCWSTR lpTemplateName;
};
// FALSE when cancelled (or the chosen path does not fit nMaxFile).
BOOL GetSaveFileNameW(OPENFILENAMEW* info);
BOOL GetOpenFileNameW(OPENFILENAMEW* info);

// Directory object picker: a modal list of the directory stand-in's users or
// computers; the selection comes back as a data object in the format registered as
// CFSTR_DSOP_DS_SELECTION_LIST (a global block holding a DS_SELECTION_LIST whose
// texts follow it in the same block).
inline constexpr CLSID CLSID_DsObjectPicker =
    platform::MakeGuid("17d6ccd8-3b7b-11d2-b9e0-00c04fd8dbf7");
inline constexpr IID IID_IDsObjectPicker =
    platform::MakeGuid("0c87e64e-3b7a-11d2-b9e0-00c04fd8dbf7");
inline constexpr const WCHAR* CFSTR_DSOP_DS_SELECTION_LIST = u"CFSTR_DSOP_DS_SELECTION_LIST";
inline constexpr ULONG DSOP_SCOPE_TYPE_TARGET_COMPUTER = 0x001;
inline constexpr ULONG DSOP_SCOPE_FLAG_WANT_PROVIDER_WINNT = 0x2;
inline constexpr ULONG DSOP_FILTER_USERS = 0x2;
inline constexpr ULONG DSOP_FILTER_COMPUTERS = 0x800;
inline constexpr ULONG DSOP_DOWNLEVEL_FILTER_USERS = 0x80000001;
inline constexpr ULONG DSOP_DOWNLEVEL_FILTER_COMPUTERS = 0x80000008;
inline constexpr ULONG DSOP_FLAG_MULTISELECT = 0x1;
struct DSOP_UPLEVEL_FILTER_FLAGS {
    ULONG flBothModes;
    ULONG flMixedModeOnly;
    ULONG flNativeModeOnly;
};
struct DSOP_FILTER_FLAGS {
    DSOP_UPLEVEL_FILTER_FLAGS Uplevel;
    ULONG flDownlevel;
};
struct DSOP_SCOPE_INIT_INFO {
    ULONG cbSize;
    ULONG flType;
    ULONG flScope;
    DSOP_FILTER_FLAGS FilterFlags;
    LPCWSTR pwzDcName;
    LPCWSTR pwzADsPath;
    HRESULT hr;
};
struct DSOP_INIT_INFO {
    ULONG cbSize;
    LPCWSTR pwzTargetComputer;
    ULONG cDsScopeInfos;
    DSOP_SCOPE_INIT_INFO* aDsScopeInfos;
    ULONG flOptions;
    ULONG cAttributesToFetch;
    LPCWSTR* apwzAttributeNames;
};
struct DS_SELECTION {
    LPWSTR pwzName;
    LPWSTR pwzADsPath;  // "WinNT://DOMAIN/user" with the WinNT provider
    LPWSTR pwzClass;    // "user", "computer"
    LPWSTR pwzUPN;
    VARIANT* pvarFetchedAttributes;
    ULONG flScopeType;
};
struct DS_SELECTION_LIST {
    ULONG cItems;
    ULONG cFetchedAttributes;
    DS_SELECTION aDsSelection[1];
};
struct IDsObjectPicker : IUnknown {
    virtual HRESULT Initialize(DSOP_INIT_INFO* info) = 0;
    // S_FALSE when the person cancels (and *selection stays null).
    virtual HRESULT InvokeDialog(HWND parent, IDataObject** selection) = 0;

protected:
    ~IDsObjectPicker() = default;
};
TVG_DECLARE_IID(IDsObjectPicker, IID_IDsObjectPicker);

// "Help.chm::topic.html": the help topic shown by name in the front end's help pane
// (the console shows the name; the help file itself is not part of this system).
BOOL ShowHelpTopic(HWND owner, LPCWSTR topic);
