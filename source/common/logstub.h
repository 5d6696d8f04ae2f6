// The mail plug-ins' binding to the log libraries. A plug-in runs inside a mail
// server's process and does not import the log client or the log library: it loads
// both from its own folder at connect time and calls them through one table of entry
// points. Until they are bound, and again after they are released, the table holds
// do-nothing entries whose filter turns every event away, so logging calls stay
// silent and cost nothing. Each plug-in links its own copy (hidden symbols), so two
// plug-ins in one process keep separate bindings.
//
// Thread-safety: loading and unloading are serialised; calls through the table take
// no lock and see either the default or the bound table, never a mixture. A caller
// must not still be inside a logging call when the last unload releases the libraries.
#pragma once

#include "log/log.h"
#include "platform/module.h"
#include "platform/types.h"

struct LogEntryTable {
    HRESULT (*LogPostStart)();
    HRESULT (*LogPostStop)();
    bool (*FilterEvent)(DWORD eventId);
    void (*DoReportEvent)(DWORD eventId, FILETIME time, Log::EventArgs* args,
                          Log::EventReportingContext context);
    void* (*AllocateMemory)(UINT size);
    void (*DeallocateMemory)(void* p);
};

// The file names the plug-ins load, and the plain export names they bind.
inline constexpr char16_t kLogPostFileName[] = u"LogPost.dll";
inline constexpr char16_t kLogFileName[] = u"Log.dll";

// Loads "LogPost.dll" and "Log.dll" from the folder by full path and binds the table.
// A later call only counts a user. E_POINTER for a null folder, E_INVALIDARG for an
// empty one; a missing file or entry point gives its system error as an HRESULT and
// leaves nothing loaded. The process's current folder is never changed.
HRESULT LoadLogLibraries(const WCHAR* folder);
// Drops one user; the last one puts the default table back and frees the libraries.
// Always S_OK; extra calls do nothing.
HRESULT UnloadLogLibraries();
// Looks the six entry points up; fills `table` only when all are found.
HRESULT BindLogEntryPoints(HMODULE logPost, HMODULE log, LogEntryTable* table);

HRESULT CallLogPostStart();
HRESULT CallLogPostStop();
bool CallFilterEvent(DWORD eventId);
void CallDoReportEvent(DWORD eventId, FILETIME time, Log::EventArgs* args,
                       Log::EventReportingContext context);
void* CallAllocateMemory(UINT size);
void CallDeallocateMemory(void* p);

// Ties the log client's start to a plug-in's connection: the constructor loads the
// libraries from the folder of the module holding this code and starts the client,
// the destructor stops it and unloads. Failures are ignored: the plug-in then works
// without logging.
class CLogPostScope {
public:
    CLogPostScope();
    ~CLogPostScope();
    CLogPostScope(const CLogPostScope&) = delete;
    CLogPostScope& operator=(const CLogPostScope&) = delete;

private:
    bool m_started = false;
};
