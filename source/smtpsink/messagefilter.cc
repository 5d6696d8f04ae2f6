// One message's road from the end of its DATA phase to a verdict: description,
// filter test, the copy the scanner sees, classification, the action of the rule,
// backup, answer, subject mark, statistics and notifications.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "backup/backupvault.h"
#include "common/logevent.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/cdo.h"
#include "platform/com.h"
#include "platform/wintime.h"
#include "scanner/iscannermgr.h"
#include "smtpsink.h"
#include "streamstore/iblobstore.h"

namespace {

// Every CLSCTX the sink allows for the classes it creates in its own process.
constexpr DWORD kAnyContext = 0x17;
constexpr DWORD kSmtpScanFlags = kScanAntiSpam;
constexpr DWORD kMessageIdBuffer = 1024;
// A scanner that refuses a check for a full queue is asked again after a pause that
// grows to this, so a burst of sessions waits at the end of its data for a place.
constexpr auto kLongestAdmissionPause = std::chrono::milliseconds(20);
// A check without a time limit waits at most this long for a place.
constexpr auto kUnlimitedAdmissionWait = std::chrono::seconds(60);

std::u16string OrUnknown(const std::u16string& s) {
    return s.empty() ? u"Unknown" : s;
}

// The message content mapped for reading, unmapped when the scope ends.
class MappedContent {
public:
    explicit MappedContent(IMailMsgProperties* message) : m_message(message) {
        m_result = message->MapContent(FALSE, &m_data, &m_size);
        if (FAILED(m_result)) m_data = nullptr;
    }
    ~MappedContent() {
        if (m_data) m_message->UnmapContent(m_data);
    }
    MappedContent(const MappedContent&) = delete;
    MappedContent& operator=(const MappedContent&) = delete;
    HRESULT result() const { return m_result; }
    const BYTE* data() const { return m_data; }
    DWORD size() const { return m_size; }

private:
    IMailMsgProperties* m_message;
    BYTE* m_data = nullptr;
    DWORD m_size = 0;
    HRESULT m_result;
};

HRESULT WriteAll(CContentBuffer* buffer, const std::string& bytes) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) return STG_E_MEDIUMFULL;
    HRESULT hr = buffer->Write(bytes.data(), DWORD(bytes.size()));
    if (FAILED(hr)) return hr;
    return buffer->CloseStream();
}

// The spam-level property of a message: the first id of its range.
bool SpamLevelId(IMailMsgProperties* message, DWORD* id) {
    platform::ComPtr<IMailMsgPropertyManagement> management;
    if (FAILED(message->QueryInterface(IID_IMailMsgPropertyManagement, management.put_void())) ||
        !management)
        return false;
    return SUCCEEDED(management->AllocPropIDRange(kSpamLevelRangeGuid, kSpamLevelRangeCount, id));
}

}  // namespace

int RuleOfCategory(LONG category) {
    switch (category) {
        case kCategorySpam:
            return kRuleSpam;
        case kCategorySuspicious:
            return kRuleSuspicious;
        case kCategoryFormal:
            return kRuleFormal;
        case kCategoryObscene:
            return kRuleObscene;
        default:
            return -1;
    }
}

const char16_t* CategoryName(LONG category) {
    switch (category) {
        case kCategoryNormal:
            return u"normal";
        case kCategoryFormal:
            return u"formal";
        case kCategoryObscene:
            return u"obscene";
        case kCategorySuspicious:
            return u"suspicious to spam";
        case kCategorySpam:
            return u"spam";
        default:
            return u"error";
    }
}

DWORD BackupStatusOfCategory(LONG category) {
    switch (category) {
        case kCategoryFormal:
            return kVaultStatusFormal;
        case kCategoryObscene:
            return kVaultStatusObscene;
        case kCategorySuspicious:
            return kVaultStatusProbableSpam;
        case kCategorySpam:
            return kVaultStatusSpam;
        default:
            return kVaultStatusSpamOther;
    }
}

NotifyTypeT NotificationOfCategory(LONG category) {
    switch (category) {
        case kCategoryFormal:
            return nttFormalFound;
        case kCategoryObscene:
            return nttUnsensoredFound;
        case kCategorySuspicious:
            return nttPossibleSpamFound;
        case kCategorySpam:
            return nttSpamFound;
        default:
            return nttNone;
    }
}

std::u16string MarkedSubject(const std::u16string& subject, const ASActionT& rule) {
    if (!rule.asmrk.dwInsertMark) return subject;
    std::u16string mark(rule.asmrk.bsMarkString ? rule.asmrk.bsMarkString : u"",
                        SysStringLen(rule.asmrk.bsMarkString));
    return rule.asmrk.asmp == asmpAtTheEnd ? subject + mark : mark + subject;
}

