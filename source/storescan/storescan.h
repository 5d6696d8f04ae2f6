// The store scanning plug-in tvg4evs25: the service context that the store's
// virus-scanning host holds (connection to the service, the scanner manager and the
// object store), the job and object scanner that carry one store object through
// description, scan and action, the object's description, the business rules read
// for each call, and the plug-in's log events.
//
// Thread-safety: the store calls the scan export from several threads at once. The
// context guards its state and references with its lock; every other object here
// belongs to the call that made it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/contentbuffer.h"
#include "common/macrotext.h"
#include "common/notify/notifysender.h"
#include "noticemark.h"
#include "outsidecfg/br4vsapicfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/result.h"
#include "platform/types.h"
#include "platform/vsapi.h"
#include "storescan/storescanevents.h"

struct IWatchdog;
struct IBlobStore;
struct ICfgMgr;
struct IScannerMgr;
struct IScannerMgrControl;
struct IVaultPut;
struct INotifier;
struct ScanResultT;

// --- Constants ---
inline constexpr ULONG kLowestHostVersion = 0x25000;
inline constexpr char kVendorText[] = "Quorvanta Labs";
inline constexpr char16_t kProductKey[] = u"Software\\QuorvantaLab\\TVG4Exchange";
inline constexpr LONGLONG kReconnectGuard = 0xBEBC200;  // 20 s in 100-ns units
inline constexpr char16_t kStoreServiceName[] = u"QTVG4E";
inline constexpr char16_t kEventSource[] = u"ZTR";

// The plug-in's events go through logevent::Report (common/logevent.h); a few status
// codes also go to the event log.
void ReportStatusToEventLog(DWORD code);

class CVsapiObjectInfo;

// --- Business rules ---
// The rules of the store sections (Br4vsapi, BlobStore, ScanMgr) and the bases' date
// (UpdaterStat) as the configuration held them when they were read.
struct StoreScanRules {
    DWORD scanTimeout = 180;
    DWORD timeoutEnabled = 1;
    DWORD typeListEnabled = 1;
    std::vector<DWORD> typeList;
    DWORD maskListEnabled = 1;
    std::vector<std::u16string> maskList;
    std::u16string infectedText, suspiciousText, damagedText;
    DWORD backupBeforeAction = 1;
    DWORD memoryThresholdEnabled = 1;
    DWORD memoryThreshold = 0;
    DWORD tryToCure = 1;
    std::map<DWORD, DWORD> matrix;
    std::u16string basesDateText;
};
using StoreScanRulesPtr = std::shared_ptr<const StoreScanRules>;
// The business rules (Br4vsapi) could not be requested: nothing is scanned with rules
// of the plug-in's own making.
inline constexpr HRESULT STORESCAN_E_NO_RULES = HRESULT(0x80040201u);
// Reads every section the rules come from. The business rules and their three
// replacement texts must be read: without them the answer is the failure. Of the other
// sections, what cannot be read keeps its default.
platform::Result<StoreScanRulesPtr> ReadStoreScanRules(ICfgMgr* cfg);

// The rules shared by the objects of one connection: read once, and read again by the
// first object after the configuration manager reported a change of one of their
// sections. Without the manager's change notification nothing is kept and every
// object reads the rules itself, so a change is never missed.
//
// Thread-safety: every method may be called from any thread; the change sink is
// called on the manager's delivery thread.
class CStoreScanRulesCache {
public:
    CStoreScanRulesCache() = default;
    CStoreScanRulesCache(const CStoreScanRulesCache&) = delete;
    CStoreScanRulesCache& operator=(const CStoreScanRulesCache&) = delete;
    ~CStoreScanRulesCache() { Unwatch(); }

    // Registers for the changes of the rules' sections. Sections the manager cannot
    // register (not in the configuration) are asked for by every Get, and the rules
    // are read again when one appears. When no section can be registered the cache
    // stays off (every Get reads) and the failure is answered.
    HRESULT Watch(ICfgMgr* cfg);
    // Ends the registrations and forgets the rules.
    void Unwatch();
    bool Watching();
    // The rules, or the failure of reading them (never kept: the next Get reads again).
    platform::Result<StoreScanRulesPtr> Get(ICfgMgr* cfg);
    // Number of times the rules were read (for tests).
    unsigned long Reads() const { return m_reads.load(); }

private:
    class ChangeSink;
    std::mutex m_lock;
    platform::ComPtr<ICfgMgr> m_cfg;
    std::vector<DWORD> m_cookies;
    // The rules' sections that could not be registered.
    std::vector<const IID*> m_unwatched;
    platform::ComPtr<IUnknown> m_sink;
    // What the change sinks share with the cache: the changes they were told of, and
    // how many of them still live (the manager releases a sink of another process
    // after it unregistered, and the sink's code must stay loaded until then).
    struct SinkState {
        std::atomic<unsigned long> changes{0};
        std::atomic<int> sinks{0};
    };
    std::shared_ptr<SinkState> m_state = std::make_shared<SinkState>();
    StoreScanRulesPtr m_rules;
    unsigned long m_readAt = 0;
    std::atomic<unsigned long> m_reads{0};
};

