// Result codes: HRESULT with its tests and the codes the system uses, the
// platform's system error codes, and the per-thread last error.
#pragma once

#include "platform/types.h"

// Tests only the sign, which is the severity bit, so every non-negative code counts as success:
// S_FALSE (1) passes just as S_OK does. Code that needs S_OK itself must compare with it.
inline constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
inline constexpr bool FAILED(HRESULT hr) {
    // The exact complement of SUCCEEDED. It relies on HRESULT being a signed type, since failure
    // codes have the top bit set and so are negative.
    return hr < 0;
}
inline constexpr int HRESULT_FACILITY(HRESULT hr) {
    // Shifting a negative value copies the sign into the upper bits; the mask removes those copies
    // and the severity bit and keeps 13 bits. For 0x80070005 the shift gives 0xFFFF8007 and the
    // mask leaves 7, FACILITY_WIN32.
    return (hr >> 16) & 0x1FFF;
}
inline constexpr int HRESULT_CODE(HRESULT hr) {
    // The result is a system error code only when the facility is FACILITY_WIN32: 0x80070005 gives
    // 5, ERROR_ACCESS_DENIED, but E_FAIL gives 0x4005, which is no system code.
    return hr & 0xFFFF;
}
inline constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
    // The fields are combined without masking, so a code must fit in 16 bits or it runs into the
    // facility. The shifts are done on DWORD to keep bit 31 out of signed arithmetic. Severity 1,
    // facility 7 and code 5 give 0x80000000 | 0x00070000 | 5 = 0x80070005.
    return static_cast<HRESULT>((DWORD(sev) << 31) | (DWORD(fac) << 16) | DWORD(code));
}

// The facilities are int, like the result of HRESULT_FACILITY, so the two compare without mixing
// signed and unsigned.
inline constexpr int FACILITY_NULL = 0;
inline constexpr int FACILITY_RPC = 1;
inline constexpr int FACILITY_DISPATCH = 2;
inline constexpr int FACILITY_STORAGE = 3;
// Codes of this facility (0x8004xxxx) are defined per interface, so the same number may mean
// different things from different interfaces.
inline constexpr int FACILITY_ITF = 4;
inline constexpr int FACILITY_WIN32 = 7;
inline constexpr int FACILITY_WINDOWS = 8;

