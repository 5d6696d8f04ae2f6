// The SMTP filter sink tvg4esmtp: the protocol event sink SmtpEvtFilter that the SMTP
// service calls at the end of each message's DATA phase, its connection to the
// service's components (CSmtpSinkContext), and the per-message filter that describes
// the message, has the scanner manager classify it as a spam category, and passes,
// marks, moves to junk, rejects or drops it under the anti-spam rules, with backup,
// statistics, log events and notifications.
//
// Failures: a message whose content cannot be stored, or a service out of reach,
// fails the command with the HRESULT (the SMTP service then answers with a temporary
// failure); a scan that gives no verdict lets the message pass and is counted as an
// error. Backup, marking and notification failures never stop the action.
//
// Thread-safety: the SMTP service calls the sink from several threads at once. The
// sink object guards its context with its lock and hands each command a snapshot of
// the service references; a filter, its description and its stream belong to the one
// command that made them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backupvault.h"
#include "common/contentbuffer.h"
#include "common/notify/notifysender.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/comobj.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/smtpevents.h"
#include "platform/stream.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "scanner/iscannermgr.h"
#include "sections/asrulescfg.h"
#include "service/svcifaces.h"
#include "smtpsink/smtpsinkevents.h"
#include "streamstore/iblobstore.h"

class CLogPostScope;

inline constexpr CLSID CLSID_SmtpEvtFilter =
    platform::MakeGuid("801f580e-e0de-4e31-a5d2-490da5d82197");
inline constexpr char16_t kSmtpEvtFilterProgId[] = u"Tvg4esmtp.SmtpEvtFilter";

// The sink's events go through logevent::Report (common/logevent.h), bound at run time.

class CSpamSettingsCache;

// --- The service references ---
// One reference each; copies add their own.
struct SmtpServiceSnapshot {
    platform::ComPtr<IBlobStore> store;
    platform::ComPtr<IWatchdog> watchdog;
    platform::ComPtr<ICfgMgr> config;
    platform::ComPtr<IScannerMgr> scanner;
    platform::ComPtr<IScannerMgrControl> scannerControl;
    platform::ComPtr<IVaultPut> backup;
    platform::ComPtr<INotifier> notifier;
    // The anti-spam settings last read through `config`, shared by the connection's
    // messages (null: every message reads them).
    std::shared_ptr<CSpamSettingsCache> settingsCache;
    bool connected = false;
};

class CSmtpSinkContext {
public:
    CSmtpSinkContext();
    ~CSmtpSinkContext();
    CSmtpSinkContext(const CSmtpSinkContext&) = delete;
    CSmtpSinkContext& operator=(const CSmtpSinkContext&) = delete;

    // E_UNEXPECTED when connected already; otherwise the first failing step's result.
    HRESULT Connect();
    HRESULT Disconnect();
    HRESULT EnsureConnected();
    // The references with their own counts (connected false when there are none).
    SmtpServiceSnapshot Snapshot();
    // The watchdog, with a reference; null while disconnected.
    platform::ComPtr<IWatchdog> Watchdog();

private:
    platform::CriticalSection m_lock;
    SmtpServiceSnapshot m_services;
    CLogPostScope* m_logScope = nullptr;
};

// --- The command's parameters ---
struct SmtpCommandParams {
    platform::ComPtr<IMailMsgProperties> message;
    platform::ComPtr<ISmtpInCommandContext> context;
    platform::ComPtr<IMailMsgPropertyBag> session;  // null when the session has none
};

// --- Message description ---
class CSubjectDecoder {
public:
    // A raw subject (8-bit, as the message carries it) as text: one RFC 2047 encoded
    // word in a known charset is decoded, anything else is taken in the ANSI page.
    std::u16string Decode(std::string_view raw);
};

class CMessageInfo {
public:
    HRESULT Load(const SmtpCommandParams* params);
    void SetActionText(LONG action);

    std::u16string bcc, cc, subject, to, from, actionText, vendor, version, objectName, objectType,
        serverName;
    DWORD contentSize = 0;
    FILETIME messageTime{};  // UTC
};

