// One store object's road: describe, decide, copy into the object store, scan, act.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <thread>

#include "backup/backupvault.h"
#include "common/fileversion.h"
#include "common/logevent.h"
#include "common/wildcardmask.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/codepage.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "scanner/iscannermgr.h"
#include "storescan.h"
#include "streamstore/iblobstore.h"

namespace {

// Takes one store object from its description to the final action. Init, Process and Term run in
// that order, and m_state guards it by moving from kIdle to kReady to kScanned and back. Process
// copies the object into the object store and has that copy scanned; ApplyAction then turns
// m_status into a backup, a change to the host object and a result for the host. The steps share
// m_info, m_content and m_status. The backup reads the host object again, so it has to run before
// an action changes it.
constexpr ULONG kPiece = 8192;
constexpr ULONG kCopyPiece = 256 * 1024;
constexpr WORD kRussian = 0x0419;
// A scan the scanner refused (its queue full) is asked again after a pause that grows
// to this; without a time limit it is asked for this long at most.
constexpr auto kLongestAdmissionPause = std::chrono::milliseconds(20);
constexpr auto kUnlimitedAdmissionWait = std::chrono::seconds(60);

// The plug-in's resource strings of the action taken, as the notices name it.
constexpr UINT kActionTextCured = 2;
constexpr UINT kActionTextRenamed = 3;
constexpr UINT kActionTextReplaced = 4;
constexpr UINT kActionTextPassed = 7;
constexpr UINT kActionTextDeleted = 8;
constexpr UINT kActionTextBlocked = 10;
constexpr UINT kActionTextUnknown = 11;

// The first conversion only asks for the size, the second fills the string. The length is passed
// explicitly, so no terminator is counted, and empty text gives an empty result.
std::string AnsiText(const std::u16string& s) {
    int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Works on single UTF-16 units, by the rules of the current C locale.
std::u16string LowerCase(std::u16string s) {
    for (char16_t& c : s) c = char16_t(std::towlower(wint_t(c)));
    return s;
}

// The value borrows the caller's buffer for the length of the call; the cast is needed because the
// field is not const. The host's answer is not passed on.
void SetTextProp(const VsapiScanRequest& r, ULONG tag, const std::u16string& text) {
    vsapi::PropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<WCHAR*>(text.c_str());
    r.hostObject->SetProp(&v);
}

}  // namespace

// Statuses without a counterpart of their own are filed as damaged, for example sresultAvTimeout.
DWORD ScanStatusToBackupStatus(DWORD status) {
    switch (status) {
        case sresultAvCurred:
            return kVaultStatusCured;
        case sresultAvInfected:
            return kVaultStatusInfected;
        case sresultAvSuspicious:
            return kVaultStatusSuspicious;
        default:
            return kVaultStatusDamaged;
    }
}

// The status is the index, so the names must stay in the order of the status values. Anything from
// 10 up gives "conversion_error".
const char16_t* ScanStatusToString(DWORD status) {
    static const char16_t* const kNames[] = {
        u"sresultAvUnknown",    u"sresultAvClean",   u"sresultAvCurred",  u"sresultAvInfected",
        u"sresultAvSuspicious", u"sresultAvDamaged", u"sresultAvChanged", u"sresultAvScanError",
        u"sresultAvNonScanned", u"sresultAvTimeout"};
    return status < 10 ? kNames[status] : u"conversion_error";
}

// The host may take less than it is offered: with count 100 and 60 bytes taken, the next call
// offers 40 at offset + 60. A successful write of zero bytes counts as a failure, since the loop
// would otherwise never end. A count of 0 succeeds without a host call.
HRESULT WriteAll(const VsapiScanRequest& r, ULONG offset, const BYTE* bytes, ULONG count) {
    ULONG done = 0;
    while (done < count) {
        ULONG written = 0;
        if (r.hostObject->Write(offset + done, bytes + done, count - done, &written) != 0 ||
            written == 0)
            return E_FAIL;
        done += written;
    }
    return S_OK;
}

HRESULT ResetContent(const VsapiScanRequest& r) {
    return r.hostObject->ResetContent() == 0 ? S_OK : E_FAIL;
}

void SetHostResult(const VsapiScanRequest& r, LONG result) {
    *r.result = result;
}

// --- Job ---

HRESULT CVsapiScanJob::Attach(CVsapiContext* context) {
    if (!context) return E_INVALIDARG;
    // A job is attached once; a second call leaves the first context in place.
    if (m_context) return E_UNEXPECTED;
    m_context = context;
    return S_OK;
}

// Each call builds its own scanner, so no state of one object reaches the next. Without an
// attached context Init fails, and the request ends there.
HRESULT CVsapiScanJob::Run(const VsapiScanRequest& request) {
    if (!request.hostObject || !request.allocator || !request.result || !request.hostValue2)
        return E_INVALIDARG;
    CVsapiObjectScanner scanner;
    HRESULT hr = scanner.Init(m_context);
    if (FAILED(hr)) {
        logevent::Report(evs::kScannerNotReady, {hr});
        return hr;
    }
    logevent::Report(evs::kProcessing);
    hr = scanner.Process(request);
    // Runs whatever Process returned, so the scan copy and the service references are let go on
    // failure too.
    scanner.Term();
    return hr;
}

// --- Object scanner ---

HRESULT CVsapiObjectScanner::Init(CVsapiContext* context) {
    if (!context) return E_INVALIDARG;
    ServiceRefs refs;
    if (FAILED(context->CopyRefs(&refs))) return E_INVALIDARG;
    // Rules cannot be read without a configuration. The other Init rejects such references and
    // releases them, so this path needs no cleanup of its own.
    if (!refs.config) return Init(std::move(refs));
    platform::Result<StoreScanRulesPtr> rules = context->Rules(refs.config.get());
    if (!rules) {
        logevent::Report(evs::kRulesUnreadable, {rules.error()});
        refs.Release();
        return rules.error();
    }
    return Init(std::move(refs), std::move(*rules));
}

// Takes over refs: each failure path releases them, and success moves them into m_refs. The state
// becomes kReady only at the end, so a failed Init leaves the scanner idle and can be repeated.
HRESULT CVsapiObjectScanner::Init(ServiceRefs refs, StoreScanRulesPtr rules) {
    if (!refs.watchdog || !refs.store || !refs.scanner || !refs.config || !refs.notifier) {
        refs.Release();
        return E_INVALIDARG;
    }
    if (m_state != State::kIdle) {
        refs.Release();
        return E_UNEXPECTED;
    }
    // Without its business rules the plug-in has no replacement text: the object is
    // not scanned rather than handled by rules of the plug-in's own making.
    HRESULT hr = rules ? m_settings.Init(std::move(rules), &m_info)
                       : m_settings.Init(refs.config.get(), &m_info);
    if (FAILED(hr)) {
        logevent::Report(evs::kRulesUnreadable, {hr});
        m_settings.Release();
        refs.Release();
        return hr;
    }
    if (FAILED(m_content.AttachStore(refs.store.get()))) {
        m_settings.Release();
        refs.Release();
        return E_FAIL;
    }
    // Has to come before the next line, which empties refs.
    m_notify.Init(refs.config.get(), refs.notifier.get());
    m_refs = std::move(refs);
    m_state = State::kReady;
    m_status = sresultAvUnknown;
    return S_OK;
}

void CVsapiObjectScanner::Term() {
    // Makes a second Term, or one after a failed Init, do nothing.
    if (m_state == State::kIdle && !m_refs.store) return;
    // The services are released last, after the members that were set up with them.
    m_notify.Reset();
    m_settings.Release();
    // The scan copy never outlives the call; a backup took its own copy.
    m_content.Reset();
    m_refs.Release();
    m_status = sresultAvUnknown;
    m_state = State::kIdle;
}

// Once Scan has run, the state is kScanned, and another object needs Term and Init first.
HRESULT CVsapiObjectScanner::Process(const VsapiScanRequest& request) {
    if (!request.hostObject || !request.result || !request.allocator) return E_INVALIDARG;
    if (m_state != State::kReady) return E_UNEXPECTED;
    // Comes first because ShouldScan needs the name and file type, and ReadContent the declared
    // size.
    m_info.Describe(request);
    logevent::Report(evs::kDescribed);
    if (!ShouldScan()) {
        logevent::Report(evs::kNotScannedByList);
        SetHostResult(request, vsapi::kLeave);
        return S_OK;
    }
    HRESULT hr = ReadContent(request);
    if (FAILED(hr)) {
        logevent::Report(evs::kCopyFailed, {hr});
        return hr;
    }
    logevent::Report(evs::kCopied);
    // A failed scan does not end the processing here: it leaves sresultAvScanError, LogResult
    // records it, and ApplyAction then returns the failure.
    hr = Scan();
    if (FAILED(hr))
        logevent::Report(evs::kScanFailed, {hr});
    else
        logevent::Report(evs::kScanReturned);
    LogResult();
    hr = ApplyAction(request);
    if (FAILED(hr)) {
        logevent::Report(evs::kActionFailed, {hr});
        return hr;
    }
    logevent::Report(evs::kActionApplied);
    // Reached only after the action succeeded, so a notice does not announce an action that
    // failed.
    NotifyResult();
    return S_OK;
}

// The type list is tried before the masks, and one match in either is enough to skip the scan. A
// list that is switched off is ignored.
bool CVsapiObjectScanner::ShouldScan() {
    if (m_settings.NoScanTypeListEnabled()) {
        // An entry with its top bit set matches nothing; otherwise the lower 31 bits are the type
        // number. So 0x00000006 exempts content starting with "MZ" (type 6), while 0x80000006
        // exempts nothing.
        for (DWORD entry : m_settings.NoScanTypeList())
            if (!(entry & 0x80000000u) && (entry & 0x7FFFFFFFu) == m_info.fileType) return false;
    }
    if (m_settings.NoScanMaskListEnabled()) {
        // The name is lower-cased here, while the masks are used in the case the settings give
        // them. Both go through the same code page conversion, so that they can be compared.
        std::string name = AnsiText(LowerCase(m_info.name));
        for (const std::u16string& m : m_settings.NoScanMaskList()) {
            // Caught for each mask by itself: one that fails is logged and skipped, and the rest
            // of the list still counts.
            try {
                CWildcardMask mask;
                mask.Compile(AnsiText(m));
                if (mask.Match(name)) return false;
            } catch (...) {
                logevent::Report(evs::kMaskFailed);
            }
        }
    }
    return true;
}

HRESULT CVsapiObjectScanner::ReadContent(const VsapiScanRequest& request) {
    // Must precede the first Write, because it tells the buffer how to create its storage.
    m_content.SetCreationMode(m_info.contentSize, m_settings.MemoryThresholdEnabled(),
                              m_settings.MemoryThresholdBytes());
    // Large pieces: every piece is a host call and a write into the object store, and
    // an attachment of a few MiB would otherwise take hundreds of each.
    // No larger than the object the store says it has (one more byte shows its end at
    // once): most objects are small, and a piece as large as the largest is a fresh
    // block of the heap for each of them.
    const ULONG pieceSize = std::clamp<ULONG>(m_info.contentSize + 1, kPiece, kCopyPiece);
    // A declared size of 1,000 gives a piece of 8,192 bytes, 100,000 gives 100,001, and 5 MiB
    // gives 262,144. The largest ULONG wraps to 0 and gives 8,192. The size only sets the piece:
    // the loop below reads until the host returns nothing.
    std::unique_ptr<BYTE[]> piece(new (std::nothrow) BYTE[pieceSize]);
    if (!piece) return E_OUTOFMEMORY;
    ULONG offset = 0;
    for (;;) {
        ULONG read = 0;
        if (request.hostObject->Read(offset, piece.get(), pieceSize, &read) != 0) return E_FAIL;
        if (read == 0) break;
        read = std::min(read, pieceSize);
        HRESULT hr = m_content.Write(piece.get(), read);
        if (FAILED(hr)) return hr;
        // Stays false for an empty object, which Scan then calls clean without asking the scanner.
        m_contentWritten = true;
        offset += read;
    }
    return m_content.CloseStream();
}

// Sets m_status and m_detectedName for the steps that follow. A failure of the scanner is returned
// and also kept as sresultAvScanError.
HRESULT CVsapiObjectScanner::Scan() {
    if (!m_refs.scanner) return E_UNEXPECTED;
    DWORD flags = m_settings.TryToCure() ? kScanAntiVirus : kScanAntiVirus | kScanNoCure;
    // Bodies are scanned without curing, whatever the settings say.
    if (m_info.kind == ObjectKind::kMessageBody) flags |= kScanNoCure;
    m_detectedName.clear();
    ScanResultT result{};
    HRESULT hr = S_OK;
    if (!m_contentWritten) {
        m_status = sresultAvClean;
    } else if (m_info.IsPartialMessage()) {
        logevent::Report(evs::kPartialNotScanned);
        m_status = sresultAvDamaged;
    } else {
        hr = ScanAdmitted(flags, &result);
        if (FAILED(hr)) {
            m_status = sresultAvScanError;
        } else {
            m_status = result.dwStatus;
            // Takes ownership of the string the scanner allocated, so it is freed at the end of
            // this block.
            const platform::Bstr name = platform::Bstr::Attach(result.bsObjectName);
            if (name.get()) {
                m_detectedName = name.str();
                // A name such as "Type:Name" becomes "Type.Name".
                for (char16_t& c : m_detectedName)
                    if (c == u':') c = u'.';
            }
        }
    }
    // Set on every path, failures included, because ApplyAction refuses to run in any other state.
    m_state = State::kScanned;
    return hr;
}

// E_OUTOFMEMORY is taken as the scanner's refusal and asked again; any other result, good or bad,
// goes back at once.
HRESULT CVsapiObjectScanner::ScanAdmitted(DWORD flags, ScanResultT* result) {
    // The scanner admits its engines' scans and a short queue and refuses the rest at
    // once, counting a scan as queued until an engine's worker took it, so even while
    // the engines are only between two scans. A refusal is asked again within the
    // scan's own time limit: the object waits like a queued one instead of failing, and
    // its message waiting for the host's retry.
    using Clock = std::chrono::steady_clock;
    const DWORD limit = m_settings.TimeLimitMs();
    // The largest DWORD stands for no time limit, and the wait is then 60 seconds. A limit of 0
    // still allows one attempt.
    const auto wait =
        limit == 0xFFFFFFFFu ? kUnlimitedAdmissionWait : std::chrono::milliseconds(limit);
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Each attempt gets the full limit. The time spent waiting is not subtracted, so the whole
        // call can take longer than the limit.
        HRESULT hr = m_refs.scanner->Scan(m_content.GetId(), flags, limit, result);
        if (hr != E_OUTOFMEMORY) return hr;
        const auto now = Clock::now();
        if (now >= deadline) return hr;
        // The pause is cut to the time left, so the last attempt comes about at the deadline and
        // not well after it.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        // The pauses run 1, 2, 4, 8, 16 and then 20 ms.
        pause = std::min(pause * 2, kLongestAdmissionPause);
    }
}

