// SpamEngineBridge: the engine library the scanning engine host loads for the SMTP
// client. It holds no anti-spam logic: it loads the two anti-spam libraries from its
// own folder (exchange_tvgif, then spamfilter), binds their fourteen functions by
// name, and turns every check into one call of the filter, with the SMTP envelope
// read from the head of the message.
//
// Thread-safety: checks run on any number of threads and keep everything of theirs
// on their own. The host runs init, setSubset, reloadBases and shutdown apart from
// its checks, but a check it gave up on after its time limit may still run: so the
// bound functions are atomics that stay valid after shutdown (the anti-spam
// libraries are linked never to unmap), and checks take the setting by reference
// under a short lock.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "enginehost/engineapi.h"
#include "envelope.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/codepage.h"
#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/stream.h"
#include "spamfilter/spamapi.h"

namespace {

using spambridge::EnvelopeParser;

template <typename Fn>
struct Bound {
    const char* name;
    std::atomic<Fn> fn{nullptr};
    Fn get() const { return fn.load(std::memory_order_acquire); }
};

struct Bridge {
    std::atomic<HMODULE> tvgif{nullptr};
    std::atomic<HMODULE> filter{nullptr};
    std::atomic<bool> ready{false};

    Bound<spamapi::OpenSyslogFn> openSyslog{"ExchASIf_OpenSyslog"};
    Bound<spamapi::CloseSyslogFn> closeSyslog{"ExchASIf_CloseSyslog"};
    Bound<spamapi::IfInitFn> ifInit{"ExchASIf_Init"};
    Bound<spamapi::ReloadPortFn> reloadPort{"ExchASIf_ReloadPort"};
    Bound<spamapi::IfReleaseFn> ifRelease{"ExchASIf_Release"};
    Bound<spamapi::EngineInitFn> engineInit{"ExchASFilter_EngineInit"};
    Bound<spamapi::EngineReleaseFn> engineRelease{"ExchASFilter_EngineRelease"};
    Bound<spamapi::EngineReinitFn> engineReinit{"ExchASFilter_EngineReinit"};
    Bound<spamapi::IsSpamMemFn> isSpamMem{"ExchASFilter_IsSpamMem"};
    Bound<spamapi::IsSpamFileFn> isSpamFile{"ExchASFilter_IsSpamFile"};
    Bound<spamapi::IsSpamStreamFn> isSpamStream{"ExchASFilter_IsSpamStream"};
    Bound<spamapi::EngineQueryStatusFn> queryStatus{"ExchASFilter_EngineQueryStatus"};
    Bound<spamapi::EngineStartFn> engineStart{"ExchASFilter_EngineStart"};
    Bound<spamapi::EngineStopFn> engineStop{"ExchASFilter_EngineStop"};