// --- What the anti-spam engine reads before the message ---
// The envelope of the SMTP session: "HELO: ", "HELONAME: ", "MAIL FROM: ", one
// "RCPT TO: " per recipient and "DATA", each line ended by LF. Values are cleaned of
// line ends and other control characters and cut to kMaxEnvelopeValue bytes.
inline constexpr std::size_t kMaxEnvelopeValue = 2047;
struct SmtpEnvelope {
    std::string clientAddress;
    std::string heloName;
    std::string sender;
    std::vector<std::string> recipients;
};
std::string CleanEnvelopeValue(std::string_view value);
std::string EnvelopeLines(const SmtpEnvelope& envelope);
// The envelope as the SMTP service's properties of the message (or, where the message
// lacks the client's facts, of the session) tell it.
SmtpEnvelope ReadEnvelope(IMailMsgProperties* message, IMailMsgPropertyBag* session);
// Appends content with every run of CR characters that ends in LF turned into one LF
// (other CR characters stay).
void AppendNormalizedContent(std::string* out, const BYTE* content, std::size_t size);

// --- Answers ---
inline constexpr char kRejectResponse[] =
    "550 5.7.1 Requested action not taken: message refused\r\n";
// The 250 answer of a dropped message: the message identifier with control
// characters removed and its length bounded so the line stays within SMTP's limit;
// a generated identifier when the message has none (or nothing of it is left).
std::string DropResponse(std::string_view messageId);

// --- Settings ---
// The category indices of the rules.
inline constexpr int kRuleSpam = asafSpam;
inline constexpr int kRuleSuspicious = asafSuspicious;
inline constexpr int kRuleFormal = asafFormal;
inline constexpr int kRuleObscene = asafObscene;

// The values of the anti-spam sections as last read, with the configuration's commit
// stamps of the two sections they were read at. A message whose sections carry the
// same stamps takes them from here instead of asking the service for each value.
// Thread-safety: any thread; the values are copied under the lock.
class CSpamSettingsCache {
public:
    struct Rule {
        ASActionTypeT asat{};
        DWORD save = 0;
        DWORD insertMark = 0;
        bool hasMark = false;  // a null mark stays null
        std::u16string mark;
        ASMarkPlaceT place{};
        DWORD insertStatus = 0;
    };
    struct Values {
        FILETIME scannerStamp{}, rulesStamp{};
        DWORD enabled = 0, scanTimeout = 0, junkBoundary = 0;
        Rule rules[4];
    };
    // The values read at these stamps, if they are the ones kept.
    bool Find(const FILETIME& scannerStamp, const FILETIME& rulesStamp, Values* out);
    void Keep(const Values& values);

private:
    std::mutex m_lock;
    bool m_valid = false;
    Values m_values;
};

class CSpamFilterSettings {
public:
    CSpamFilterSettings();
    virtual ~CSpamFilterSettings();
    CSpamFilterSettings(const CSpamFilterSettings&) = delete;
    CSpamFilterSettings& operator=(const CSpamFilterSettings&) = delete;

    // `cache` may be null: the values are then read from the sections every time.
    HRESULT Init(ICfgMgr* config, std::shared_ptr<CSpamSettingsCache> cache = nullptr);
    virtual void Load();
    void Reset();

    ASActionT rules[4];
    DWORD enabled = 0;
    DWORD scanTimeout = 0;
    DWORD junkBoundary = 8;
    // S_OK once every value was read; else the failure that stopped the reading (then
    // the sink cannot know what the administrator asked for).
    HRESULT loadResult = E_UNEXPECTED;

private:
    void ClearRules();
    platform::ComPtr<ICfgMgr> m_config;
    std::shared_ptr<CSpamSettingsCache> m_cache;
};

// --- The message's content as a stream, for the mail library's message object ---
// Reads and writes the SMTP service's content of one message; the stream holds a
// reference to the message and is reference counted like any object.
class CMailMsgStream final : public platform::ComObject<CMailMsgStream, IStream> {
public:
    explicit CMailMsgStream(IMailMsgProperties* message);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER size) override;
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override;
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT Stat(STATSTG* stat, DWORD flags) override;
    HRESULT Clone(IStream**) override { return E_NOTIMPL; }

private:
    platform::ComPtr<IMailMsgProperties> m_message;
    DWORD m_position = 0;
    STATSTG m_stat{};
    DWORD m_highest = 0;
    DWORD m_lowest = 0xFFFFFFFF;
};

// The longest message property text the sink reads, with its terminator.
inline constexpr DWORD kTextBuffer = 4096;
// A message property as text (8-bit, as the message holds it); empty when it is
// missing or does not fit the buffer.
std::string ReadProperty(IMailMsgPropertyBag* bag, DWORD id);