// Called before the action, so the verdict is on record even if the action fails. The first value
// is 1 for an attachment and 0 for a body.
void CVsapiObjectScanner::LogResult() {
    logevent::Report(
        evs::kResultRecord,
        {logevent::Unsigned(m_info.kind == ObjectKind::kAttachment ? 1 : 0), m_info.name,
         ScanStatusToString(m_status), m_info.sender, m_info.subject, m_info.itemText});
}

// Maps the status to the same kind of action as ApplyAction does. Keep the two in step, or the
// backup would be decided by a different action from the one carried out.
bool CVsapiObjectScanner::NeedsBackup() {
    // A partial message or a timed-out scan goes to the not-scanned action like any
    // other object that was not looked at whole: what that action destroys is kept
    // first. Only the plug-in's own notices are never backed up.
    if (m_info.noticeFlag) return false;
    ActionObjectType kind = aotNone;
    switch (m_status) {
        // Neither case changes the object: a clean one is left as it is, and after a scan error
        // ApplyAction fails before any write.
        case sresultAvClean:
        case sresultAvScanError:
            return false;
        case sresultAvTimeout:
            kind = aotDamaged;
            break;
        case sresultAvInfected:
            kind = aotInfected;
            break;
        case sresultAvSuspicious:
            kind = aotSuspitious;
            break;
        case sresultAvDamaged:
        case sresultAvChanged:
        case sresultAvNonScanned:
            kind = aotDamaged;
            break;
        // Takes in cured objects: WriteCleaned overwrites the original, so it is kept whatever
        // action is configured.
        default:
            return true;
    }
    // Any action other than leaving the object as it is calls for a backup, renaming included.
    return m_settings.GetAction(kind) != atJustSkip;
}

