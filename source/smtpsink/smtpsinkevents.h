// The log events of the SMTP filter sink tvg4esmtp, named once for the sink that
// reports them and for the log client's sinks that read them.
#pragma once

#include "platform/types.h"

namespace smtpevs {
inline constexpr DWORD kSkippedTrusted = 0x4C820033;
inline constexpr DWORD kSkippedTrustedMessage = 0x4C823034;
inline constexpr DWORD kNotToBeFiltered = 0x4C82302F;
inline constexpr DWORD kClassified = 0x4C82502D;
inline constexpr DWORD kSpamLevelRead = 0x4C821032;
inline constexpr DWORD kSpamLevelRaised = 0x4C82102E;
// The filter result: the statistics sinks make an SMTP filter result of it.
inline constexpr DWORD kStatistics = 0x4C91602A;
inline constexpr DWORD kNoJunkBoundary = 0xCC820030;
inline constexpr DWORD kSettingsUnreadable = 0xCC821031;
}  // namespace smtpevs
