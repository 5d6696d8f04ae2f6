// The fake filter library (see fakes.h).
#include <string>

#include "fake_common.h"
#include "platform/unknown.h"
#include "spamfilter/spamapi.h"

namespace {
// The fake starts out running, so a check leaves out ExchASFilter_EngineStart until the test sets
// another status.
int g_status = kSpamEngineRunning;
int g_verdict = kSpamVerdictNone;
FakeCheck g_last;

using fakes::Call;

// Starts the record of a check afresh, so nothing of an earlier one shows through. It copies the
// texts because the envelope's pointers lead into a parser that is gone once the bridge's check
// returns.
void Record(const char* kind, const SpamCheckOptions* o, const SpamEnvelope* e, int* verdict) {
    g_last = FakeCheck{};
    g_last.kind = kind;
    g_last.reserved = o->dwReserved;
    g_last.hasSetting = o->setting != nullptr;
    if (o->setting) g_last.setting = o->setting;
    g_last.fifth = o->dwTimeLimitFifth;
    g_last.limit = o->dwTimeLimit;
    g_last.hasEnvelope = e != nullptr;
    if (e) {
        g_last.address = e->clientAddress;
        // A null text is kept as "(null)", which tells it from an empty one.
        g_last.heloName = e->heloName ? e->heloName : "(null)";
        g_last.mailFrom = e->mailFrom ? e->mailFrom : "(null)";
        const SpamRecipient* r = SpamEnvelopeRecipients(e);
        for (DWORD i = 0; i < e->recipients; ++i) {
            g_last.recipients.push_back(r[i].text ? r[i].text : "(null)");
            g_last.zeros.push_back(r[i].dwZero);
        }
    }
    g_last.verdictIn = *verdict;
}

// Writes the verdict only when the answer is no failure and the test has not asked for silence
// with -100; otherwise the caller's value stays as it came in.
int Answer(const char* name, int* verdict) {
    int rc = Call(name);
    if (rc >= 0 && g_verdict != -100) *verdict = g_verdict;
    return rc;
}
}  // namespace

TVG_SPAM_EXPORT void fake_set_status(int status) {
    g_status = status;
}
TVG_SPAM_EXPORT void fake_set_verdict(int verdict) {
    g_verdict = verdict;
}
TVG_SPAM_EXPORT void fake_last(FakeCheck* out) {
    *out = g_last;
}

TVG_SPAM_EXPORT int ExchASFilter_EngineInit() {
    return Call("ExchASFilter_EngineInit");
}
TVG_SPAM_EXPORT int ExchASFilter_EngineRelease() {
    return Call("ExchASFilter_EngineRelease");
}
TVG_SPAM_EXPORT int ExchASFilter_EngineReinit() {
    return Call("ExchASFilter_EngineReinit");
}
TVG_SPAM_EXPORT int ExchASFilter_EngineStart() {
    return Call("ExchASFilter_EngineStart");
}
TVG_SPAM_EXPORT int ExchASFilter_EngineStop() {
    return Call("ExchASFilter_EngineStop");
}

TVG_SPAM_EXPORT int ExchASFilter_EngineQueryStatus(int* status, void* reserved) {
    int rc = Call("ExchASFilter_EngineQueryStatus");
    // A non-null second argument yields -1 in place of the set status.
    if (status) *status = reserved ? -1 : g_status;
    return rc;
}

TVG_SPAM_EXPORT int ExchASFilter_IsSpamMem(const SpamCheckOptions* o, const SpamEnvelope* e,
                                           const void* data, DWORD size, int* verdict) {
    Record("mem", o, e, verdict);
    // Must follow Record, which replaces g_last and would wipe the message.
    g_last.message.assign(static_cast<const char*>(data), size);
    return Answer("ExchASFilter_IsSpamMem", verdict);
}

TVG_SPAM_EXPORT int ExchASFilter_IsSpamFile(const SpamCheckOptions* o, const SpamEnvelope* e,
                                            const WCHAR* path, int* verdict) {
    Record("file", o, e, verdict);
    // Narrows each unit to one byte, so the recorded path is exact for ASCII only.
    for (const WCHAR* p = path; *p; ++p) g_last.message.push_back(char(*p));
    return Answer("ExchASFilter_IsSpamFile", verdict);
}

// Reads the stream in small pieces, as a filter may.
TVG_SPAM_EXPORT int ExchASFilter_IsSpamStream(const SpamCheckOptions* o, const SpamEnvelope* e,
                                              StreamReadCallback read, IStream* stream,
                                              int* verdict) {
    Record("stream", o, e, verdict);
    char buf[7];
    // Bounds a stream that never ends: at most 1,000,000 reads of 7 bytes.
    for (int guard = 0; guard < 1000000; ++guard) {
        ULONG got = 0;
        int rc = read(buf, sizeof buf, &got, stream);
        // Stored before the loop can break, so the last entry tells why reading stopped: 1 for the
        // end, negative for a failure.
        g_last.readResults.push_back(rc);
        if (rc != 0) break;
        g_last.message.append(buf, got);
    }
    return Answer("ExchASFilter_IsSpamStream", verdict);
}