class CStoreScanSettings {
public:
    // Reads the rules through the configuration manager now; their failure is answered.
    HRESULT Init(IUnknown* cfgMgr, CVsapiObjectInfo* info);
    // Uses rules read before.
    HRESULT Init(StoreScanRulesPtr rules, CVsapiObjectInfo* info);
    void Release();

    DWORD TimeLimitMs();
    bool MemoryThresholdEnabled();
    DWORD MemoryThresholdBytes();
    bool NoScanTypeListEnabled();
    const std::vector<DWORD>& NoScanTypeList();
    bool NoScanMaskListEnabled();
    const std::vector<std::u16string>& NoScanMaskList();
    bool BackupBeforeAction();
    bool TryToCure();
    ActionType GetAction(ActionObjectType kind);
    // The names and the text of a notice; E_INVALIDARG for a kind other than infected,
    // suspicious and damaged. The rename name also tells whether the object is one of
    // the plug-in's own notices (noticeFlag).
    platform::Result<std::u16string> GetRenameName(ActionObjectType kind);
    platform::Result<std::u16string> GetDeleteName(ActionObjectType kind);
    platform::Result<std::string> GetReplacementText(ActionObjectType kind);

private:
    const StoreScanRules& Rules() const;

    StoreScanRulesPtr m_rules;
    CVsapiObjectInfo* m_info = nullptr;
};

// --- The service context ---
struct VsapiScanRequest {
    vsapi::HostObject* hostObject = nullptr;
    vsapi::HostAllocator* allocator = nullptr;
    LONG* result = nullptr;
    ULONG hostValue1 = 0;
    ULONG hostValue2 = 0;
};

class CLogPostScope;

// References the object scanner takes from the context (each with its own count).
// The service's objects a connection holds, each by a reference of its own. Release
// (and the end of the holder) lets them go in the order the service expects: the
// object store first, the notifier last.
struct ServiceRefs {
    platform::ComPtr<IWatchdog> watchdog;
    platform::ComPtr<IBlobStore> store;
    platform::ComPtr<ICfgMgr> config;
    platform::ComPtr<IScannerMgr> scanner;
    platform::ComPtr<IVaultPut> backup;
    platform::ComPtr<INotifier> notifier;

    // Out of line: the interfaces are complete only where the references are made.
    ServiceRefs();
    ServiceRefs(const ServiceRefs&);
    ServiceRefs(ServiceRefs&&) noexcept;
    ServiceRefs& operator=(const ServiceRefs&);
    ServiceRefs& operator=(ServiceRefs&&) noexcept;
    ~ServiceRefs();
    void Release();
};

class CVsapiContext {
public:
    explicit CVsapiContext(vsapi::HostAllocator* allocator);
    ~CVsapiContext();

    HRESULT EnsureConnected();
    HRESULT Disconnect();
    ULONG GetProductVersion();
    vsapi::HostAllocator* allocator() const { return m_allocator; }
    // Copies of the references, taken under the lock.
    HRESULT CopyRefs(ServiceRefs* refs);
    // The business rules, through the connection's cache.
    platform::Result<StoreScanRulesPtr> Rules(ICfgMgr* cfg) { return m_rules.Get(cfg); }

private:
    friend HRESULT ReadProductVersion(CVsapiContext* context);
    HRESULT Connect();
    void DisconnectLocked();

    vsapi::HostAllocator* m_allocator;
    std::mutex m_lock;
    ServiceRefs m_refs;
    platform::ComPtr<IScannerMgrControl> m_scannerControl;
    CLogPostScope* m_logScope = nullptr;
    CStoreScanRulesCache m_rules;
    ULONG m_productVersion = 0;
    enum class State { kDisconnected = 1, kConnected = 2 };
    State m_state = State::kDisconnected;
    LONGLONG m_lastAttempt = 0;
};