// --- The per-message filter ---
// The engine's spam categories (dwVerdict), signed as the statistics carry them.
inline constexpr LONG kCategoryNormal = LONG(kSpamNone);
inline constexpr LONG kCategoryFormal = LONG(kSpamFormal);
inline constexpr LONG kCategoryObscene = LONG(kSpamObscene);
inline constexpr LONG kCategorySuspicious = LONG(kSpamSuspicious);
inline constexpr LONG kCategorySpam = LONG(kSpamSpam);
// No verdict: the scan failed. Counted as such in the statistics, never as clean.
inline constexpr LONG kCategoryError = -1;

inline constexpr LONG kActionPass = 0;
inline constexpr LONG kActionReject = 1;
inline constexpr LONG kActionDelete = 2;
inline constexpr LONG kActionToJunk = 3;
inline constexpr LONG kActionNone = 4;

// The rule of a category (-1: none), its name in log texts, backup status bit and
// notification type.
int RuleOfCategory(LONG category);
const char16_t* CategoryName(LONG category);
DWORD BackupStatusOfCategory(LONG category);
NotifyTypeT NotificationOfCategory(LONG category);
// The subject with the rule's mark (the subject itself when the rule has none).
std::u16string MarkedSubject(const std::u16string& subject, const ASActionT& rule);

class CSpamMessageFilter {
public:
    CSpamMessageFilter();
    ~CSpamMessageFilter();
    CSpamMessageFilter(const CSpamMessageFilter&) = delete;
    CSpamMessageFilter& operator=(const CSpamMessageFilter&) = delete;

    HRESULT Init(const SmtpServiceSnapshot* services);
    HRESULT ProcessMessage(const SmtpCommandParams* params);
    void Cleanup();

    // The steps, public for the tests.
    bool ShouldFilter(const SmtpCommandParams* params);
    HRESULT StoreContent(const SmtpCommandParams* params);
    HRESULT Classify(const SmtpCommandParams* params);
    // The scanner's check, asked again while the scanner refuses it for a full queue.
    HRESULT ScanAdmitted(ScanResultT* result);
    HRESULT Execute(const SmtpCommandParams* params);
    HRESULT MarkMessage(const SmtpCommandParams* params);
    HRESULT BackupMessage(const SmtpCommandParams* params);
    void SetSpamLevel(IMailMsgProperties* message, DWORD level);

    DWORD state() const { return m_state; }
    LONG action() const { return m_action; }
    LONG category() const { return m_category; }
    bool backedUp() const { return m_backedUp; }
    CMessageInfo& description() { return m_description; }
    CSpamFilterSettings& settings() { return m_settings; }

private:
    // The rule of the category, or null for a category without one.
    const ASActionT* Rule() const;
    void ReportStatistics();
    void Notify();

    DWORD m_state = 0;
    LONG m_action = kActionNone;
    LONG m_category = kCategoryNormal;
    bool m_backedUp = false;
    CMessageInfo m_description;
    const SmtpServiceSnapshot* m_services = nullptr;
    CSpamFilterSettings m_settings;
    CContentBuffer m_content;
    notify::CNotifySender m_notifications{notify::SplitAddressListSmtp};
};

// --- The sink object ---
class SmtpEvtFilter final
    : public platform::ComObject<SmtpEvtFilter, IEventIsCacheable, ISmtpInCommandSink> {
public:
    SmtpEvtFilter();
    ~SmtpEvtFilter() override;
    HRESULT FinalConstruct();

    HRESULT IsCacheable() override { return S_OK; }
    HRESULT OnSmtpInCommand(IUnknown* server, IUnknown* session, IMailMsgProperties* message,
                            ISmtpInCommandContext* context) override;

    CSmtpSinkContext& context() { return m_context; }

private:
    class Functor;
    // The service's objects, connected afresh when they are stale.
    HRESULT ConnectedServices(SmtpServiceSnapshot* out);
    HANDLE m_stopEvent = nullptr;
    Functor* m_functor = nullptr;
    std::mutex m_lock;
    CSmtpSinkContext m_context;
};

// The binding of the sink on every SMTP virtual server of the machine.
extern "C" [[gnu::visibility("default")]] HRESULT DllRegInterceptor();
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregInterceptor();