HRESULT CVsapiObjectScanner::BackupObject(const VsapiScanRequest& request) {
    if (!request.hostObject) return E_INVALIDARG;
    // Init does not require the backup service, so its absence shows only here.
    if (!m_refs.backup) return E_UNEXPECTED;
    // The backup gets the object as the store holds it, whatever the engine cured.
    CContentBuffer copy;
    if (FAILED(copy.AttachStore(m_refs.store.get()))) return E_FAIL;
    copy.SetCreationMode(m_info.contentSize, m_settings.MemoryThresholdEnabled(),
                         m_settings.MemoryThresholdBytes());
    BYTE piece[kPiece];
    ULONG offset = 0;
    HRESULT hr = S_OK;
    for (;;) {
        ULONG read = 0;
        // Reads the host object from the start, which is why this must run before anything resets
        // or rewrites its content.
        if (request.hostObject->Read(offset, piece, kPiece, &read) != 0) {
            hr = E_FAIL;
            break;
        }
        if (read == 0) break;
        read = std::min(read, kPiece);
        if (FAILED(copy.Write(piece, read))) {
            hr = E_FAIL;
            break;
        }
        offset += read;
    }
    if (SUCCEEDED(hr) && FAILED(copy.Write(nullptr, 0))) hr = E_FAIL;  // an empty object too
    if (SUCCEEDED(hr) && FAILED(copy.CloseStream())) hr = E_FAIL;
    if (FAILED(hr)) {
        // Drops the incomplete copy, which the backup has not taken over.
        copy.Reset();
        return E_FAIL;
    }
    using platform::Bstr;
    // An object without a name, such as a body, gets a null name and not an empty one.
    const Bstr fileName = m_info.name.empty() ? Bstr() : Bstr::Copy(m_info.name);
    // These locals own the strings that item only points to, so they must live until Put has
    // returned.
    const Bstr from = Bstr::Copy(m_info.sender), to = Bstr::Copy(m_info.recipients),
               cc = Bstr::Copy(m_info.copyRecipients), bcc = Bstr::Copy(m_info.blindCopyRecipients),
               subject = Bstr::Copy(m_info.subject);
    BackupItem item{};
    item.source_file_name = fileName.get();
    item.status = ScanStatusToBackupStatus(m_status);
    GetSystemTimeAsFileTime(&item.put_ts);
    item.reason = kVaultReasonVirus;
    item.item_type = m_info.kind == ObjectKind::kAttachment ? kVaultItemAttachment : kVaultItemBody;
    item.msg_from = from.get();
    item.msg_to = to.get();
    item.msg_cc = cc.get();
    item.msg_bcc = bcc.get();
    item.msg_subject = subject.get();
    item.msg_ts = m_info.submitTime;
    hr = m_refs.backup->Put(copy.GetId(), &item);
    if (FAILED(hr)) {
        copy.Reset();
        return E_FAIL;
    }
    // The copy now belongs to the backup front end.
    copy.Clear();
    return S_OK;
}

