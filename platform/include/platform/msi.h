// The installer's custom-action interface: the subset of the Windows Installer calls
// that custom actions make (properties, records, messages, database views, feature
// states, installed products and components), and the engine behind them that the
// installer host drives (platform/msi, library tvgmsi).
//
// A package is a SQLite file with the installer's tables (Property, Binary, Feature,
// Component, File, CustomAction, InstallExecuteSequence, Error, ...). Views accept the
// read-only SQL the installer accepts: one SELECT over the package's tables, with `?`
// markers bound from the record given to MsiViewExecute.
//
// Handles are process-wide numbers; each is closed with MsiCloseHandle. Message
// records go to the session's message handler (the host's log and its scripted
// answers); a user message (INSTALLMESSAGE_USER with MB_* flags) is a question whose
// answer (IDOK, IDYES, ...) is the result.
//
// Thread-safety: every call may come from any thread; a session's state is guarded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

using MSIHANDLE = unsigned long;

enum INSTALLSTATE : int {
    INSTALLSTATE_UNKNOWN = -1,
    INSTALLSTATE_ABSENT = 2,
    INSTALLSTATE_LOCAL = 3,
    INSTALLSTATE_SOURCE = 4,
    INSTALLSTATE_DEFAULT = 5,
};

enum INSTALLMESSAGE : int {
    INSTALLMESSAGE_FATALEXIT = 0x00000000,
    INSTALLMESSAGE_ERROR = 0x01000000,
    INSTALLMESSAGE_WARNING = 0x02000000,
    INSTALLMESSAGE_USER = 0x03000000,
    INSTALLMESSAGE_INFO = 0x04000000,
};

// Message box flags and answers of user messages.
inline constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10,
                      MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
                      MB_SETFOREGROUND = 0x10000, MB_TOPMOST = 0x40000;
inline constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

inline constexpr UINT ERROR_INSTALL_USEREXIT = 1602;
inline constexpr UINT ERROR_INSTALL_FAILURE = 1603;
inline constexpr UINT ERROR_UNKNOWN_PRODUCT = 1605;
inline constexpr UINT ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr UINT ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr UINT ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr UINT ERROR_FUNCTION_FAILED = 1627;
inline constexpr UINT ERROR_UNKNOWN_FEATURE = 1606;
inline constexpr UINT ERROR_INVALID_DATATYPE = 1804;

UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value, DWORD* cch);
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value);

MSIHANDLE MsiCreateRecord(UINT fields);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value);
int MsiRecordGetInteger(MSIHANDLE record, UINT field);  // 0x80000000 when null
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, LPWSTR value, DWORD* cch);
UINT MsiRecordDataSize(MSIHANDLE record, UINT field);
UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* bytes);
UINT MsiRecordGetFieldCount(MSIHANDLE record);

int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind, MSIHANDLE record);
UINT MsiCloseHandle(MSIHANDLE handle);

MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);
UINT MsiDatabaseOpenViewW(MSIHANDLE database, LPCWSTR query, MSIHANDLE* view);
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE params);
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);  // ERROR_NO_MORE_ITEMS at the end
UINT MsiViewClose(MSIHANDLE view);

UINT MsiGetFeatureStateW(MSIHANDLE install, LPCWSTR feature, INSTALLSTATE* installed,
                         INSTALLSTATE* action);
UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR value, DWORD* cch);
INSTALLSTATE MsiGetComponentPathW(LPCWSTR product, LPCWSTR component, LPWSTR path, DWORD* cch);

namespace platform::msi {

// The engine side, for the installer host.
struct Message {
    INSTALLMESSAGE kind;
    UINT boxFlags;                       // MB_* of a user message
    std::u16string text;                 // the record formatted with its Error template
    std::vector<std::u16string> fields;  // fields 0.. as text ("" for null)
};
using MessageHandler = std::function<int(const Message&)>;

// Opens a package and makes a session over it (0 on failure, *error says why).
MSIHANDLE OpenSession(const std::string& packagePath, MessageHandler handler, std::string* error);
// A feature's installed state as the host knows it, and its requested one.
void SetFeatureState(MSIHANDLE install, const std::u16string& feature, INSTALLSTATE installed,
                     INSTALLSTATE action);
// The package database of a session as SQLite, for the host's own queries.
void* SessionDatabase(MSIHANDLE install);
// The text of a record as the Error table's template for field 1 formats it.
std::u16string FormatRecord(MSIHANDLE install, MSIHANDLE record);

}  // namespace platform::msi
