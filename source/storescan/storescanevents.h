// The log events of the store scanning plug-in tvg4evs25, named once for the plug-in
// that reports them and for the log client's sinks that read them.
#pragma once

#include "platform/types.h"

namespace evs {
inline constexpr DWORD kTerminated = 0x4C810001;
inline constexpr DWORD kInitialised = 0x4C810002;
inline constexpr DWORD kJobNotAttached = 0x4C810010;
inline constexpr DWORD kDisconnected = 0x4C810011;
inline constexpr DWORD kConnectStarts = 0x4C810012;
inline constexpr DWORD kConnected = 0x4C810014;
inline constexpr DWORD kScanStarts = 0x4C810015;
inline constexpr DWORD kScanEnds = 0x4C810016;
inline constexpr DWORD kProcessing = 0x4C810018;
inline constexpr DWORD kDescribed = 0x4C81001B;
inline constexpr DWORD kNotScannedByList = 0x4C81001C;
inline constexpr DWORD kCopied = 0x4C81001E;
inline constexpr DWORD kScanReturned = 0x4C810020;
inline constexpr DWORD kActionApplied = 0x4C810022;
inline constexpr DWORD kBackedUp = 0x4C810023;
inline constexpr DWORD kBackupOff = 0x4C810025;
inline constexpr DWORD kPartialNotScanned = 0x4C810027;
inline constexpr DWORD kConnectStarts2 = 0x4C810029;
inline constexpr DWORD kGuardPassed = 0x4C81002B;
inline constexpr DWORD kResultRecord = 0x4C816028;
// The detection record: the statistics sinks make a store scanning result of it.
inline constexpr DWORD kDetectionRecord = 0x4C918029;
inline constexpr DWORD kMaskFailed = 0xCC810026;
inline constexpr DWORD kTooSoon = 0xCC81002A;
inline constexpr DWORD kServiceDisabled = 0xCC81002C;
inline constexpr DWORD kHostTooOld = 0xCC811005;
inline constexpr DWORD kNoWatchdog = 0xCC811006;
inline constexpr DWORD kNoScanner = 0xCC811007;
inline constexpr DWORD kNoBackup = 0xCC811008;
inline constexpr DWORD kNoNotifier = 0xCC81100A;
inline constexpr DWORD kScannerInitFailed = 0xCC81100B;
inline constexpr DWORD kNoObjectStore = 0xCC81100C;
inline constexpr DWORD kNoConfig = 0xCC81100E;
inline constexpr DWORD kScanCallFailed = 0xCC811017;
inline constexpr DWORD kScannerNotReady = 0xCC811019;
inline constexpr DWORD kCopyFailed = 0xCC81101D;
inline constexpr DWORD kScanFailed = 0xCC81101F;
inline constexpr DWORD kActionFailed = 0xCC811021;
inline constexpr DWORD kBackupFailed = 0xCC811024;
// The business rules (and with them the replacement texts) could not be read: the
// object is not scanned.
inline constexpr DWORD kRulesUnreadable = 0xCC81102E;
// Where the scan export reports its failure from (part of the event's meaning).
inline constexpr char kScanExportSource[] = "virscan25";
inline constexpr int kScanExportLine = 236;
}  // namespace evs