// Literals such as 0x80070005 do not fit a signed 32-bit integer. Going through DWORD keeps the 32
// bits as they are and makes the result negative, which FAILED depends on.
#define TVG_HR(x) static_cast<HRESULT>(static_cast<DWORD>(x))
inline constexpr HRESULT S_OK = 0;
// A success code that differs from S_OK, often used for "done, but the answer is no" or "nothing
// to do".
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = TVG_HR(0x8000FFFF);
inline constexpr HRESULT E_NOTIMPL = TVG_HR(0x80004001);
// 0x0E is 14, so this equals HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY). ERROR_NOT_ENOUGH_MEMORY (8)
// converts to 0x80070008 instead, which a comparison with E_OUTOFMEMORY misses.
inline constexpr HRESULT E_OUTOFMEMORY = TVG_HR(0x8007000E);
// 0x57 is 87, so a converted ERROR_INVALID_PARAMETER compares equal to this. E_HANDLE (6) and
// E_ACCESSDENIED (5) match their system codes in the same way.
inline constexpr HRESULT E_INVALIDARG = TVG_HR(0x80070057);
inline constexpr HRESULT E_NOINTERFACE = TVG_HR(0x80004002);
inline constexpr HRESULT E_POINTER = TVG_HR(0x80004003);
inline constexpr HRESULT E_HANDLE = TVG_HR(0x80070006);
inline constexpr HRESULT E_ABORT = TVG_HR(0x80004004);
inline constexpr HRESULT E_FAIL = TVG_HR(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = TVG_HR(0x80070005);
inline constexpr HRESULT E_PENDING = TVG_HR(0x8000000A);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = TVG_HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = TVG_HR(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = TVG_HR(0x80040154);
inline constexpr HRESULT REGDB_E_READREGDB = TVG_HR(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = TVG_HR(0x80040151);
inline constexpr HRESULT REGDB_E_IIDNOTREG = TVG_HR(0x80040155);
inline constexpr HRESULT CO_E_NOTINITIALIZED = TVG_HR(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = TVG_HR(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = TVG_HR(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = TVG_HR(0x800401F9);
// Belongs to FACILITY_WINDOWS (8), unlike the other CO_E_ codes here, which are in FACILITY_ITF.
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = TVG_HR(0x80080005);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = TVG_HR(0x800401FD);
inline constexpr HRESULT RPC_E_CHANGED_MODE = TVG_HR(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = TVG_HR(0x80010108);
inline constexpr HRESULT RPC_E_SERVERFAULT = TVG_HR(0x80010105);
inline constexpr HRESULT RPC_E_TIMEOUT = TVG_HR(0x8001011F);
inline constexpr HRESULT RPC_E_CALL_REJECTED = TVG_HR(0x80010001);
inline constexpr HRESULT RPC_E_INVALID_DATA = TVG_HR(0x8001010F);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = TVG_HR(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = TVG_HR(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = TVG_HR(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = TVG_HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = TVG_HR(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = TVG_HR(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = TVG_HR(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = TVG_HR(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = TVG_HR(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = TVG_HR(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = TVG_HR(0x8002000F);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = TVG_HR(0x8002802B);
// Several storage codes reuse system error numbers under FACILITY_STORAGE, yet they are not equal
// to the converted ones: STG_E_FILENOTFOUND is 0x80030002, while
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) is 0x80070002.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = TVG_HR(0x80030001);
inline constexpr HRESULT STG_E_FILENOTFOUND = TVG_HR(0x80030002);
inline constexpr HRESULT STG_E_PATHNOTFOUND = TVG_HR(0x80030003);
inline constexpr HRESULT STG_E_ACCESSDENIED = TVG_HR(0x80030005);
inline constexpr HRESULT STG_E_INVALIDHANDLE = TVG_HR(0x80030006);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = TVG_HR(0x80030008);
inline constexpr HRESULT STG_E_INVALIDPOINTER = TVG_HR(0x80030009);
inline constexpr HRESULT STG_E_NOMOREFILES = TVG_HR(0x80030012);
inline constexpr HRESULT STG_E_WRITEFAULT = TVG_HR(0x8003001D);
inline constexpr HRESULT STG_E_READFAULT = TVG_HR(0x8003001E);
inline constexpr HRESULT STG_E_SEEKERROR = TVG_HR(0x80030019);
inline constexpr HRESULT STG_E_MEDIUMFULL = TVG_HR(0x80030070);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = TVG_HR(0x80030057);
inline constexpr HRESULT STG_E_INVALIDFLAG = TVG_HR(0x800300FF);
inline constexpr HRESULT STG_E_CANTSAVE = TVG_HR(0x80030103);
inline constexpr HRESULT STG_E_REVERTED = TVG_HR(0x80030102);
inline constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = TVG_HR(0x800300FE);
// The severity bit is clear, so SUCCEEDED accepts it although it is a storage code other than
// S_OK.
inline constexpr HRESULT STG_S_CONVERTED = TVG_HR(0x00030200);
inline constexpr HRESULT OLE_E_BLANK = TVG_HR(0x80040007);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = TVG_HR(0x80040200);

// Platform system error codes (the values the Parts compare against).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD NO_ERROR = 0;
// filemap.h and files.h define further system codes for their own calls and include this header,
// so adding one of those names here would define it twice.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_CANNOT_MAKE = 82;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BUSY = 170;
// Not always a failure: CreateFileMappingW returns a valid handle and sets this when the named
// section already existed. It is distinct from ERROR_FILE_EXISTS (80), so a test for one does not
// catch the other.
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// The outcome of a wait that ran out of time; ERROR_TIMEOUT (1460) is a separate value.
inline constexpr DWORD ERROR_WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_INVALID_TIME = 1901;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;

// The platform's macro form: values at or below zero pass unchanged.
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD err) {
    // The signed test keeps 0 as S_OK and lets an existing failure HRESULT through, so converting
    // twice does no harm. Positive values keep their low 16 bits: 87 becomes 0x80070057. S_FALSE
    // must not be passed, as 1 would turn into the failure 0x80070001.
    return static_cast<HRESULT>(err) <= 0
               ? static_cast<HRESULT>(err)
               : static_cast<HRESULT>((err & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Read it straight after the call in question, because later calls on the same thread may
// overwrite it. Some results need it to be understood: platform::eventlog::Read returns an empty
// list both for an empty log, with the error cleared, and for an unreadable one.
DWORD GetLastError();
// ReferenceHandleAs does not set an error itself when a handle has the wrong type, so its callers
// have to record one here if they report failure through the last error.
void SetLastError(DWORD err);

namespace platform {
// Maps an errno value to the platform's closest system error code.
DWORD Win32ErrorFromErrno(int err);
// Sets the thread's last error from errno and returns the mapped code.
DWORD SetLastErrorFromErrno(int err);
// HRESULT_FROM_WIN32 of the thread's last error, E_FAIL when no error is recorded.
HRESULT LastErrorAsHResult();
}  // namespace platform