CSpamMessageFilter::CSpamMessageFilter() = default;

CSpamMessageFilter::~CSpamMessageFilter() {
    Cleanup();
}

HRESULT CSpamMessageFilter::Init(const SmtpServiceSnapshot* services) {
    if (!services || !services->connected) return E_INVALIDARG;
    if (m_state != 0) return E_UNEXPECTED;
    if (!services->store || !services->config || !services->notifier) return E_INVALIDARG;
    HRESULT hr = m_content.AttachStore(services->store.get());
    if (FAILED(hr)) return hr;
    m_settings.Init(services->config.get(), services->settingsCache);
    m_settings.Load();
    m_notifications.Init(services->config.get(), services->notifier.get());
    m_services = services;
    m_state = 1;
    return S_OK;
}

void CSpamMessageFilter::Cleanup() {
    m_content.Reset();
    m_settings.Reset();
    m_notifications.Reset();
    m_state = 0;
    m_category = -1;
    m_action = kActionNone;
    m_backedUp = false;
}

HRESULT CSpamMessageFilter::ProcessMessage(const SmtpCommandParams* params) {
    if (!params || !params->message) return E_INVALIDARG;
    if (m_state != 1) return E_UNEXPECTED;
    m_description.Load(params);
    if (!ShouldFilter(params)) return S_OK;
    // Settings that could not be read say nothing about whether the administrator
    // wants the mail filtered: the message waits for a sink that can tell (the SMTP
    // service answers a failure with a temporary error), it is not passed unchecked.
    if (FAILED(m_settings.loadResult)) return m_settings.loadResult;
    HRESULT hr = StoreContent(params);
    if (FAILED(hr)) return hr;
    hr = Classify(params);
    if (FAILED(hr)) return hr;
    m_description.SetActionText(m_action);
    logevent::Report(smtpevs::kClassified,
                     {CategoryName(m_category), m_description.from, m_description.to,
                      m_description.subject, m_description.actionText});
    HRESULT result = Execute(params);
    if (FAILED(result)) return result;
    if ((m_action == kActionPass || m_action == kActionToJunk) && m_category != kCategoryNormal &&
        m_category != kCategoryError)
        MarkMessage(params);
    ReportStatistics();
    Notify();
    return result;
}

bool CSpamMessageFilter::ShouldFilter(const SmtpCommandParams* params) {
    const bool on = (m_settings.enabled & 0xFF) != 0 || FAILED(m_settings.loadResult);
    if (params->session) {
        BOOL trusted = FALSE;
        if (SUCCEEDED(params->session->GetBool(ISESSION_PID_IS_TRUSTED, &trusted)) && trusted) {
            logevent::Report(smtpevs::kSkippedTrusted);
            logevent::Report(smtpevs::kSkippedTrustedMessage,
                             {m_description.subject, m_description.from, m_description.to});
            return false;
        }
    }
    DWORD id = 0;
    if (!SpamLevelId(params->message.get(), &id)) return on;
    DWORD level = 0;
    if (SUCCEEDED(params->message->GetDWORD(id, &level)) && level == kSpamLevelNotFiltered) {
        logevent::Report(smtpevs::kNotToBeFiltered,
                         {m_description.subject, m_description.from, m_description.to});
        return false;
    }
    return on;
}

HRESULT CSpamMessageFilter::StoreContent(const SmtpCommandParams* params) {
    std::string copy = EnvelopeLines(ReadEnvelope(params->message.get(), params->session.get()));
    {
        MappedContent content(params->message.get());
        if (FAILED(content.result())) return content.result();
        copy.reserve(copy.size() + content.size());
        AppendNormalizedContent(&copy, content.data(), content.size());
    }
    HRESULT hr = WriteAll(&m_content, copy);
    if (FAILED(hr)) return hr;
    m_state = 2;
    return S_OK;
}

const ASActionT* CSpamMessageFilter::Rule() const {
    int rule = RuleOfCategory(m_category);
    return rule < 0 ? nullptr : &m_settings.rules[rule];
}