// Uses the texts ApplyAction left in m_info, so it must run after it.
void CVsapiObjectScanner::NotifyResult() {
    // A partial message has the status sresultAvDamaged and would otherwise be announced as a
    // corrupted object.
    if (m_info.IsPartialMessage()) return;
    NotifyTypeT type = nttNone;
    switch (m_status) {
        case sresultAvCurred:
        case sresultAvInfected:
            type = nttVirusFound;
            break;
        case sresultAvSuspicious:
            type = nttVirusSuspected;
            break;
        case sresultAvDamaged:
            type = nttObjCorrupted;
            break;
        // The remaining statuses send no notice, among them clean, timed out and not scanned.
        default:
            return;
    }
    notify::NotifyRecipients who;
    who.sender = m_info.sender;
    // The separator is put in even when one list is empty: without copy recipients the text ends
    // in ";".
    who.recipients = m_info.recipients + u";" + m_info.copyRecipients;
    m_notify.Send(
        type, [this](CMacroText& m) { FillMacros(m, m_info); }, who);
}

// Also called for clean and cured objects, so the status in the record tells them apart.
void CVsapiObjectScanner::ReportDetection() {
    if (m_info.noticeFlag || m_info.IsPartialMessage()) return;
    // The same test as in ApplyAction, so 1 means that a backup was called for.
    DWORD backedUp = m_settings.BackupBeforeAction() && NeedsBackup() ? 1 : 0;
    auto orUnknown = [](const std::u16string& s) { return s.empty() ? u"Unknown" : s; };
    logevent::Report(
        evs::kDetectionRecord,
        {orUnknown(m_info.recipients), orUnknown(m_info.sender), orUnknown(m_info.virusName),
         logevent::Unsigned(m_status), logevent::Unsigned(backedUp), logevent::Unsigned(0),
         logevent::Unsigned(m_info.contentSize), logevent::Unsigned(0)});
}

