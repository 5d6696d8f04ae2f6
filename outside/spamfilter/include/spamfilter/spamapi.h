// What the anti-spam engine bridge (SpamEngineBridge) and the two anti-spam libraries
// it loads from its own folder, exchange_tvgif and spamfilter, pass each other: the
// fourteen functions the bridge binds by name and the records of one check.
//
// Records keep the field order and types the bridge has always passed; pointers
// have their natural 64-bit size, so every field after one sits where the compiler
// puts it, and that is the layout both sides compile against.
//
// Ownership: the bridge owns every record and text it passes; they live until the
// function returns. The filter writes only the verdict.
//
// Thread-safety: the check functions (ExchASFilter_IsSpam*) may run on several
// threads at once; the others are called by the bridge's init, reloadBases and
// shutdown, which its host never runs during a check of its own (a check the host
// gave up on may still be running).
#pragma once

#include <cstddef>

#include "platform/stream.h"
#include "platform/types.h"
#include "platform/unknown.h"

// The options of one check.
struct SpamCheckOptions {
    DWORD dwReserved;        // 0
    const OLECHAR* setting;  // the filter setting text, or null when there is none
    DWORD dwTimeLimitFifth;  // the caller's time limit divided by 5
    DWORD dwTimeLimit;       // the caller's time limit in milliseconds, as given
};

// One recipient entry of the envelope block.
struct SpamRecipient {
    const char* text;  // NUL-terminated
    DWORD dwZero;      // 0
};

// The envelope block: this header, then `recipients` SpamRecipient entries right after
// it (SpamEnvelopeRecipients). The bridge allocates both in one zero-filled block.
struct SpamEnvelope {
    DWORD clientAddress;   // IPv4 in network byte order; 0xFFFFFFFF when none was given
    const char* heloName;  // NUL-terminated
    const char* mailFrom;  // NUL-terminated; empty or "<>" for the null sender
    DWORD recipients;
};

inline SpamRecipient* SpamEnvelopeRecipients(SpamEnvelope* e) {
    return reinterpret_cast<SpamRecipient*>(e + 1);
}
inline const SpamRecipient* SpamEnvelopeRecipients(const SpamEnvelope* e) {
    return reinterpret_cast<const SpamRecipient*>(e + 1);
}
inline constexpr std::size_t SpamEnvelopeSize(DWORD recipients) {
    return sizeof(SpamEnvelope) + sizeof(SpamRecipient) * std::size_t(recipients);
}
static_assert(sizeof(SpamEnvelope) % alignof(SpamRecipient) == 0);
// The natural layout on 64-bit Linux, which both sides are built for.
static_assert(sizeof(void*) != 8 ||
              (offsetof(SpamCheckOptions, setting) == 8 &&
               offsetof(SpamCheckOptions, dwTimeLimitFifth) == 16 &&
               offsetof(SpamCheckOptions, dwTimeLimit) == 20 && sizeof(SpamCheckOptions) == 24 &&
               offsetof(SpamEnvelope, heloName) == 8 && offsetof(SpamEnvelope, mailFrom) == 16 &&
               offsetof(SpamEnvelope, recipients) == 24 && sizeof(SpamEnvelope) == 32 &&
               sizeof(SpamRecipient) == 16));

// The filter's verdict: the spam category the SMTP filter sink acts on.
inline constexpr int kSpamVerdictNone = 0;
inline constexpr int kSpamVerdictFormal = 1;
inline constexpr int kSpamVerdictObscene = 3;
inline constexpr int kSpamVerdictSuspicious = 5;
inline constexpr int kSpamVerdictSpam = 9;
// The value the bridge puts into the verdict before a check; the filter overwrites it.
inline constexpr int kSpamVerdictUnset = -2;

// Engine states ExchASFilter_EngineQueryStatus writes: 1 and 2 ask for
// ExchASFilter_EngineStart before a check.
inline constexpr int kSpamEngineRunning = 0;
inline constexpr int kSpamEngineNotStarted = 1;
inline constexpr int kSpamEngineNotAnswering = 2;

// Reads up to `count` bytes of the message into `buffer`: E_INVALIDARG for a null
// buffer, count or stream; a negative HRESULT when the stream fails; 1 at the end of
// the message (nothing read); 0 otherwise.
using StreamReadCallback = int (*)(void* buffer, ULONG count, ULONG* bytesRead, IStream* stream);

// Function types, by the name the bridge binds.
namespace spamapi {
// exchange_tvgif
using OpenSyslogFn = int (*)();
using CloseSyslogFn = int (*)();
using IfInitFn = int (*)();
using ReloadPortFn = int (*)();
using IfReleaseFn = int (*)();
// spamfilter
using EngineInitFn = int (*)();
using EngineReleaseFn = int (*)();
using EngineReinitFn = int (*)();
using IsSpamMemFn = int (*)(const SpamCheckOptions* options, const SpamEnvelope* envelope,
                            const void* data, DWORD size, int* verdict);
using IsSpamFileFn = int (*)(const SpamCheckOptions* options, const SpamEnvelope* envelope,
                             const WCHAR* path, int* verdict);
using IsSpamStreamFn = int (*)(const SpamCheckOptions* options, const SpamEnvelope* envelope,
                               StreamReadCallback read, IStream* stream, int* verdict);
using EngineQueryStatusFn = int (*)(int* status, void* reserved);
using EngineStartFn = int (*)();
using EngineStopFn = int (*)();
}  // namespace spamapi

#define TVG_SPAM_EXPORT extern "C" [[gnu::visibility("default")]]