HRESULT CSpamMessageFilter::Classify(const SmtpCommandParams* params) {
    if (!m_services || !m_services->scanner || !m_services->store) return E_UNEXPECTED;
    ScanResultT result{};
    HRESULT hr = ScanAdmitted(&result);
    platform::Bstr::Attach(result.bsObjectName).reset();
    // No verdict is no verdict: a scan that failed, was refused (a busy scanner, an
    // engine that cannot reach its daemon) or ended without a verdict fails the command,
    // and the SMTP service answers it with a temporary error, so the client sends the
    // message again. Passing it would deliver spam as if it had been checked.
    if (SUCCEEDED(hr) &&
        (result.dwStatus == sresultAvScanError || result.dwStatus == sresultAvNonScanned ||
         result.dwStatus == sresultAvTimeout))
        hr = result.dwStatus == sresultAvTimeout ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : E_FAIL;
    if (FAILED(hr)) {
        m_category = kCategoryError;
        // The failure's code tells a refused check from a failed or late one.
        logevent::Report(smtpevs::kClassified,
                         {CategoryName(m_category), m_description.from, m_description.to,
                          m_description.subject, u"", LONG(hr)});
        return hr;
    }
    m_category = LONG(result.dwVerdict);
    // The level from which this filter counts a message as junk, for the service's
    // junk folder: the same boundary as the to-junk action's, one setting for both.
    DWORD id = 0;
    if (SpamLevelId(params->message.get(), &id))
        params->message->PutDWORD(id + kJunkLevelOffset, m_settings.junkBoundary + 1);

    const ASActionT* rule = Rule();
    switch (rule ? LONG(rule->asat) : kActionPass) {
        case asatPass:
            m_action = kActionPass;
            SetSpamLevel(params->message.get(), 0);
            break;
        case asatReject:
            m_action = kActionReject;
            break;
        case asatDelete:
            m_action = kActionDelete;
            break;
        case asatToJunk:
            m_action = kActionToJunk;
            SetSpamLevel(params->message.get(), m_settings.junkBoundary + 1);
            break;
        default:
            m_action = kActionNone;
            break;
    }
    m_state = 3;
    return S_OK;
}

HRESULT CSpamMessageFilter::ScanAdmitted(ScanResultT* result) {
    // The scanner admits its engines' checks and a short queue and refuses the rest at
    // once; the SMTP service runs more sessions' sinks at a time than that. A refusal
    // is asked again within the check's own time limit, so the session waits like one
    // whose check is queued instead of being answered with a temporary failure.
    using Clock = std::chrono::steady_clock;
    const auto wait = m_settings.scanTimeout ? std::chrono::milliseconds(m_settings.scanTimeout)
                                             : std::chrono::milliseconds(kUnlimitedAdmissionWait);
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        HRESULT hr = m_services->scanner->Scan(m_content.GetId(), kSmtpScanFlags,
                                               m_settings.scanTimeout, result);
        if (hr != E_OUTOFMEMORY) return hr;
        const auto now = Clock::now();
        if (now >= deadline) return hr;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestAdmissionPause);
    }
}

void CSpamMessageFilter::SetSpamLevel(IMailMsgProperties* message, DWORD level) {
    DWORD id = 0;
    if (!message || !SpamLevelId(message, &id)) return;
    DWORD current = 0;
    bool read = SUCCEEDED(message->GetDWORD(id, &current));
    if (!read) current = 0;
    logevent::Report(smtpevs::kSpamLevelRead, {LONG(current)});
    if (!read || current < level) {
        logevent::Report(smtpevs::kSpamLevelRaised, {LONG(level)});
        message->PutDWORD(id, level);
    }
}

HRESULT CSpamMessageFilter::Execute(const SmtpCommandParams* params) {
    const bool keepCopy = m_settings.rules[kRuleFormal].dwSave != 0;
    if (keepCopy && (m_action == kActionReject || m_action == kActionDelete))
        m_backedUp = SUCCEEDED(BackupMessage(params));

    ISmtpInCommandContext* context = params->context.get();
    if (m_action == kActionReject) {
        if (!context) return E_INVALIDARG;
        HRESULT hr = context->SetSmtpStatusCode(550);
        if (SUCCEEDED(hr)) hr = context->SetCommandStatus(EXPE_COMPLETE_FAILURE);
        if (SUCCEEDED(hr))
            hr = context->SetResponse(kRejectResponse, DWORD(sizeof kRejectResponse));
        return FAILED(hr) ? hr : EXPE_S_CONSUMED;
    }
    if (m_action == kActionDelete) {
        if (!context) return E_INVALIDARG;
        context->SetSmtpStatusCode(550);
        context->SetCommandStatus(EXPE_DROP_SESSION);
        std::string id(kMessageIdBuffer, '\0');
        if (FAILED(
                params->message->GetStringA(IMMPID_MP_RFC822_MSG_ID, kMessageIdBuffer, id.data())))
            id.clear();
        // The sender is told its mail was taken, with or without an identifier: a
        // failure answer would only make it send the dropped message again.
        std::string response = DropResponse(id.c_str());
        context->SetResponse(response.c_str(), DWORD(response.size() + 1));
        return EXPE_S_CONSUMED;
    }
    return S_OK;
}