// Stores the text in m_info, where the notices find it. A later call replaces an earlier one,
// which the action methods use when they carry out something other than the configured action.
void CVsapiObjectScanner::SetActionText(ActionType action) {
    // Stays in force for atNone and for a value the switch does not know.
    UINT id = kActionTextUnknown;
    switch (action) {
        case atJustSkip:
            id = kActionTextPassed;
            break;
        case atCurred:
            id = kActionTextCured;
            break;
        case atRenameAndSkip:
            id = kActionTextRenamed;
            break;
        case atDropMessage:
            id = kActionTextDeleted;
            break;
        case atReplaceWithText:
            id = kActionTextReplaced;
            break;
        case atBlock:
            id = kActionTextBlocked;
            break;
        case atNone:
            break;
    }
    platform::Bstr text;
    if (LoadStringBstrForLanguage(platform::ThisModule(), id, kRussian, text.put()) == 0 &&
        text.get()) {
        m_info.actionText = text.str();
    } else {
        m_info.actionText = u"ERROR";
    }
}

// Runs only after Scan. The order is fixed: first the detected name, which the report and notices
// read, then the backup while the original is intact, and last the action.
HRESULT CVsapiObjectScanner::ApplyAction(const VsapiScanRequest& request) {
    if (m_state != State::kScanned) return E_UNEXPECTED;
    m_info.virusName = m_detectedName;
    if (m_info.kind != ObjectKind::kMessageBody &&
        (m_status == sresultAvInfected || m_status == sresultAvSuspicious ||
         m_status == sresultAvDamaged || m_status == sresultAvChanged ||
         m_status == sresultAvNonScanned))
        for (ActionObjectType k : {aotInfected, aotSuspitious, aotDamaged})
            static_cast<void>(m_settings.GetRenameName(k));
    if (!m_settings.BackupBeforeAction()) {
        logevent::Report(evs::kBackupOff);
    } else if (NeedsBackup()) {
        // A failed backup is logged, and the action goes ahead all the same.
        HRESULT hr = BackupObject(request);
        if (FAILED(hr))
            logevent::Report(evs::kBackupFailed, {hr});
        else
            logevent::Report(evs::kBackedUp);
    }

    // Reports before acting, so the detection is recorded even if the action returns an error.
    auto act = [&](ActionObjectType kind) {
        ReportDetection();
        return m_info.kind == ObjectKind::kMessageBody ? ActOnBody(request, kind)
                                                       : ActOnAttachment(request, kind);
    };
    switch (m_status) {
        case sresultAvClean:
            return PassObject(request);
        // A scan that ran out of time did not look at everything: never pass it as clean.
        case sresultAvTimeout:
            return act(aotDamaged);
        case sresultAvCurred:
            return WriteCleaned(request);
        case sresultAvInfected:
            return act(aotInfected);
        case sresultAvSuspicious:
            return act(aotSuspitious);
        case sresultAvDamaged:
        case sresultAvChanged:
        case sresultAvNonScanned:
            return act(aotDamaged);
        // Covers a scan error and a status that was never set. Neither the object nor the host's
        // result is touched; the caller gets the failure.
        default:
            return E_FAIL;
    }
}

