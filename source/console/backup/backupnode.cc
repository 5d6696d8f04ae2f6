// The backup storage node, its record list and the record commands of backupnode.h.
#include "backupnode.h"

#include <algorithm>
#include <cwchar>

// The storage's interfaces are called in the service's process: the console
// registers their cross-process tables itself, or no proxy can be made for them.
#include "backup/backupvault_rpc.h"
#include "backup/savename.h"
#include "backupres.h"
#include "console/component.h"
#include "console/componentdata.h"
#include "console/errortext.h"
#include "console/servernode.h"
#include "console/waitcursor.h"
#include "generalpage.h"
#include "platform/format.h"
#include "platform/ui/shell.h"
#include "progressdlg.h"

namespace console::backup {

namespace {

// MMC's answer to a hint that came during an input-synchronous call: not worth a box.
constexpr HRESULT kCantCallOutInInputSyncCall = TVG_HR(0x8001010D);
// What a resend that did not say it was sent is reported as.
constexpr DWORD kErrorBadNetResponse = 58;

// -1: the console sizes the column.
constexpr DWORD kAutoWidth = DWORD(-1);
// A column's index in the list view is its position here, and its kind names the field of
// BackupRow to show. The order differs from that of the fields, so the two must be translated
// through ColumnField: column 2, for example, is the message time. FieldBcc is read into each row
// but has no column.
constexpr ResultColumn kColumns[] = {
    {IDS_COL_NAME, FieldName, kAutoWidth},
    {IDS_COL_STATUS, FieldStatus, kAutoWidth},
    {IDS_COL_MESSAGE_TIME, FieldMessageTime, kAutoWidth},
    {IDS_COL_REASON, FieldReason, kAutoWidth},
    {IDS_COL_TYPE, FieldItemType, kAutoWidth},
    {IDS_COL_FROM, FieldFrom, kAutoWidth},
    {IDS_COL_TO, FieldTo, kAutoWidth},
    {IDS_COL_CC, FieldCc, kAutoWidth},
    {IDS_COL_SUBJECT, FieldSubject, kAutoWidth},
    {IDS_COL_PUT_TIME, FieldPutTime, kAutoWidth},
    {IDS_COL_FOLDER, FieldFolder, kAutoWidth},
};
constexpr int kColumnCount = int(std::size(kColumns));

// The record-set column of each field, in the row's order.
constexpr const char16_t* kFieldColumns[FieldCount] = {
    kColSourceFileName,
    kColStatus,
    kColPutTime,
    kColReason,
    kColItemType,
    kColFrom,
    kColTo,
    kColCc,
    kColBcc,
    kColSubject,
    kColMessageTime,
    kColPhysicalFolder,
};

constexpr char16_t kHelpTopic[] = u"GuideZtr.chm::guide49.html";

// The active list of each view, so a view's multiple delete reaches its own list.
std::vector<CBackupRecordList*>& OpenLists() {
    // Shared by the lists of every node. The pointers are not owning: Init adds a list and its
    // destructor takes it out again.
    static std::vector<CBackupRecordList*> lists;
    return lists;
}

platform::ComPtr<IConsole2> ConsoleOf(CTVGComponent* component) {
    if (!component) return {};
    return platform::ComPtr<IConsole2>(component->GetConsole(), false);
}

// Throws rather than returning an empty string, so callers must run inside GuardConsole or a try
// block.
platform::Bstr Column(const char16_t* name) {
    platform::Bstr b(name);
    if (!b.get()) throw ComError(E_OUTOFMEMORY);
    return b;
}

// The caller owns the returned VARIANT and has to clear it, through VariantHolder or a cleanup of
// its own.
VARIANT ReadField(IVaultRecordset* records, const char16_t* name) {
    VARIANT v;
    VariantInit(&v);
    platform::Bstr column = Column(name);
    ThrowIfFailed(records->GetFieldValue(column.get(), &v));
    return v;
}

// Owns a VARIANT for the length of a scope.
struct VariantHolder {
    VARIANT v;
    // The VARIANT is copied bit by bit, so the holder takes over whatever it owns. Whoever passed
    // it in must not clear it as well.
    explicit VariantHolder(VARIANT from) : v(from) {}
    ~VariantHolder() { VariantClear(&v); }
    // Two holders of one value would free the same string twice.
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
};

// The length comes from SysStringLen, so text after an embedded zero character is kept. A null
// BSTR or a value of another type gives an empty string; nothing is converted here.
std::u16string TextOf(const VARIANT& v) {
    return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal))
                                        : std::u16string();
}

