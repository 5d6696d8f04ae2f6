// The scan result record and the plain exports every engine library offers to the
// scanning engine host (the anti-virus adapter ZimssAdapter, the anti-spam bridge
// SpamEngineBridge, the scripted test engine). The host binds these names with
// GetProcAddress; an engine library is a shared library with C linkage exports.
//
// Ownership: every check allocates one ScanResultT with CoTaskMemAlloc and stores it
// through the caller's out-pointer; the receiver frees bsObjectName (SysFreeString)
// and the block (CoTaskMemFree).
//
// Thread-safety: the host calls init, setSubset, reloadBases and shutdown with no
// check running; checks may run on several threads at once.
#pragma once

#include "platform/oleauto.h"
#include "platform/stream.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Scan status of a result record.
enum ScanStatus : DWORD {
    sresultAvUnknown = 0,
    sresultAvClean = 1,
    sresultAvCurred = 2,
    sresultAvInfected = 3,
    sresultAvSuspicious = 4,
    sresultAvDamaged = 5,
    sresultAvChanged = 6,
    sresultAvScanError = 7,
    sresultAvNonScanned = 8,
    sresultAvTimeout = 9,
};

// Spam categories carried in dwVerdict.
inline constexpr DWORD kSpamNone = 0;
inline constexpr DWORD kSpamFormal = 1;
inline constexpr DWORD kSpamObscene = 3;
inline constexpr DWORD kSpamSuspicious = 5;
inline constexpr DWORD kSpamSpam = 9;

struct ScanResultT {
    DWORD dwContext;    // the caller's context value, copied unchanged
    DWORD dwStatus;     // ScanStatus
    DWORD dwVerdict;    // spam category
    BSTR bsObjectName;  // what was detected, or null
};

// The engine's answer when a check ran out of its time limit (HRESULT of
// ERROR_TIMEOUT), and when the engine gave up on one object without being broken.
inline constexpr HRESULT ENGINE_E_TIMEOUT = TVG_HR(0x800705B4);
inline constexpr HRESULT ENGINE_E_OBJECT = TVG_HR(0x80040001);

// Subset identifiers of the engines' settings subsets.
inline constexpr DWORD kAvEngineSubsetId = 1001;
inline constexpr DWORD kSpamEngineSubsetId = 1002;

// The anti-virus engine's settings subset as section ScanMgr hands it out.
inline constexpr IID IID_IAvEngineSubset =
    platform::MakeGuid("C7717283-A539-44C6-A331-4E157F5C7135");
// Slot 3 is not used by the system; slot 4 gives the bases folder.
struct IAvEngineSubset : IUnknown {
    virtual HRESULT Reserved() = 0;
    virtual HRESULT getBasesFolder(BSTR* folder) = 0;

protected:
    ~IAvEngineSubset() = default;
};
TVG_DECLARE_IID(IAvEngineSubset, IID_IAvEngineSubset);

// The same subset with the section's anti-virus protection level, queried on the
// subset object; a subset without it stands for the standard level.
inline constexpr IID IID_IAvEngineSubset2 =
    platform::MakeGuid("E60E5BC5-01E4-4C3C-8F4E-CF5929DB0C2B");
// The levels: known malware only; with potentially dangerous programs (remote
// administration, adware, spyware, hacker utilities); with jokes and the harmless
// programs that malware is built with as well. Any other stored value stands for the
// last, as the console shows it.
inline constexpr DWORD kAvLevelStandard = 1;
inline constexpr DWORD kAvLevelExtended = 2;
inline constexpr DWORD kAvLevelMaximum = 3;
struct IAvEngineSubset2 : IAvEngineSubset {
    virtual HRESULT getProtectionLevel(DWORD* level) = 0;

protected:
    ~IAvEngineSubset2() = default;
};
TVG_DECLARE_IID(IAvEngineSubset2, IID_IAvEngineSubset2);

// Function types of the exports, by export name.
namespace engineapi {
using InitFn = int (*)();
using WaitInitFn = int (*)();
using GetSubsetsFn = int (*)(DWORD* ids, DWORD* count);
using SetSubsetFn = int (*)(DWORD id, IUnknown* subset);
using GetEngineNameFn = int (*)(void*);
using GetStatusFn = int (*)(void*);
using GetStatsFn = int (*)(void*);
using CancelCurrentTaskFn = int (*)();
using ShutdownFn = int (*)();
using ReloadBasesFn = int (*)();
// size, data, two values the engines do not read, context, time limit (ms), result
using ProcessMemFn = int (*)(DWORD size, const void* data, DWORD, DWORD, DWORD context,
                             DWORD timeLimit, ScanResultT** result);
using ProcessStreamFn = int (*)(IStream* stream, DWORD context, DWORD timeLimit,
                                ScanResultT** result);
using CheckFileAFn = int (*)(const char* path, DWORD context, DWORD timeLimit,
                             ScanResultT** result);
using CheckFileWFn = int (*)(const WCHAR* path, DWORD context, DWORD timeLimit,
                             ScanResultT** result);
// Optional: nonzero from an engine whose checks end by themselves within the time
// limit they are given (every wait of theirs is bounded by it, a time-out answered
// ENGINE_E_TIMEOUT), so the host runs them on the calling thread instead of on a scan
// thread it could give up on.
using ChecksEndInTimeFn = int (*)();
}  // namespace engineapi

// Export names. `shutdown` would clash with the socket call of the C library inside
// an engine's own code, so engines define it under another C++ name with this
// symbol name (see TVG_ENGINE_EXPORT_SHUTDOWN).
#define TVG_ENGINE_EXPORT extern "C" [[gnu::visibility("default")]]
#define TVG_ENGINE_EXPORT_SHUTDOWN(fn) \
    extern "C" [[gnu::visibility("default")]] int fn() __asm__("shutdown")

namespace engineapi {
// getSubsets of an engine with one settings subset: with *count other than 1 the
// engine says it needs room for one (1), otherwise it names the subset (0); -1 for a
// null pointer.
inline int ListOneSubset(DWORD subsetId, DWORD* ids, DWORD* count) {
    if (!count) return -1;
    if (*count != 1) {
        *count = 1;
        return 1;
    }
    if (!ids) return -1;
    ids[0] = subsetId;
    return 0;
}
}  // namespace engineapi

// The exports every engine answers alike: no separate wait for its start (waitInit
// -1), one settings subset, which setSubset hands to `apply` (int(IUnknown*)) and
// refuses under any other id (E_FAIL), and no name, status or statistics (-1).
// setSubset answers HRESULTs only: `apply` gives 0 or the failure (E_POINTER for no
// object, E_NOINTERFACE for one that is no subset of the engine, the getter's own).
#define TVG_ENGINE_COMMON_EXPORTS(subsetId, apply)                \
    TVG_ENGINE_EXPORT int waitInit() {                            \
        return -1;                                                \
    }                                                             \
    TVG_ENGINE_EXPORT int getSubsets(DWORD* ids, DWORD* count) {  \
        return engineapi::ListOneSubset(subsetId, ids, count);    \
    }                                                             \
    TVG_ENGINE_EXPORT int setSubset(DWORD id, IUnknown* subset) { \
        return id == (subsetId) ? (apply)(subset) : int(E_FAIL);  \
    }                                                             \
    TVG_ENGINE_EXPORT int getEngineName(void*) {                  \
        return -1;                                                \
    }                                                             \
    TVG_ENGINE_EXPORT int getStatus(void*) {                      \
        return -1;                                                \
    }                                                             \
    TVG_ENGINE_EXPORT int getStats(void*) {                       \
        return -1;                                                \
    }