HRESULT CSpamMessageFilter::BackupMessage(const SmtpCommandParams* params) {
    if (!params || !params->message) return E_INVALIDARG;
    if (!m_services || !m_services->backup) return E_UNEXPECTED;
    // The backup keeps the message as it came, without the engine's envelope lines.
    CContentBuffer copy;
    if (FAILED(copy.AttachStore(m_services->store.get()))) return E_FAIL;
    std::string bytes;
    {
        MappedContent content(params->message.get());
        if (FAILED(content.result())) return E_FAIL;
        bytes.reserve(content.size());
        AppendNormalizedContent(&bytes, content.data(), content.size());
    }
    if (FAILED(WriteAll(&copy, bytes))) {
        copy.Reset();
        return E_FAIL;
    }
    BackupItem item{};
    item.source_file_name = nullptr;
    item.status = BackupStatusOfCategory(m_category);
    GetSystemTimeAsFileTime(&item.put_ts);
    item.reason = kVaultReasonSpam;
    item.item_type = kVaultItemMessage;
    using platform::Bstr;
    const Bstr from = Bstr::Copy(m_description.from), to = Bstr::Copy(m_description.to),
               cc = Bstr::Copy(m_description.cc), bcc = Bstr::Copy(m_description.bcc),
               subject = Bstr::Copy(m_description.subject);
    item.msg_from = from.get();
    item.msg_to = to.get();
    item.msg_cc = cc.get();
    item.msg_bcc = bcc.get();
    item.msg_subject = subject.get();
    item.msg_ts = m_description.messageTime;
    HRESULT hr = m_services->backup->Put(copy.GetId(), &item);
    if (FAILED(hr)) {
        copy.Reset();
        return E_FAIL;
    }
    // The copy now belongs to the backup front end.
    copy.Clear();
    return S_OK;
}

HRESULT CSpamMessageFilter::MarkMessage(const SmtpCommandParams* params) {
    const ASActionT* rule = Rule();
    if (!params || !params->message || !rule) return S_OK;
    platform::ComPtr<ICdoMessage> message;
    if (FAILED(CoCreateInstance(CLSID_CdoMessage, nullptr, kAnyContext, IID_ICdoMessage,
                                message.put_void())))
        return S_OK;
    CMailMsgStream* raw = nullptr;
    if (FAILED(CMailMsgStream::CreateObject(&raw, params->message.get()))) return S_OK;
    platform::ComPtr<IStream> stream(raw, false);
    platform::ComPtr<ICdoDataSource> source;
    if (FAILED(message->get_DataSource(source.put())) || !source) return S_OK;
    const platform::Bstr kind = platform::Bstr::Copy(u"IStream");
    HRESULT hr = kind.get() ? source->OpenObject(stream.get(), kind.get()) : E_OUTOFMEMORY;
    if (FAILED(hr)) return S_OK;
    platform::Bstr current;
    if (FAILED(message->get_Subject(current.put()))) return S_OK;
    const std::u16string subject = current.str();
    std::u16string marked = MarkedSubject(subject, *rule);
    // An unchanged subject leaves the message exactly as it came.
    if (marked == subject) return S_OK;
    const platform::Bstr text = platform::Bstr::Copy(marked);
    hr = text.get() ? message->put_Subject(text.get()) : E_OUTOFMEMORY;
    if (FAILED(hr)) return S_OK;
    platform::ComPtr<ICdoFields> fields;
    if (FAILED(message->get_Fields(fields.put())) || !fields || FAILED(fields->Update()))
        return S_OK;
    source->Save();
    return S_OK;
}

void CSpamMessageFilter::ReportStatistics() {
    logevent::Report(smtpevs::kStatistics,
                     {OrUnknown(m_description.to), OrUnknown(m_description.from), m_category,
                      LONG(m_description.contentSize), m_action, LONG(m_backedUp ? 1 : 0)});
}

void CSpamMessageFilter::Notify() {
    NotifyTypeT type = NotificationOfCategory(m_category);
    if (type == nttNone) return;
    notify::SmtpNotifyInfo info;
    info.objectType = m_description.objectType;
    info.objectName = m_description.objectName;
    info.messageTime = m_description.messageTime;
    info.cc = m_description.cc;
    info.to = m_description.to;
    info.serverName = m_description.serverName;
    info.from = m_description.from;
    info.contentSize = m_description.contentSize;
    info.subject = m_description.subject;
    info.actionText = m_description.actionText;
    info.version = m_description.version;
    info.vendor = m_description.vendor;
    notify::NotifyRecipients who;
    who.sender = m_description.from;
    who.recipients = m_description.to + u";" + m_description.cc;
    m_notifications.Send(
        type, [&info](CMacroText& m) { notify::FillSmtpMacros(m, info); }, who);
}
