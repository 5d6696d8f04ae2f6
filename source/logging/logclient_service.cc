// The service's log object and its agent.
#include "logging/logclient_service.h"

#include <new>

#include "common/fileutils.h"
#include "logging/logfile.h"
#include "platform/files.h"

namespace logclient {
namespace {

// Builds the service's sinks and feeds events forwarded by other processes into the log library.
// The agent's base class calls AddSinks for the first settings and Reconfigure for later ones;
// both go through RegisterFileSinks, which adds or exchanges the daily files. ReportEvent and
// ReportEvents both pass through Take, which turns a VARIANT string array into the library's
// argument block. The statistics, outbreak and broker sinks are registered separately, each around
// a receiver the caller supplies.
constexpr WCHAR kServicePrefix[] = u"zimtvgesrv";
constexpr WCHAR kAntiSpamPrefix[] = u"zadivu";

// The library owns the sink once AddSink accepts it; until then it is deleted here. The three
// public Add methods differ only in SinkT.
template <class SinkT>
HRESULT AddReceiverSink(IUnknown* receiver) {
    if (!receiver) return E_POINTER;
    auto* sink = new (std::nothrow) SinkT(receiver);
    if (!sink) return E_OUTOFMEMORY;
    if (!Log::AddSink(sink)) {
        delete sink;
        return E_FAIL;
    }
    return S_OK;
}

bool FolderExists(const std::u16string& folder) {
    DWORD a = GetFileAttributesW(folder.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// ---- the agent ------------------------------------------------------------------------

std::u16string CServiceLogAgent::ServiceFolder(const LogSettings& settings) {
    // A failed creation alone does not rule the folder out: it is still used if it turns out to
    // exist.
    if (SUCCEEDED(CreateDirectoryTree(settings.logFolder.c_str())) ||
        FolderExists(settings.logFolder))
        return settings.logFolder;
    return settings.executableFolder;
}

// Each file stands alone: one that cannot be allocated or registered is skipped, and the answer is
// S_OK all the same, so the agent counts as configured.
HRESULT CServiceLogAgent::RegisterFileSinks(const LogSettings& settings, bool exchange) {
    std::u16string folder = ServiceFolder(settings);
    struct {
        const WCHAR* prefix;
        DWORD destination;
        bool wanted;
    } files[] = {{kServicePrefix, Log::kDestServiceLog, true},
                 {kAntiSpamPrefix, Log::kDestAntiSpamLog, m_antiSpam}};
    for (const auto& f : files) {
        if (!f.wanted) continue;
        auto* sink =
            new (std::nothrow) CLogFileSink(f.destination, f.destination, f.prefix, folder);
        if (!sink) continue;
        sink->SetLimits(settings.fileCount, settings.lifeSpan);
        if (!(exchange ? Log::ExchangeSink(sink) : Log::AddSink(sink))) delete sink;
    }
    return S_OK;
}

HRESULT CServiceLogAgent::AddSinks(const LogSettings& settings) {
    RegisterFileSinks(settings, false);
    if (auto* events = new (std::nothrow) CEventLogSink(u"ZTR"))
        if (!Log::AddSink(events)) delete events;
    if (auto* debug = new (std::nothrow) CDebugOutputSink())
        if (!Log::AddSink(debug)) delete debug;
    return S_OK;
}

// Only the file sinks depend on the settings; the event-log and debug-output sinks from AddSinks
// stay as they are.
HRESULT CServiceLogAgent::Reconfigure(const LogSettings& settings) {
    return RegisterFileSinks(settings, true);
}

// ---- the log object ---------------------------------------------------------------------

CServiceLog::CServiceLog(HMODULE module, bool antiSpam) : m_agent(module, antiSpam) {
    m_signal.Open();
    m_signal.Pulse();
}

CServiceLog::~CServiceLog() = default;

HRESULT CServiceLog::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Both interfaces derive from IUnknown, so the cast picks one base. IUnknown must give the
    // same pointer on every query, as COM identity requires.
    if (riid == IID_IUnknown || riid == IID_ILogEventReport) {
        *ppv = static_cast<ILogEventReport*>(this);
        return S_OK;
    }
    if (riid == IID_ILogEventBatchReport) {
        *ppv = static_cast<ILogEventBatchReport*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

void CServiceLog::Take(DWORD eventId, DWORD timeLow, DWORD timeHigh, const VARIANT* args) {
    // Stays null when the arguments are not a one-dimensional string array or memory runs out; the
    // event is then reported without arguments.
    Log::EventArgs* block = nullptr;
    if (args && args->vt == (VT_ARRAY | VT_BSTR) && args->parray &&
        SafeArrayGetDim(args->parray) == 1) {
        void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
        if (mem) {
            block = new (mem) Log::EventArgs();
            // These starting values form an empty range, so nothing is copied if the bounds cannot
            // be read. Both bounds are inclusive: 1 and 3 fill args[0] to args[2].
            LONG lower = 0, upper = -1;
            SafeArrayGetLBound(args->parray, 1, &lower);
            SafeArrayGetUBound(args->parray, 1, &upper);
            for (LONG i = lower; i <= upper && block->dwCount < Log::EventArgs::kMaxArgs; ++i) {
                BSTR element = nullptr;
                if (FAILED(SafeArrayGetElement(args->parray, &i, &element))) break;
                Log::EventArg& a = block->args[block->dwCount];
                // SafeArrayGetElement hands out a copy of the string, so the argument is marked as
                // owning it and the caller's array can be cleared afterwards.
                a.dwType = Log::kArgOwnedString;
                // A null element becomes an empty string, so later arguments keep their positions.
                a.text = element ? element : SysAllocString(u"");
                ++block->dwCount;
            }
        }
    }
    FILETIME time{timeLow, timeHigh};
    Log::DoReportEvent(eventId, time, block, Log::EventReportingContext{nullptr, 0, nullptr});
}

HRESULT CServiceLog::ReportEvent(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* args,
                                 BSTR) {
    Take(eventId, timeLow, timeHigh, args);
    if (args) VariantClear(args);
    return S_OK;
}

HRESULT CServiceLog::ReportEvents(DWORD count, LogEventItem* items) {
    // A null array is accepted only together with a count of zero.
    if (!items) return count ? E_POINTER : S_OK;
    for (DWORD i = 0; i < count; ++i) {
        const LogEventItem& e = items[i];
        Take(e.eventId, e.timeLow, e.timeHigh, e.args.vt == VT_EMPTY ? nullptr : &e.args);
    }
    return S_OK;
}

HRESULT CServiceLog::Reload() {
    // Pulsed first, so the other processes are told even when the agent's own reload fails. The
    // result speaks for this process only.
    m_signal.Pulse();
    return m_agent.Reload();
}

HRESULT CServiceLog::AddStatisticsSink(IUnknown* collector) {
    return AddReceiverSink<CStatisticsSink>(collector);
}

HRESULT CServiceLog::AddOutbreakSink(IUnknown* preventer) {
    return AddReceiverSink<COutbreakSink>(preventer);
}

HRESULT CServiceLog::AddEventBrokerSink(IUnknown* broker) {
    return AddReceiverSink<CEventBrokerSink>(broker);
}

}  // namespace logclient