HRESULT CVsapiObjectScanner::PassObject(const VsapiScanRequest& request) {
    ReportDetection();
    SetHostResult(request, vsapi::kLeave);
    return S_OK;
}

// Puts the engine's cured copy back into the host object piece by piece. Unlike the other actions,
// it reports only after the whole content is written.
HRESULT CVsapiObjectScanner::WriteCleaned(const VsapiScanRequest& request) {
    SetActionText(m_settings.GetAction(aotCurred));
    // The old content goes first, because cured content may be shorter and the end of the original
    // would otherwise remain behind it.
    HRESULT hr = ResetContent(request);
    if (FAILED(hr)) return hr;
    BYTE piece[kPiece];
    ULONG offset = 0;
    for (;;) {
        // Goes in as the room in the buffer and comes back as the bytes read, so it must be set
        // again for each piece. A size of 0 marks the end.
        DWORD size = kPiece;
        hr = m_content.Read(piece, &size);
        if (SUCCEEDED(hr) && size > 0) hr = WriteAll(request, offset, piece, size);
        if (FAILED(hr)) {
            // The object was emptied and only partly written again: it must not reach
            // a reader half-written.
            SetHostResult(request, vsapi::kBlock);
            return hr;
        }
        if (size == 0) break;
        offset += size;
    }
    ReportDetection();
    SetHostResult(request, vsapi::kChanged);
    return S_OK;
}

