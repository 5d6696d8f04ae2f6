// The configuration manager's events: their identifiers and the one procedure that
// reports them to the log library. Reporting never fails towards the caller.
//
// Thread-safety: ReportConfigEvent may run on any thread at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Config {

namespace ev {
inline constexpr DWORD kStarted = 0x0D01002E;
inline constexpr DWORD kStopped = 0x0D010030;
inline constexpr DWORD kStoppedThreadsRunning = 0x4D010032;
inline constexpr DWORD kStoppedNotFlushed = 0xCD010031;
inline constexpr DWORD kCfgChTerminated = 0x8D011004;
inline constexpr DWORD kCacheTerminated = 0xCD011005;
inline constexpr DWORD kCfgChStartFailed = 0xCD011006;
inline constexpr DWORD kCacheStartFailed = 0xCD011041;
inline constexpr DWORD kStoreOpenFailed = 0xCD01103B;
inline constexpr DWORD kStartFailed = 0xCD01102F;
inline constexpr DWORD kSettingsWatched = 0x4D02104A;
inline constexpr DWORD kSettingsWatchFailed = 0xCD02204B;
inline constexpr DWORD kSettingsSaveFailed = 0xCD011040;
inline constexpr DWORD kSinkReleaseFailed = 0xCD010047;
inline constexpr DWORD kSettingsLoadFailed = 0xCD011045;
inline constexpr DWORD kNoSettingsElement = 0xCD01004F;
inline constexpr DWORD kSchemaVersion = 0xCD012044;
inline constexpr DWORD kSettingsReloaded = 0x8D01003F;
inline constexpr DWORD kItemWatched = 0x4D021049;
inline constexpr DWORD kItemWatchFailed = 0xCD022048;
inline constexpr DWORD kItemReadFailed = 0xCD02204E;
inline constexpr DWORD kNoItemData = 0xCD032033;
inline constexpr DWORD kItemNotNewer = 0x4D02104D;
inline constexpr DWORD kItemWritten = 0x0D02104C;
inline constexpr DWORD kItemWriteFailed = 0xCD022035;
inline constexpr DWORD kItemRefused = 0xCD021051;
inline constexpr DWORD kCreateObjectFailed = 0xCD034001;
inline constexpr DWORD kSetFlagsFailed = 0xCD034002;
inline constexpr DWORD kLoadObjectFailed = 0xCD034003;
inline constexpr DWORD kOpenNamespaceRemoved = 0x4D031007;
}  // namespace ev

// One event argument; the kinds are the log library's.
struct CfgEventArg {
    enum Kind : int { kHResult = 3, kUnsigned = 4, kText = 7, kTextCopy = 8, kGuid = 10 };
    Kind kind;
    LONG number = 0;
    std::u16string text;
    GUID guid{};

    static CfgEventArg Hr(HRESULT hr) { return {kHResult, hr, {}, {}}; }
    static CfgEventArg U32(DWORD v) { return {kUnsigned, static_cast<LONG>(v), {}, {}}; }
    static CfgEventArg Text(std::u16string t) { return {kText, 0, std::move(t), {}}; }
    static CfgEventArg TextCopy(std::u16string t) { return {kTextCopy, 0, std::move(t), {}}; }
    static CfgEventArg Guid(const GUID& g) { return {kGuid, 0, {}, g}; }
};

void ReportConfigEvent(DWORD id, std::vector<CfgEventArg> args = {});

// Tests watch the events through this hook; null removes it.
using CfgEventObserver = std::function<void(DWORD id, const std::vector<CfgEventArg>& args)>;
void SetCfgEventObserverForTesting(CfgEventObserver observer);

}  // namespace Config