// Converts the value in place, so the caller's VARIANT holds a VT_I4 afterwards. A value that
// cannot be converted throws.
LONG NumberOf(VARIANT* v) {
    ThrowIfFailed(MakeVariantText(v, VT_I4));
    return v->lVal;
}

// A textId of 0 shows the given text instead of a resource string. A box that could not be shown
// returns 0, which matches no button, so a question that failed to appear is not taken as a Yes.
int MessageBoxOf(IConsole* console, UINT textId, const std::u16string& text, UINT type) {
    int answer = 0;
    std::u16string body = textId ? LoadConsoleString(textId) : text;
    if (FAILED(console->MessageBox(body.c_str(), MessageCaption(), type, &answer))) return 0;
    return answer;
}

// The verbs are enabled in either case; selected decides only whether they are hidden. The first
// failure ends the loop and leaves the verbs handled before it changed.
HRESULT SetItemVerbs(IConsole* console, bool selected,
                     std::initializer_list<MMC_CONSOLE_VERB> verbs) {
    if (!console) return E_UNEXPECTED;
    platform::ComPtr<IConsoleVerb> verb;
    HRESULT hr = console->QueryConsoleVerb(verb.put());
    if (FAILED(hr)) return hr;
    for (MMC_CONSOLE_VERB v : verbs) {
        hr = verb->SetVerbState(v, ENABLED, TRUE);
        if (FAILED(hr)) return hr;
        hr = verb->SetVerbState(v, HIDDEN, selected ? FALSE : TRUE);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

// --- tables and record texts ---------------------------------------------------------

const ResultColumn* BackupColumns(int* count) {
    *count = kColumnCount;
    return kColumns;
}

// The table has eleven columns, so 0 to 10 are valid, and -1 or 11 gives -1. Callers test for a
// negative result before using it as an index.
int ColumnField(int column) {
    if (column < 0 || column >= kColumnCount) return -1;
    return int(kColumns[column].kind);
}

// Null means the view cannot be ordered by this column: either it is out of range or it is the
// reason. OpenRecordset then asks for the records with no order at all.
const char16_t* SortColumnName(int column) {
    const int field = ColumnField(column);
    if (field < 0 || field == FieldReason) return nullptr;
    return kFieldColumns[field];
}

std::u16string StatusText(DWORD status) {
    switch (status) {
        case kVaultStatusInfected:
            return LoadConsoleString(IDS_STATUS_INFECTED);
        case kVaultStatusDamaged:
            return LoadConsoleString(IDS_STATUS_DAMAGED);
        case kVaultStatusSuspicious:
            return LoadConsoleString(IDS_STATUS_SUSPICIOUS);
        case kVaultStatusCured:
            return LoadConsoleString(IDS_STATUS_CURED);
        case kVaultStatusSpam:
            return LoadConsoleString(IDS_STATUS_SPAM);
        case kVaultStatusProbableSpam:
            return LoadConsoleString(IDS_STATUS_PROBABLE_SPAM);
        case kVaultStatusFormal:
            return LoadConsoleString(IDS_STATUS_FORMAL);
        case kVaultStatusObscene:
            return LoadConsoleString(IDS_STATUS_OBSCENE);
        default:
            return LoadConsoleString(IDS_STATUS_UNKNOWN);
    }
}

// Every reason other than the virus one is shown as spam.
std::u16string ReasonText(DWORD reason) {
    return LoadConsoleString(reason == kVaultReasonVirus ? IDS_REASON_VIRUS : IDS_REASON_SPAM);
}

// An unrecognised type is shown as a message body.
std::u16string ItemTypeText(DWORD type) {
    switch (type) {
        case kVaultItemMessage:
            return LoadConsoleString(IDS_TYPE_MESSAGE);
        case kVaultItemAttachment:
            return LoadConsoleString(IDS_TYPE_ATTACHMENT);
        default:
            return LoadConsoleString(IDS_TYPE_BODY);
    }
}

// Fetches all the raw fields first, then converts them and builds the texts. The record set must
// already stand on the wanted record, and it is not moved. Any failure throws, so no partly filled
// row reaches the cache.
BackupRow ReadBackupRow(IVaultRecordset* records) {
    VARIANT raw[FieldCount];
    // All the elements are initialised before the cleanup object exists, because it clears the
    // whole array even when a read throws halfway through.
    for (VARIANT& v : raw) VariantInit(&v);
    struct Clear {
        VARIANT* v;
        ~Clear() {
            for (int i = 0; i < FieldCount; ++i) VariantClear(&v[i]);
        }
    } clear{raw};
    for (int i = 0; i < FieldCount; ++i) raw[i] = ReadField(records, kFieldColumns[i]);
    // The numeric fields are converted in place and kept as numbers, since the choices below
    // compare codes and not texts. The two dates stay unconverted for DateText.
    const DWORD type = DWORD(NumberOf(&raw[FieldItemType]));
    ThrowIfFailed(MakeVariantText(&raw[FieldName], VT_BSTR));
    const DWORD status = DWORD(NumberOf(&raw[FieldStatus]));
    const DWORD reason = DWORD(NumberOf(&raw[FieldReason]));
    for (int f : {FieldFrom, FieldTo, FieldCc, FieldBcc, FieldSubject})
        ThrowIfFailed(MakeVariantText(&raw[f], VT_BSTR));

    BackupRow row;
    row.status = status;
    row.text[FieldName] = TextOf(raw[FieldName]);
    // A stored name wins. Without one, a body gets the body name, and a spam reason then replaces
    // it with the message name: an unnamed body held as spam ends up with IDS_NAME_MESSAGE. An
    // unnamed attachment held for a virus keeps an empty name.
    if (row.text[FieldName].empty()) {
        if (type == kVaultItemBody) row.text[FieldName] = LoadConsoleString(IDS_NAME_BODY);
        if (reason == kVaultReasonSpam) row.text[FieldName] = LoadConsoleString(IDS_NAME_MESSAGE);
    }
    row.text[FieldStatus] = StatusText(status);
    row.text[FieldReason] = ReasonText(reason);
    row.text[FieldItemType] = ItemTypeText(type);
    row.text[FieldPutTime] = DateText(raw[FieldPutTime]);
    row.text[FieldMessageTime] = DateText(raw[FieldMessageTime]);
    for (int f : {FieldFrom, FieldTo, FieldCc, FieldBcc, FieldSubject})
        row.text[f] = TextOf(raw[f]);
    // The folder was not converted to a string above, so a value of any other type shows as empty
    // instead of failing the row.
    row.text[FieldFolder] = TextOf(raw[FieldFolder]);
    return row;
}

// --- CBackupRecordList ---------------------------------------------------------------

void CBackupRecordList::Init(IVaultRecordset* records, LONG count, CBackupNode* owner) {
    m_records = platform::ComPtr<IVaultRecordset>(records);
    m_count = count;
    m_pOwner = owner;
    // From here on OnMultiSelectDelete can find the list, and the node's destructor can detach it.
    OpenLists().push_back(this);
}

// The list must leave OpenLists before it is gone, because the nodes call GetOwner on every
// pointer they find there.
CBackupRecordList::~CBackupRecordList() {
    std::erase(OpenLists(), this);
    m_cache.clear();
}

CConsoleNode* CBackupRecordList::GetOwner() {
    return m_pOwner;
}

// Answers from the cache alone: a row that is not cached gives an empty string and still S_OK. The
// caller frees the BSTR.
HRESULT CBackupRecordList::GetItemText(BSTR* text, LONG_PTR item) {
    if (!text) return E_POINTER;
    auto it = m_cache.find(LONG(item));
    *text = SysAllocString(it == m_cache.end() ? u"" : it->second.text[FieldName].c_str());
    return S_OK;
}

// Makes no call to the service: the row must have been brought in by CacheHint before, otherwise
// the answer is E_FAIL. A column outside the table succeeds and leaves the item's text untouched.
HRESULT CBackupRecordList::GetDisplayInfo(RESULTDATAITEM* item) {
    if (!m_records) return E_ABORT;
    if (!item) return E_POINTER;
    auto it = m_cache.find(LONG(item->nIndex));
    if (it == m_cache.end()) return E_FAIL;
    const int field = ColumnField(item->nCol);
    if (field < 0) return S_OK;
    // This points into the cached row and is not a copy. It holds only until the cache is cleared,
    // which CacheHint, Reload and DeleteItem do.
    item->str = const_cast<LPOLESTR>(it->second.text[field].c_str());
    return S_OK;
}

HRESULT CBackupRecordList::CacheHint(int first, int last) {
    if (!m_records) return E_ABORT;
    // The whole cache is dropped, not its oldest rows. The size is checked before filling, so the
    // cache can exceed the limit by the rows of one hint.
    if (m_cache.size() > kMaxCachedRows) m_cache.clear();
    while (first <= last && m_cache.count(first)) ++first;
    // Cached rows at the front of the range have been skipped by now: with 10 to 12 cached, a hint
    // for 10 to 20 starts at 13. A fully cached range ends here without touching the record set,
    // even during a delete.
    if (first > last) return S_OK;
    // DeleteSelected is running its dialog on this same record set, and a read now would move the
    // current record under it.
    if (m_bBusy) return E_FAIL;
    HRESULT hr = FillCache(first, last);
    // The box is left out for the input-synchronous case alone; the code itself is returned to the
    // caller either way.
    if (FAILED(hr) && hr != kCantCallOutInInputSyncCall) {
        platform::ComPtr<IConsole> console;
        if (m_pOwner && m_pOwner->GetOwner()) {
            IConsole2* c = m_pOwner->GetOwner()->GetConsole();
            console = platform::ComPtr<IConsole>(c, false);
        }
        ShowConsoleError(console.get(), IDS_SHOW_BACKUP_FAILED, ComError(hr));
    }
    return hr;
}

// Reads the range in one forward pass, where a row's index is also its position in the record set.
// Exceptions become result codes here, because CacheHint does not guard the call. Rows read before
// a failure stay cached.
HRESULT CBackupRecordList::FillCache(int first, int last) {
    try {
        ThrowIfFailed(m_records->MoveTo(first));
        for (int i = first; i <= last; ++i) {
            // Records deleted meanwhile (by another console) end the view before the
            // hinted range does: what is past its end is not read.
            VARIANT_BOOL eof = VARIANT_FALSE;
            ThrowIfFailed(m_records->IsEOF(&eof));
            if (eof != VARIANT_FALSE) break;
            // A cached row is not read again, but the cursor still has to step over it to stay
            // level with i. For 5 to 8 with 6 cached, rows 5, 7 and 8 are read and MoveNext runs
            // after all four.
            if (!m_cache.count(i)) m_cache.emplace(LONG(i), ReadBackupRow(m_records.get()));
            ThrowIfFailed(m_records->MoveNext());
        }
        return S_OK;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The new count is fetched first, so a failure leaves the old count and the cached rows as they
// were.
HRESULT CBackupRecordList::Reload() {
    if (!m_records) return E_UNEXPECTED;
    LONG count = 0;
    HRESULT hr = m_records->GetRecordCount(&count);
    if (FAILED(hr)) return hr;
    m_count = count;
    m_cache.clear();
    return S_OK;
}

HRESULT CBackupRecordList::OnSelect(int, CTVGComponent* component, bool, bool selected) {
    auto console = ConsoleOf(component);
    return SetItemVerbs(console.get(), selected, {MMC_VERB_DELETE, MMC_VERB_REFRESH});
}

HRESULT CBackupRecordList::GetHelpTopic(int, BSTR* topic) {
    if (!topic) return E_POINTER;
    *topic = SysAllocString(kHelpTopic);
    return S_OK;
}

// Works from the cached status, so opening the menu does not call the service. When insertion at
// the top is not allowed, or the row is not cached, nothing is added and the answer is still S_OK.
HRESULT CBackupRecordList::AddMenuItems(int index, IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_TOP)) return S_OK;
    auto it = m_cache.find(LONG(index));
    if (it == m_cache.end()) return S_OK;
    const DWORD status = it->second.status;
    // These four statuses allow sending to the recipients. Analysis needs the suspicious status,
    // so a suspicious row has that command enabled and the recipients one greyed.
    const bool spam = status == kVaultStatusSpam || status == kVaultStatusProbableSpam ||
                      status == kVaultStatusFormal || status == kVaultStatusObscene;
    struct Item {
        UINT name, statusText;
        LONG command;
        bool enabled;
    };
    const Item items[] = {
        {IDS_GET_FILE, IDS_GET_FILE_STATUS, kGetFileCommand, true},
        {IDS_SEND_ANALYSIS, IDS_SEND_ANALYSIS_STATUS, kSendForAnalysisCommand,
         status == kVaultStatusSuspicious},
        {IDS_SEND_RECIPIENTS, IDS_SEND_RECIPIENTS_STATUS, kSendToRecipientsCommand, spam},
    };
    for (const Item& i : items) {
        std::u16string name = LoadConsoleString(i.name);
        std::u16string text = LoadConsoleString(i.statusText);
        CONTEXTMENUITEM item{};
        // CONTEXTMENUITEM takes writable pointers, hence the local strings, which must live until
        // AddItem returns.
        item.strName = name.data();
        item.strStatusBarText = text.data();
        item.lCommandID = i.command;
        item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TOP;
        item.fFlags = i.enabled ? 0 : (MF_GRAYED | MF_DISABLED);
        HRESULT hr = callback->AddItem(&item);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT CBackupRecordList::Command(int index, CTVGComponent*, bool, IConsole* console,
                                   LONG commandId, IDataObject*) {
    // An empty list has no record for a command to act on.
    if (m_count <= 0 || !console) return E_ABORT;
    switch (commandId) {
        case kGetFileCommand:
            // No is the default button, and any answer but Yes, a box that failed to open
            // included, ends the command without an error.
            if (MessageBoxOf(console, IDS_GET_FILE_WARNING, {},
                             MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES)
                return S_OK;
            return GetFile(index, console);
        case kSendForAnalysisCommand:
            return SendForAnalysis(index, console);
        case kSendToRecipientsCommand:
            return SendToRecipients(index, console);
        default:
            return E_FAIL;
    }
}

// Reads the record's type and name to fill the save dialog, then streams the object to the chosen
// path through CRestoreObjectDlg. GuardConsole surrounds all of it, so the steps simply throw.
HRESULT CBackupRecordList::GetFile(int index, IConsole* console) {
    return GuardConsole(console, IDS_OPERATION_LEAD, [&]() -> HRESULT {
        if (!m_records) throw ComError(E_UNEXPECTED);
        HWND owner = ConsoleMainWindow(console);
        ThrowIfFailed(m_records->MoveTo(index));
        VariantHolder type(ReadField(m_records.get(), kColItemType));
        const LONG itemType = NumberOf(&type.v);
        std::u16string proposed, filter, extension;
        if (itemType != LONG(kVaultItemMessage)) {
            VariantHolder name(ReadField(m_records.get(), kColSourceFileName));
            // The stored name came with the mail: only its last element is offered,
            // so it cannot choose the folder the file goes to.
            if (name.v.vt == VT_BSTR) proposed = ::backup::SafeSaveName(TextOf(name.v));
            filter = LoadConsoleString(IDS_FILTER_ALL_FILES);
        } else {
            // A whole message has no stored name to offer, so the box starts with a pattern, and
            // eml is added to a name typed without an extension.
            proposed = u"*.eml";
            filter = LoadConsoleString(IDS_FILTER_MAIL);
            extension = u"eml";
        }
        // The dialog wants its filter as zero-separated strings with an empty one at the end. A
        // text such as "Mail|*.eml" gains two bars here, and turning every bar into a zero gives
        // both the separators and the end mark.
        filter += u"||";
        std::replace(filter.begin(), filter.end(), u'|', u'\0');
        std::vector<WCHAR> buffer(1024, 0);
        // At most 1022 of the 1024 zeroed characters are filled, so the name stays terminated
        // however long it is.
        std::copy_n(proposed.begin(), std::min<std::size_t>(proposed.size(), 1022), buffer.begin());
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = owner;
        ofn.lpstrFile = buffer.data();
        ofn.nMaxFile = DWORD(buffer.size());
        // A length of 2 means the resource text was empty and only the added separators are there.
        ofn.lpstrFilter = filter.size() > 2 ? filter.c_str() : nullptr;
        ofn.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
        ofn.Flags = OFN_OVERWRITEPROMPT | OFN_EXPLORER | OFN_ENABLESIZING;
        // Cancelling the dialog is not an error, and a dialog that failed to open ends the same
        // way, without a message.
        if (!GetSaveFileNameW(&ofn)) return S_OK;
        const std::u16string path(buffer.data());

        // Positioned again because the save dialog ran a message loop: a cache hint served
        // meanwhile moves the same record set, and the stream would come from another record.
        ThrowIfFailed(m_records->MoveTo(index));
        platform::ComPtr<IStream> stream;
        ThrowIfFailed(m_records->GetObjectStream(stream.put()));
        CRestoreObjectDlg dialog(stream.get(), path);
        dialog.DoModal(owner);
        const HRESULT result = dialog.Result();
        // S_FALSE is a success code, so ThrowIfFailed would let it through to the message saying
        // the file was saved.
        if (result == S_FALSE) return S_FALSE;
        ThrowIfFailed(result);
        std::u16string text = LoadConsoleString(IDS_SAVED_TO_FILE);
        const std::size_t at = text.find(u"%ls");
        // The three characters of the placeholder are replaced as plain text, so percent signs in
        // the path do no harm. A text without the placeholder is shown unchanged.
        if (at != std::u16string::npos) text.replace(at, 3, path);
        MessageBoxOf(console, 0, text, MB_OK | MB_ICONINFORMATION);
        return S_OK;
    });
}

HRESULT CBackupRecordList::SendForAnalysis(int index, IConsole* console) {
    return GuardConsole(console, IDS_OPERATION_LEAD, [&]() -> HRESULT {
        if (!m_records) throw ComError(E_UNEXPECTED);
        CWaitCursor wait;
        // The record set's commands act on its current record, so each command has to move there
        // first.
        ThrowIfFailed(m_records->MoveTo(index));
        ThrowIfFailed(m_records->SendForAnalysis());
        MessageBoxOf(console, IDS_SENT_FOR_ANALYSIS, {}, MB_OK | MB_ICONINFORMATION);
        return S_OK;
    });
}

HRESULT CBackupRecordList::SendToRecipients(int index, IConsole* console) {
    return GuardConsole(console, IDS_OPERATION_LEAD, [&]() -> HRESULT {
        if (!m_records) throw ComError(E_UNEXPECTED);
        CWaitCursor wait;
        ThrowIfFailed(m_records->MoveTo(index));
        // A failure is reported with its own code. A success code other than S_OK would pass
        // ThrowIfFailed, so it is tested separately and reported as 0x8007003A, the HRESULT of
        // error 58.
        const HRESULT hr = m_records->ResendToRecipients();
        ThrowIfFailed(hr);
        // Only S_OK says the message went out.
        if (hr != S_OK) throw ComError(HRESULT_FROM_WIN32(kErrorBadNetResponse));
        MessageBoxOf(console, IDS_SENT_TO_RECIPIENTS, {}, MB_OK | MB_ICONINFORMATION);
        return S_OK;
    });
}

HRESULT CBackupRecordList::DeleteItem(int index, CTVGComponent* component) {
    auto console = ConsoleOf(component);
    return GuardConsole(console.get(), IDS_OPERATION_LEAD, [&]() -> HRESULT {
        if (!m_records) throw ComError(E_UNEXPECTED);
        CWaitCursor wait;
        ThrowIfFailed(m_records->MoveTo(index));
        ThrowIfFailed(m_records->DeleteCurrent());
        // Every row after the deleted one moves up, so cached rows would show under the wrong
        // index: with row 4 gone, the old row 5 is now row 4.
        m_cache.clear();
        LONG count = 0;
        ThrowIfFailed(m_records->GetRecordCount(&count));
        m_count = count;
        // An owner-data list learns its new length from the snap-in; the rows in view
        // are asked for again.
        platform::ComPtr<IResultData> resultData;
        if (console && SUCCEEDED(console->QueryInterface(IID_IResultData, resultData.put_void())))
            resultData->SetItemCount(int(m_count), MMCLV_UPDATE_NOSCROLL);
        return S_OK;
    });
}

// Unlike the other commands, this one does not guard itself: a failed result is thrown, and
// OnMultiSelectDelete catches it through GuardConsole.
HRESULT CBackupRecordList::DeleteSelected(IResultData* resultData) {
    if (!m_records) return E_UNEXPECTED;
    HWND owner = nullptr;
    if (m_pOwner && m_pOwner->GetOwner()) {
        platform::ComPtr<IConsole2> console(m_pOwner->GetOwner()->GetConsole(), false);
        owner = ConsoleMainWindow(console.get());
    }
    // The modal dialog keeps processing messages, so the list can be asked for rows while records
    // are being deleted. CacheHint refuses uncached rows as long as this is set.
    m_bBusy = true;
    HRESULT result = E_FAIL;
    {
        // The inner block ends the dialog's life before the flag is cleared, so hints stay refused
        // until the dialog is done with the record set.
        CDeleteProgressDlg dialog(m_records.get(), resultData);
        dialog.DoModal(owner);
        result = dialog.Result();
    }
    m_bBusy = false;
    // Thrown only after the flag is cleared; otherwise a failed delete would leave the list
    // refusing every uncached row.
    ThrowIfFailed(result);
    return result;
}

// --- CBackupNode ---------------------------------------------------------------------

CBackupNode::CBackupNode(TVGComponentData* owner, CConsoleNode* server,
                         CServerConnection* connection)
    : CConsoleNode(owner, server),
      m_pConnection(connection),
      m_bRoot(true),
      m_strName(LoadConsoleString(IDS_BACKUP_ROOT)) {}

// A node below the root. It takes its caption from the caller, and with m_bRoot false it has no
// property sheet and no Properties verb.
CBackupNode::CBackupNode(TVGComponentData* owner, CConsoleNode* parent,
                         CServerConnection* connection, std::u16string name)
    : CConsoleNode(owner, parent),
      m_pConnection(connection),
      m_bRoot(false),
      m_strName(std::move(name)) {}

CBackupNode::~CBackupNode() {
    // A list the console still holds no longer has an owner to reach.
    for (CBackupRecordList* list : OpenLists())
        if (list->GetOwner() == this) list->DetachOwner();
}

GUID CBackupNode::GetNodeType() {
    return kBackupNodeType;
}

// Climbs past any number of nested backup nodes to the first ancestor of another kind, or null if
// there is none.
CConsoleNode* CBackupNode::Server() {
    CConsoleNode* node = this;
    while (node && dynamic_cast<CBackupNode*>(node)) node = node->GetParent();
    return node;
}

HRESULT CBackupNode::GetResultViewType(LPOLESTR* viewType, LONG* options) {
    // Null asks for no custom view. The options below make it an owner-data list, so rows are
    // fetched on demand through CBackupRecordList instead of being inserted.
    if (viewType) *viewType = nullptr;
    if (options)
        *options = MMC_VIEW_OPTIONS_NOLISTVIEWS | MMC_VIEW_OPTIONS_MULTISELECT |
                   MMC_VIEW_OPTIONS_OWNERDATALIST;
    // S_FALSE: the standard list (the console core takes S_OK for a view of the
    // node's own).
    return S_FALSE;
}

void CBackupNode::GetResultColumns(int* count, const ResultColumn** columns) {
    *columns = BackupColumns(count);
}

void CBackupNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

// Goes from the connection to the watchdog, its backup object and the getter, then runs the query
// with this node's conditions and the remembered sort. It does not return null: a call that
// succeeds but hands back nothing is thrown as an error too.
platform::ComPtr<IVaultRecordset> CBackupNode::OpenRecordset() {
    if (!m_pConnection) throw ComError(kNoConnection);
    platform::ComPtr<IWatchdog> watchdog = m_pConnection->GetWatchdog();
    if (!watchdog) throw ComError(kNoConnection);
    platform::ComPtr<IUnknown> backup;
    ThrowIfFailed(watchdog->GetBackup(backup.put()));
    if (!backup) throw ComError(E_FAIL);
    platform::ComPtr<IVaultGetter> getter;
    ThrowIfFailed(backup.As(&getter));
    QueryConditionList conditions;
    BuildConditions(&conditions);
    FieldOrder order{};
    // Declared outside the if below because order.name only borrows its buffer, which must last
    // until GetRecordset has returned.
    platform::Bstr orderName;
    const char16_t* sortName = m_bSortSet ? SortColumnName(m_nSortColumn) : nullptr;
    if (sortName) {
        orderName = Column(sortName);
        order.name = orderName.get();
        order.ascending = m_bSortAscending ? VARIANT_TRUE : VARIANT_FALSE;
    }
    platform::ComPtr<IVaultRecordset> records;
    ThrowIfFailed(getter->GetRecordset(conditions.data(), conditions.size(),
                                       sortName ? &order : nullptr, records.put()));
    if (!records) throw ComError(E_FAIL);
    return records;
}

// Sorting is done by the query: each call opens a new record set and wraps it in a new list, and
// does not reorder the old one. On failure the provider stays null.
HRESULT CBackupNode::SortResultItems(CTVGComponent* component, bool, const SortData* sort,
                                     IVirtualResultList** provider) {
    if (!provider) return E_POINTER;
    *provider = nullptr;
    auto console = ConsoleOf(component);
    // The order is kept in the node, so a later call without sort data repeats the last one. It is
    // stored before the query runs and therefore stays even if that fails.
    if (sort) {
        m_nSortColumn = sort->column;
        m_bSortAscending = sort->ascending;
        m_bSortSet = true;
    }
    return GuardConsole(console.get(), IDS_SHOW_BACKUP_FAILED, [&]() -> HRESULT {
        if (!console) throw ComError(E_UNEXPECTED);
        platform::ComPtr<IResultData> resultData;
        ThrowIfFailed(console->QueryInterface(IID_IResultData, resultData.put_void()));
        // No rows while the query runs.
        resultData->SetItemCount(0, 0);
        platform::ComPtr<IVaultRecordset> records = OpenRecordset();
        LONG count = 0;
        ThrowIfFailed(records->GetRecordCount(&count));
        if (count < 0) throw ComError(E_UNEXPECTED);
        CBackupRecordList* list = nullptr;
        // The list is not released here: the reference goes to the caller with the provider
        // pointer.
        ThrowIfFailed(CBackupRecordList::CreateObject(&list));
        list->Init(records.get(), count, this);
        // The console core sets the count once the list is its current one, so that
        // the rows it then asks for reach this list.
        *provider = list;
        return S_OK;
    });
}

HRESULT CBackupNode::OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) {
    auto console = ConsoleOf(component);
    if (!console) return S_FALSE;
    // The root's own sheet is its storage settings page.
    if (m_bRoot)
        return SetItemVerbs(console.get(), selecting, {MMC_VERB_REFRESH, MMC_VERB_PROPERTIES});
    return SetItemVerbs(console.get(), selecting, {MMC_VERB_REFRESH});
}

HRESULT CBackupNode::OnMultiSelect(CTVGComponent* component, bool selecting) {
    auto console = ConsoleOf(component);
    if (!console) return E_UNEXPECTED;
    platform::ComPtr<IConsoleVerb> verb;
    HRESULT hr = console->QueryConsoleVerb(verb.put());
    if (FAILED(hr)) return hr;
    hr = verb->SetVerbState(MMC_VERB_DELETE, ENABLED, TRUE);
    // Enabling is not enough, since a verb that is still hidden would not appear.
    if (SUCCEEDED(hr)) hr = verb->SetVerbState(MMC_VERB_DELETE, HIDDEN, FALSE);
    return hr;
}

HRESULT CBackupNode::GetMultiSelectNodeTypes(IResultData*, std::vector<GUID>* types) {
    types->clear();
    types->push_back(kBackupRecordNodeType);
    return S_OK;
}

HRESULT CBackupNode::OnMultiSelectDelete(CTVGComponent* component, IResultData* resultData,
                                         LPARAM) {
    if (!component) return E_INVALIDARG;
    // An earlier list of this node may still be held after a new sort. Lists are appended as they
    // are made, so letting the last match win picks the newest one that has records.
    CBackupRecordList* list = nullptr;
    for (CBackupRecordList* l : OpenLists())
        if (l->GetOwner() == this && l->Records()) list = l;
    if (!list) return E_UNEXPECTED;
    auto console = ConsoleOf(component);
    // The delete runs a modal dialog, during which the console may let go of the list. This
    // reference keeps it alive until DeleteSelected has returned.
    platform::ComPtr<CBackupRecordList> held(list);
    return GuardConsole(console.get(), IDS_OPERATION_LEAD,
                        [&] { return list->DeleteSelected(resultData); });
}

HRESULT CBackupNode::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
    if (!m_bRoot) return S_FALSE;
    return CreateBackupGeneralSheet(callback, handle, m_pConnection);
}

}  // namespace console::backup