// Simple actions only set the host's result. Renaming and replacing first fetch their texts from
// the settings, and a failure there returns before the attachment is touched.
HRESULT CVsapiObjectScanner::ActOnAttachment(const VsapiScanRequest& request,
                                             ActionObjectType kind) {
    ActionType action = m_settings.GetAction(kind);
    SetActionText(action);
    switch (action) {
        case atJustSkip:
            SetHostResult(request, vsapi::kLeave);
            return S_OK;
        case atRenameAndSkip: {
            platform::Result<std::u16string> name = m_settings.GetRenameName(kind);
            if (!name) return name.error();
            return RenameAttachment(request, *name);
        }
        case atDropMessage:
            SetHostResult(request, vsapi::kDeleteMessage);
            return S_OK;
        case atBlock:
            SetHostResult(request, vsapi::kBlock);
            return S_OK;
        case atReplaceWithText:
            break;
        default:
            // Cure (the engine already said it could not) or an action this version does
            // not know: the threat must not stay in place, so the attachment is replaced.
            SetActionText(atReplaceWithText);
            // The text is set again so that a notice names the replacement and not the configured
            // action.
            break;
    }
    platform::Result<std::string> text = m_settings.GetReplacementText(kind);
    if (!text) return text.error();
    // Both the text and the name are in hand before the content is reset, so a missing name cannot
    // leave an attachment half replaced.
    platform::Result<std::u16string> name = m_settings.GetDeleteName(kind);
    if (!name) return name.error();
    return ReplaceAttachment(request, *text, *name);
}