    std::mutex settingMu;
    std::shared_ptr<const std::u16string> setting;  // null: none
};
Bridge& B() {
    static Bridge* b = new Bridge;  // checks given up on may outlive static destruction
    return *b;
}

// Never a success: a loader failure that recorded no error is still a failure.
HRESULT LastError() {
    return platform::LastErrorAsHResult();
}

template <typename Fn>
bool Bind(HMODULE module, Bound<Fn>& b) {
    FARPROC p = GetProcAddress(module, b.name);
    if (!p) return false;
    b.fn.store(reinterpret_cast<Fn>(p), std::memory_order_release);
    return true;
}

std::shared_ptr<const std::u16string> CurrentSetting() {
    std::lock_guard lock(B().settingMu);
    return B().setting;
}

// The options of one check; `setting` must outlive them.
SpamCheckOptions MakeOptions(const std::u16string* setting, DWORD timeLimit) {
    SpamCheckOptions o{};
    o.dwReserved = 0;
    o.setting = setting && !setting->empty() ? setting->c_str() : nullptr;
    o.dwTimeLimitFifth = timeLimit / 5;
    o.dwTimeLimit = timeLimit;
    return o;
}

// The result record every check hands back; zero-filled, so a check that fails
// leaves no verdict behind.
HRESULT NewResult(DWORD context, ScanResultT** result) {
    auto* r = static_cast<ScanResultT*>(CoTaskMemAlloc(sizeof(ScanResultT)));
    *result = r;
    if (!r) return E_OUTOFMEMORY;
    std::memset(r, 0, sizeof *r);
    r->dwContext = context;
    r->dwStatus = sresultAvClean;
    r->bsObjectName = nullptr;
    return S_OK;
}

void Fail(ScanResultT* r) {
    r->dwStatus = sresultAvUnknown;
    r->dwVerdict = 0;
}

// The filter's log is opened around every check's engine calls.
struct SyslogBracket {
    SyslogBracket() { B().openSyslog.get()(); }
    ~SyslogBracket() { B().closeSyslog.get()(); }
};

// Starts the engine when its status asks for it; false when that fails.
bool EngineReady() {
    int status = 0;
    B().queryStatus.get()(&status, nullptr);
    if (status == kSpamEngineNotStarted || status == kSpamEngineNotAnswering)
        return B().engineStart.get()() >= 0;
    return true;
}

struct EnvelopeBlock {
    SpamEnvelope* p = nullptr;
    ~EnvelopeBlock() { std::free(p); }
};

// What the filter reads a stream through: E_INVALIDARG for a null argument, the
// stream's failure when it fails (a message cut short by a failed read would be
// checked as if whole), 1 at its end, 0 after bytes were read.
int StreamRead(void* buffer, ULONG count, ULONG* bytesRead, IStream* stream) {
    if (!buffer || !count || !stream || !bytesRead) return E_INVALIDARG;
    *bytesRead = 0;
    HRESULT hr = stream->Read(buffer, count, bytesRead);
    if (FAILED(hr)) return hr;
    return *bytesRead == 0 ? 1 : 0;
}

// Whether a line of the head ends the envelope: "DATA" or a line of no envelope kind.
bool EndsEnvelope(std::string_view line) {
    auto starts = [&](std::string_view prefix) {
        if (line.size() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = line[i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return !starts("MAIL FROM:") && !starts("HELO:") && !starts("HELONAME:") && !starts("RCPT TO:");
}

// The stream's envelope, read from a copy of the stream's head up to the line that
// ends it (or the whole stream, when none does), which is left rewound for the filter.
// The message behind the envelope is the filter's to read: copying it here too would
// read every message twice.
HRESULT ReadStreamEnvelope(IStream* stream, EnvelopeParser* parser) {
    LARGE_INTEGER zero{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string head;
    std::size_t checked = 0;  // the head's complete lines before this are envelope lines
    constexpr ULONG kPiece = 16 * 1024;
    bool ended = false;
    while (SUCCEEDED(hr) && !ended) {
        const std::size_t at = head.size();
        if (at > std::numeric_limits<DWORD>::max() - kPiece) break;  // as far as a size reads
        head.resize(at + kPiece);
        ULONG got = 0;
        hr = stream->Read(head.data() + at, kPiece, &got);
        head.resize(at + (SUCCEEDED(hr) ? got : 0));
        if (FAILED(hr)) break;
        if (got == 0) break;
        for (std::size_t lf; (lf = head.find('\n', checked)) != std::string::npos; checked = lf + 1)
            if (EndsEnvelope(std::string_view(head).substr(checked, lf - checked))) {
                ended = true;
                break;
            }
    }
    if (SUCCEEDED(hr)) hr = parser->ReadMemory(head.data(), head.size());
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return hr;
}

// The common frame of the three checks: the result record, the options, the
// source's opening, the engine's start, the envelope, the filter call.
template <typename Open, typename ReadEnvelope, typename CallFilter>
int RunCheck(DWORD context, DWORD timeLimit, ScanResultT** result, Open&& open,
             ReadEnvelope&& readEnvelope, CallFilter&& callFilter) {
    if (!B().ready.load(std::memory_order_acquire)) return E_UNEXPECTED;
    HRESULT hr = NewResult(context, result);
    if (FAILED(hr)) return hr;
    ScanResultT* r = *result;
    std::shared_ptr<const std::u16string> setting = CurrentSetting();
    const SpamCheckOptions options = MakeOptions(setting.get(), timeLimit);
    int verdict = kSpamVerdictUnset;
    if (!open()) {
        Fail(r);
        return E_FAIL;
    }
    SyslogBracket log;
    if (!EngineReady()) {
        Fail(r);
        return E_FAIL;
    }
    EnvelopeParser parser;
    EnvelopeBlock block;
    if (SUCCEEDED(readEnvelope(&parser))) block.p = parser.MakeBlock();
    int rc = callFilter(&options, block.p, &verdict);
    if (rc < 0)
        Fail(r);
    else
        r->dwVerdict = DWORD(verdict);
    return rc;
}

}  // namespace

TVG_ENGINE_EXPORT int init() {
    Bridge& b = B();
    HMODULE self = platform::ThisModule();
    WCHAR path[512];
    DWORD n = self ? GetModuleFileNameW(self, path, 512) : 0;
    if (n == 0) return self ? LastError() : HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    if (n >= 511) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::u16string folder(path, n);
    folder.resize(folder.find_last_of(u'\\') + 1);  // npos + 1 == 0: no folder at all

    HMODULE tvgif = LoadLibraryW((folder + u"exchange_tvgif.dll").c_str());
    if (!tvgif) return LastError();
    b.tvgif.store(tvgif);
    HMODULE filter = LoadLibraryW((folder + u"spamfilter.dll").c_str());
    if (!filter) return LastError();
    b.filter.store(filter);

    if (!Bind(tvgif, b.openSyslog) || !Bind(tvgif, b.closeSyslog) || !Bind(tvgif, b.ifInit) ||
        !Bind(tvgif, b.reloadPort) || !Bind(tvgif, b.ifRelease) || !Bind(filter, b.engineInit) ||
        !Bind(filter, b.engineRelease) || !Bind(filter, b.engineReinit) ||
        !Bind(filter, b.isSpamMem) || !Bind(filter, b.isSpamFile) ||
        !Bind(filter, b.isSpamStream) || !Bind(filter, b.queryStatus) ||
        !Bind(filter, b.engineStart) || !Bind(filter, b.engineStop))
        return LastError();

    int rc = b.ifInit.get()();
    if (rc < 0) return rc;
    b.openSyslog.get()();  // stays open while the engine is up
    rc = b.reloadPort.get()();
    if (rc < 0) return rc;
    rc = b.engineInit.get()();
    if (rc >= 0) b.ready.store(true, std::memory_order_release);
    return rc;
}

namespace {

// The anti-spam subset carries the filter setting.
int ApplySpamSubset(IUnknown* subset) {
    if (!subset) return E_POINTER;
    platform::ComPtr<ISpamEngineSubset> s;
    if (FAILED(subset->QueryInterface(IID_ISpamEngineSubset, s.put_void())) || !s)
        return E_NOINTERFACE;
    platform::Bstr text;
    HRESULT hr = s->getFilterSetting(text.put());
    // A setting that could not be read leaves the one in use: falling back to none
    // would send mail to the default address.
    if (FAILED(hr)) return hr;
    std::shared_ptr<const std::u16string> next;
    if (text.get()) next = std::make_shared<const std::u16string>(text.str());
    std::lock_guard lock(B().settingMu);
    B().setting = std::move(next);
    return 0;
}

}  // namespace

TVG_ENGINE_COMMON_EXPORTS(kSpamEngineSubsetId, ApplySpamSubset)

TVG_ENGINE_EXPORT int cancelCurrentTask() {
    return -1;
}

// A check's waits are the filter's exchanges with the daemon, each bounded by the
// check's time limit (an exchange that runs out answers ERROR_TIMEOUT, the engine
// time-out), so the host need not run checks on a thread of their own to give up on.
TVG_ENGINE_EXPORT int checksEndInTime() {
    return 1;
}

TVG_ENGINE_EXPORT_SHUTDOWN(SpamBridgeShutdown);
int SpamBridgeShutdown() {
    Bridge& b = B();
    if (!b.ready.load(std::memory_order_acquire)) return E_UNEXPECTED;
    const int released = b.engineRelease.get()();
    b.closeSyslog.get()();
    const int rc = b.ifRelease.get()();
    if (rc < 0) return rc;  // both libraries stay loaded
    b.ready.store(false, std::memory_order_release);
    if (HMODULE f = b.filter.exchange(nullptr)) FreeLibrary(f);
    if (HMODULE t = b.tvgif.exchange(nullptr)) FreeLibrary(t);
    return released;
}

TVG_ENGINE_EXPORT int reloadBases() {
    Bridge& b = B();
    if (!b.ready.load(std::memory_order_acquire)) return E_UNEXPECTED;
    b.openSyslog.get()();
    const int rc = b.engineReinit.get()();
    b.closeSyslog.get()();
    return rc;
}

TVG_ENGINE_EXPORT int processMem(DWORD size, const void* data, DWORD, DWORD, DWORD context,
                                 DWORD timeLimit, ScanResultT** result) {
    if (!data || !result) return E_INVALIDARG;
    return RunCheck(
        context, timeLimit, result, [] { return true; },
        [&](EnvelopeParser* p) { return p->ReadMemory(data, size); },
        [&](const SpamCheckOptions* o, const SpamEnvelope* e, int* v) {
            return B().isSpamMem.get()(o, e, data, size, v);
        });
}

TVG_ENGINE_EXPORT int processStream(IStream* stream, DWORD context, DWORD timeLimit,
                                    ScanResultT** result) {
    if (!stream || !result) return E_INVALIDARG;
    return RunCheck(
        context, timeLimit, result, [] { return true; },
        [&](EnvelopeParser* p) { return ReadStreamEnvelope(stream, p); },
        [&](const SpamCheckOptions* o, const SpamEnvelope* e, int* v) {
            return B().isSpamStream.get()(o, e, StreamRead, stream, v);
        });
}

TVG_ENGINE_EXPORT int checkFileW(const WCHAR* path, DWORD context, DWORD timeLimit,
                                 ScanResultT** result) {
    if (!path || !result) return E_INVALIDARG;
    // The bridge reads the envelope from its own handle; the filter opens the file anew.
    struct File {
        HANDLE h = INVALID_HANDLE_VALUE;
        ~File() { Close(); }
        void Close() {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
    } file;
    return RunCheck(
        context, timeLimit, result,
        [&] {
            file.h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            return file.h != INVALID_HANDLE_VALUE;
        },
        [&](EnvelopeParser* p) {
            HRESULT hr = p->ReadFile(file.h);
            file.Close();
            return hr;
        },
        [&](const SpamCheckOptions* o, const SpamEnvelope* e, int* v) {
            return B().isSpamFile.get()(o, e, path, v);
        });
}

TVG_ENGINE_EXPORT int checkFileA(const char* path, DWORD context, DWORD timeLimit,
                                 ScanResultT** result) {
    if (!path || !result) return E_INVALIDARG;
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return E_INVALIDARG;
    auto* wide = static_cast<WCHAR*>(std::malloc(sizeof(WCHAR) * std::size_t(n)));
    if (!wide) return -1;
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide, n);
    int rc = checkFileW(wide, context, timeLimit, result);
    std::free(wide);
    return rc;
}
