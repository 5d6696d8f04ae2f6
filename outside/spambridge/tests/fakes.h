// Stand-ins for the two anti-spam libraries, for the bridge's tests: they record
// every call in a journal the test owns and what each check received, and answer as
// the test tells them. Both are built into bin/spambridge-fakes and put beside a copy
// of the bridge under the real libraries' names.
//
// Thread-safety: one test thread; the hooks are not guarded.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

using FakeJournal = void (*)(const char* call);

// What the last check of the fake filter received.
struct FakeCheck {
    std::string kind;  // "mem", "file", "stream"
    DWORD reserved = 0xFFFFFFFF;
    bool hasSetting = false;
    std::u16string setting;
    DWORD fifth = 0;
    DWORD limit = 0;
    bool hasEnvelope = false;
    DWORD address = 0;
    std::string heloName;
    std::string mailFrom;
    std::vector<std::string> recipients;
    std::vector<DWORD> zeros;      // the second field of each recipient entry
    std::string message;           // the bytes (memory, stream) or the path (file)
    int verdictIn = 0;             // what the verdict held when the filter was called
    std::vector<int> readResults;  // the stream callback's answers, in order
};

// Hooks of both fakes.
using FakeSetJournalFn = void (*)(FakeJournal journal);
// The named function answers rc from now on (0 to undo).
using FakeFailFn = void (*)(const char* name, int rc);
// Fake filter only.
using FakeSetStatusFn = void (*)(int status);
using FakeSetVerdictFn = void (*)(int verdict);  // written on success; -100: none
using FakeLastFn = void (*)(FakeCheck* out);