// Differs from the attachment path in two ways: a body has no file name, so renaming becomes
// replacing, and an action outside the listed ones is an error instead of a replacement.
HRESULT CVsapiObjectScanner::ActOnBody(const VsapiScanRequest& request, ActionObjectType kind) {
    ActionType action = m_settings.GetAction(kind);
    SetActionText(action);
    switch (action) {
        case atJustSkip:
            SetHostResult(request, vsapi::kLeave);
            return S_OK;
        case atCurred:
        case atRenameAndSkip:
        case atReplaceWithText: {
            // Overrides the text of the configured action, since all three cases end in a
            // replacement.
            SetActionText(atReplaceWithText);
            platform::Result<std::string> text = m_settings.GetReplacementText(kind);
            if (!text) return text.error();
            return ReplaceBody(request, *text);
        }
        case atDropMessage:
            SetHostResult(request, vsapi::kDeleteMessage);
            return S_OK;
        case atBlock:
            SetHostResult(request, vsapi::kBlock);
            return S_OK;
        default:
            return E_UNEXPECTED;
    }
}

// Changes only the names; the content stays in place.
HRESULT CVsapiObjectScanner::RenameAttachment(const VsapiScanRequest& request,
                                              const std::u16string& name) {
    SetTextProp(request, vsapi::PR_ATTACH_LONG_FILENAME, name);
    SetTextProp(request, vsapi::PR_DISPLAY_NAME, name);
    // The mark joins the new name with the digest of the unchanged content, so it must be made
    // from the same string that was set as the name above.
    SetTextProp(request, vsapi::PR_SCAN_MARK, NoticeMark(name, m_info.Digest()));
    SetHostResult(request, vsapi::kChanged);
    return S_OK;
}

HRESULT CVsapiObjectScanner::ReplaceAttachment(const VsapiScanRequest& request,
                                               const std::string& text,
                                               const std::u16string& name) {
    if (FAILED(ResetContent(request)) ||
        FAILED(
            WriteAll(request, 0, reinterpret_cast<const BYTE*>(text.data()), ULONG(text.size())))) {
        // The attachment may now be empty or half written, so it is blocked. Blocking is a
        // complete outcome, hence S_OK, and Process goes on to the notice.
        SetHostResult(request, vsapi::kBlock);
        return S_OK;
    }
    SetTextProp(request, vsapi::PR_ATTACH_MIME_TAG, u"text/plain");
    SetTextProp(request, vsapi::PR_ATTACH_LONG_FILENAME, name);
    SetTextProp(request, vsapi::PR_DISPLAY_NAME, name);
    // The digest is taken from the replacement text and not from m_info.Digest(), because the mark
    // has to fit the content that now stands in the store.
    SetTextProp(request, vsapi::PR_SCAN_MARK, NoticeMark(name, DigestOf(text)));
    SetHostResult(request, vsapi::kChanged);
    return S_OK;
}

// Writes the replacement in the body's own format, and sets neither a name nor a mark.
HRESULT CVsapiObjectScanner::ReplaceBody(const VsapiScanRequest& request, const std::string& text) {
    std::string content = text;
    std::u16string type = u"text/plain";
    // Only the exact value "text/html" is wrapped in HTML; any other type, or none, gives plain
    // text.
    if (m_info.contentType == u"text/html") {
        content = "<HTML><BODY><PRE>" + text + "</PRE></BODY></HTML>\r\n";
        type = u"text/html";
    }
    if (FAILED(ResetContent(request)) ||
        FAILED(WriteAll(request, 0, reinterpret_cast<const BYTE*>(content.data()),
                        ULONG(content.size())))) {
        // As with attachments, a body that could not be written whole is blocked and the call
        // counts as done.
        SetHostResult(request, vsapi::kBlock);
        return S_OK;
    }
    SetTextProp(request, vsapi::PR_ATTACH_MIME_TAG, type);
    SetHostResult(request, vsapi::kChanged);
    return S_OK;
}