HRESULT ReadProductVersion(CVsapiContext* context);
bool IsServiceDisabled();

// --- Object description ---
inline constexpr DWORD kUnknownFileType = 0xFFFFFF;

// What a store object is; an attachment has a file name.
enum class ObjectKind : DWORD {
    kNotDescribed = 0,
    kMessageBody = 1,
    kAttachment = 2,
};
DWORD DetectFileType(const BYTE* bytes, DWORD count);

class CVsapiObjectInfo {
public:
    CVsapiObjectInfo();
    HRESULT Describe(const VsapiScanRequest& request);
    bool IsPartialMessage() const;

    DWORD fileType = kUnknownFileType;
    ObjectKind kind = ObjectKind::kNotDescribed;
    std::u16string objectTypeText;
    DWORD contentSize = 0;
    std::u16string name, recipients, serverName, databaseName, mailboxName, itemText,
        messageUrlName, sender, subject, copyRecipients, blindCopyRecipients, virusName;
    FILETIME submitTime{}, receiveTime{}, processedTime{};
    DWORD codePage = 0;
    std::u16string contentType, sentRepresentingName, actionText, basesDateText, vendorText,
        versionText;
    bool noticeFlag = false;
    // The store's mark on the object.
    std::u16string scanMark;
    // The digest of the object's content as the store reads it; only a notice's mark
    // needs it, so it is read on first use (the object does not change until the
    // action).
    const ContentDigest& Digest();

private:
    vsapi::HostObject* m_source = nullptr;
    std::optional<ContentDigest> m_digest;
};

// The macro values of one store object.
void FillMacros(CMacroText& macros, const CVsapiObjectInfo& info);

// --- Job and object scanner ---
// The status's name for the log; the names of unknown values are one text.
const char16_t* ScanStatusToString(DWORD status);
DWORD ScanStatusToBackupStatus(DWORD status);

class CVsapiObjectScanner {
public:
    ~CVsapiObjectScanner() { Term(); }
    HRESULT Init(CVsapiContext* context);
    // Takes over the references (the context's copies); without rules they are read
    // through the references' configuration manager.
    HRESULT Init(ServiceRefs refs, StoreScanRulesPtr rules = nullptr);
    HRESULT Process(const VsapiScanRequest& request);
    void Term();

    // The steps, public for the tests.
    bool ShouldScan();
    HRESULT ReadContent(const VsapiScanRequest& request);
    HRESULT Scan();
    void LogResult();
    HRESULT ApplyAction(const VsapiScanRequest& request);

    CVsapiObjectInfo& info() { return m_info; }
    DWORD status() const { return m_status; }

private:
    // The scanner's scan, asked again while it refuses it for a full queue.
    HRESULT ScanAdmitted(DWORD flags, ScanResultT* result);
    HRESULT PassObject(const VsapiScanRequest& request);
    HRESULT WriteCleaned(const VsapiScanRequest& request);
    HRESULT ActOnAttachment(const VsapiScanRequest& request, ActionObjectType kind);
    HRESULT ActOnBody(const VsapiScanRequest& request, ActionObjectType kind);
    HRESULT RenameAttachment(const VsapiScanRequest& request, const std::u16string& name);
    HRESULT ReplaceAttachment(const VsapiScanRequest& request, const std::string& text,
                              const std::u16string& name);
    HRESULT ReplaceBody(const VsapiScanRequest& request, const std::string& text);
    void SetActionText(ActionType action);
    void ReportDetection();
    bool NeedsBackup();
    HRESULT BackupObject(const VsapiScanRequest& request);
    void NotifyResult();

    // Init, Scan and ApplyAction go in this order, once each.
    enum class State { kIdle, kReady, kScanned };
    State m_state = State::kIdle;
    CContentBuffer m_content;
    bool m_contentWritten = false;
    CVsapiObjectInfo m_info;
    DWORD m_status = 0;
    std::u16string m_detectedName;
    ServiceRefs m_refs;
    CStoreScanSettings m_settings;
    notify::CNotifySender m_notify{notify::SplitAddressListStore};
};

class CVsapiScanJob {
public:
    HRESULT Attach(CVsapiContext* context);
    HRESULT Run(const VsapiScanRequest& request);

private:
    CVsapiContext* m_context = nullptr;
};

// Host-object helpers.
HRESULT WriteAll(const VsapiScanRequest& request, ULONG offset, const BYTE* bytes, ULONG count);
HRESULT ResetContent(const VsapiScanRequest& request);
void SetHostResult(const VsapiScanRequest& request, LONG result);
