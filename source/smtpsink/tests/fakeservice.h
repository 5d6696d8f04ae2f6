// Test doubles of the service's side as the sink reaches it: configuration with the
// anti-spam sections and notification templates, a scanner that records what it was
// given to see, a backup front end and a notifier that record what they were handed,
// and a watchdog that hands them out.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "outsidecfg/asscannercfg.h"
#include "platform/comobj.h"
#include "smtpsink.h"

namespace smtpfake {

// The IDispatch half of a dual section interface, which the sink never calls.
template <class I>
struct NoDispatch : I {
    using Interface = I;
    // These four overrides complete the interface, so the section classes below implement just
    // their own accessors.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

// Getters answer from public fields or fixed values and setters refuse. The defaults differ from
// the 0 and 8 that CSpamFilterSettings starts with for the timeout and the junk boundary, so a
// test can tell a value that was read from one left at its default.
class [[gnu::visibility("hidden")]] ScannerSection final
    : public platform::ComObject<ScannerSection, NoDispatch<IASScannerCfg>> {
public:
    DWORD timeout = 200000, junk = 4;
    // A failure here hits getJunkBoundary alone; the section and its other values stay readable,
    // which gives a reading that breaks off part way.
    HRESULT junkAnswer = S_OK;

    HRESULT getEngineNumber(DWORD * v) override {
        // The comma operator stores the value first and then yields S_OK as the result; the other
        // one-line getters work the same way.
        return *v = 4, S_OK;
    }
    HRESULT setEngineNumber(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getScanTimeout(DWORD * v) override {
        return *v = timeout, S_OK;
    }
    HRESULT setScanTimeout(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getBlockBoundary(DWORD * v) override {
        return *v = 6, S_OK;
    }
    HRESULT setBlockBoundary(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getJunkBoundary(DWORD * v) override {
        if (FAILED(junkAnswer)) return junkAnswer;
        return *v = junk, S_OK;
    }
    HRESULT setJunkBoundary(DWORD) override {
        return E_NOTIMPL;
    }
};

// One rule in plain C++ types that a test can assign without handling BSTRs;
// RulesSection::getAction turns it into an ASActionT. Left alone, it passes the message with no
// backup and no mark.
struct Rule {
    LONG asat = asatPass;
    DWORD save = 0;
    DWORD insertMark = 0;
    std::u16string mark;
    LONG place = asmpAtTheBeginning;
};

// Holds one rule for each of the four indices getAction accepts. Changing a field takes effect at
// the next getter call, as nothing is cached here.
class [[gnu::visibility("hidden")]] RulesSection final
    : public platform::ComObject<RulesSection, NoDispatch<IASRulesCfg>> {
public:
    DWORD enabled = 1;
    Rule rules[4];

    HRESULT getEnabled(DWORD * v) override {
        return *v = enabled, S_OK;
    }
    HRESULT setEnabled(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getFilteringFlags(DWORD * v) override {
        return *v = 0, S_OK;
    }
    HRESULT setFilteringFlags(DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT getRBLChoice(ASRBLT * v) override {
        return *v = asrblPremium, S_OK;
    }
    HRESULT setRBLChoice(ASRBLT) override {
        return E_NOTIMPL;
    }
    HRESULT getAction(ASActionForT i, ASActionT * out) override {
        // Keeps the index inside rules; on refusal the caller's structure is not written.
        if (i < 0 || i > 3) return E_INVALIDARG;
        const Rule& r = rules[i];
        *out = ASActionT{};
        // The cast is unchecked, so a test can put a number in asat that is no enumerator and see
        // how an unknown action is handled.
        out->asat = ASActionTypeT(r.asat);
        out->dwSave = r.save;
        out->asmrk.dwInsertMark = r.insertMark;
        // Each call allocates a new string, which the caller must free. An empty mark becomes a
        // BSTR of length 0, not a null one, so the "null mark" case of CSpamSettingsCache::Rule
        // does not come from an empty mark here.
        out->asmrk.bsMarkString = SysAllocStringLen(r.mark.data(), UINT(r.mark.size()));
        out->asmrk.asmp = ASMarkPlaceT(r.place);
        return S_OK;
    }
    HRESULT setAction(ASActionForT, ASActionT) override {
        return E_NOTIMPL;
    }
};

// One enabled template for every type: subject "%SUBJECT%", body "%ACTION%", mail to
// the list and to the recipients, an event-log entry.
class [[gnu::visibility("hidden")]] NoticeSection final
    : public platform::ComObject<NoticeSection, NoDispatch<INoticeCfg>>{
        public : HRESULT addNotification(NotifyItemT) override{return E_NOTIMPL;
}  // namespace smtpfake
HRESULT delNotification(GUID) override {
    return E_NOTIMPL;
}
HRESULT setNotification(GUID, NotifyItemT) override {
    return E_NOTIMPL;
}
HRESULT getNotifications(UINT*, NotifyItemT**) override {
    return E_NOTIMPL;
}
HRESULT getNotificationsByType(NotifyTypeT type, UINT* count, NotifyItemT** items) override {
    // The array and its strings pass to the caller, hence the COM task allocator and fresh BSTRs
    // on each call. The structure is cleared next, so fields not set below are zero or null.
    auto* item = static_cast<NotifyItemT*>(CoTaskMemAlloc(sizeof(NotifyItemT)));
    *item = NotifyItemT{};
    // Echoes the type asked for, so the same template matches whichever category is being
    // notified.
    item->type = type;
    item->dwEnabled = 1;
    item->bsSubj = SysAllocString(u"%SUBJECT%");
    item->bsBody = SysAllocString(u"%ACTION%");
    item->dwEmailNotifyEnabled = 1;
    item->bsEmailNotifyTo = SysAllocString(u"admin@example.com");
    item->dwEmailNotifyRecvers = 1;
    item->dwEvtlogNotifyEnabled = 1;
    *count = 1;
    *items = item;
    return S_OK;
}
HRESULT getNotificationAddr(BSTR*) override {
    return E_NOTIMPL;
}
HRESULT setNotificationAddr(BSTR) override {
    return E_NOTIMPL;
}
}
;

// Hands out the sections a test has put in its pointers. A pointer left null acts as a section
// that does not exist, while unreadable makes every request fail, and the two give different
// results.
class [[gnu::visibility("hidden")]] Config final : public platform::ComObject<Config, ICfgMgr> {
public:
    platform::ComPtr<ScannerSection> scanner;
    platform::ComPtr<RulesSection> rules;
    platform::ComPtr<NoticeSection> notice;
    bool unreadable = false;
    // The commit stamps handed out with the sections (zero: none, like a section
    // without data).
    FILETIME scannerStamp{}, rulesStamp{};

    HRESULT RequestObject(BSTR, REFIID iid, BOOL, IUnknown * *out, FILETIME * stamp) override {
        if (unreadable) return E_FAIL;
        // Written before the section is looked up, so a request for a missing section still gets a
        // stamp. Any interface other than the scanner section, the notice section included, gets
        // rulesStamp. To make cached settings look outdated, a test changes one of the two stamps.
        if (stamp) *stamp = iid == IID_IASScannerCfg ? scannerStamp : rulesStamp;
        // Stays null for an unknown interface and for a known one whose pointer is null, since
        // casting a null pointer gives null; both end at the same "no such section" answer.
        IUnknown* p = nullptr;
        if (iid == IID_IASScannerCfg)
            p = static_cast<IASScannerCfg*>(scanner.get());
        else if (iid == IID_IASRulesCfg)
            p = static_cast<IASRulesCfg*>(rules.get());
        else if (iid == IID_INoticeCfg)
            p = static_cast<INoticeCfg*>(notice.get());
        // Like a configuration that has no such section.
        if (!p) return cfgerr::kNoSubsetDef;
        // This reference is for the caller to release; the configuration keeps its own in the
        // member.
        p->AddRef();
        *out = p;
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override {
        return E_NOTIMPL;
    }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT UnregNotification(DWORD) override {
        return E_NOTIMPL;
    }
};

// Reads the object it is asked to scan from the store, as an engine would.
class [[gnu::visibility("hidden")]] Scanner final
    : public platform::ComObject<Scanner, IScannerMgr, IScannerMgrControl> {
public:
    // May be left null: scans then still answer, but seen stays empty.
    platform::ComPtr<IBlobStore> store;
    DWORD status = sresultAvClean;
    DWORD verdict = 0;
    HRESULT answer = S_OK;
    int refusals = 0;  // checks refused as by a full queue before `answer` is given
    // Atomic so that a test may read the counts while another thread is calling; seen, refusals
    // and the last arguments have no such protection.
    std::atomic<int> scans{0}, inits{0}, terms{0};
    std::string seen;
    DWORD lastFlags = 0, lastLimit = 0;

    HRESULT ScanAsync(GUID, IUnknown*, DWORD, DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    // Goes through refusal, recording, reading and answer in that order, so a failing scan still
    // shows what it was given.
    HRESULT Scan(GUID id, DWORD flags, DWORD limit, ScanResultT * result) override {
        // A refused call touches neither scans nor seen. With refusals at 2, two calls return
        // E_OUTOFMEMORY, the third is carried out and scans is then 1.
        if (refusals > 0) return --refusals, E_OUTOFMEMORY;
        ++scans;
        lastFlags = flags;
        lastLimit = limit;
        // Keeps the content of the latest scan only, not a sum over several.
        seen.clear();
        platform::ComPtr<IBlobStream> object;
        platform::ComPtr<IStream> stream;
        // An object that cannot be opened, or offers no IStream, does not fail the scan; the test
        // notices it by seen being empty.
        if (store && SUCCEEDED(store->OpenObject(id, object.put())) &&
            SUCCEEDED(object.As(&stream))) {
            char buf[4096];
            // A read of 0 bytes ends the loop. Appending by count rather than as a C string keeps
            // zero bytes in the content: 10000 bytes in full reads arrive as 4096, 4096 and 1808.
            ULONG n = 0;
            while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) seen.append(buf, n);
        }
        // On failure the result structure is left as the caller passed it, so no verdict can be
        // taken from it.
        if (FAILED(answer)) return answer;
        result->dwStatus = status;
        result->dwVerdict = verdict;
        return S_OK;
    }
    HRESULT Reserved5(DWORD, DWORD, DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT Reserved6() override {
        return E_NOTIMPL;
    }
    HRESULT ReloadSettings() override {
        return S_OK;
    }
    HRESULT Init(BSTR name) override {
        // Counted before the name is checked, so a refused Init shows up as well.
        ++inits;
        // The null test comes first because a string must not be built from a null pointer. Any
        // name but this exact one is refused, which pins down how the sink introduces itself.
        return name && std::u16string(name) == u"ExchangeSmtpEvents" ? S_OK : E_INVALIDARG;
    }
    HRESULT Term() override {
        ++terms;
        return S_OK;
    }
    HRESULT GetClientName(BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT RestartEngines() override {
        return E_NOTIMPL;
    }
};

// Records each backup request instead of storing anything, in the order the requests arrive.
class [[gnu::visibility("hidden")]] Vault final : public platform::ComObject<Vault, IVaultPut> {
public:
    struct Put {
        GUID id;
        DWORD status, reason, itemType;
        bool nameIsNull;
        std::u16string from, to, subject;
    };
    std::vector<Put> puts;
    HRESULT answer = S_OK;
    // What the context answered when the backup was taken (to see the order).
    std::string responseAtPut;
    // Optional; points at the response string of a Context, which must outlive the calls to Put.
    // An empty responseAtPut after a backup shows that the backup came before the answer was set.
    std::string* response = nullptr;

    // Copies the texts, so the record stays readable after the caller's item is gone. Null texts
    // are stored as empty ones and cannot be told from them later; only the source file name has
    // its null noted, in nameIsNull.
    HRESULT Put(GUID id, const BackupItem* item) override {
        puts.push_back({id, item->status, item->reason, item->item_type,
                        item->source_file_name == nullptr, item->msg_from ? item->msg_from : u"",
                        item->msg_to ? item->msg_to : u"",
                        item->msg_subject ? item->msg_subject : u""});
        if (response) responseAtPut = *response;
        // Given after recording, so a backup that fails still appears in puts.
        return answer;
    }
};

// Collects the messages it is asked to send, one entry per channel call. A test that reads sent
// while notifications may still arrive must hold mu.
class [[gnu::visibility("hidden")]] Notifier final
    : public platform::ComObject<Notifier, INotifier> {
public:
    struct Sent {
        DWORD channel;
        std::u16string to, subject, body;
    };
    std::mutex mu;
    std::vector<Sent> sent;
    HRESULT Init(IUnknown*) override {
        return S_OK;
    }
    HRESULT Term() override {
        return S_OK;
    }
    // The unnamed second argument is not recorded. Null texts become empty strings, which also
    // avoids building a string from a null pointer.
    HRESULT Notify(DWORD channel, BSTR, BSTR to, BSTR subject, BSTR body) override {
        std::lock_guard lock(mu);
        sent.push_back({channel, to ? to : u"", subject ? subject : u"", body ? body : u""});
        return S_OK;
    }
};

// The way to the other doubles: configuration, backup and notifier are handed out from its
// members, and the remaining getters refuse. The scanner is not among them, so a test has to
// supply it by another route.
class [[gnu::visibility("hidden")]] Watchdog final
    : public platform::ComObject<Watchdog, IWatchdog> {
public:
    platform::ComPtr<Config> config;
    platform::ComPtr<Vault> vault;
    platform::ComPtr<Notifier> notifier;
    // Atomic so that a test can take the service away while other threads use it. Hand and NoOp
    // read it on each call, so setting it back to true brings the service back.
    std::atomic<bool> alive{true};

    HRESULT Reserved(DWORD, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT GetScanKeeper(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetUpdaterFacade(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetServiceLog(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetLogFacade(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetStatMgr(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetReportMgr(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetReportFacade(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetUpdater(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetTasker(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetNotifierFacade(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetOutbreakPreventer(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetEventBroker(IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT GetConfig(IUnknown * *out) override {
        // The cast selects the interface whose IUnknown is returned; a null member stays null and
        // makes Hand answer E_FAIL.
        return Hand(static_cast<ICfgMgr*>(config.get()), out);
    }
    HRESULT GetBackup(IUnknown * *out) override {
        return Hand(static_cast<IVaultPut*>(vault.get()), out);
    }
    HRESULT GetNotifier(IUnknown * *out) override {
        return Hand(static_cast<INotifier*>(notifier.get()), out);
    }
    // A service gone away answers every call with the platform's "server unavailable".
    HRESULT NoOp(DWORD) override {
        return alive ? S_OK : HRESULT(0x800706BA);
    }

private:
    // Shared by the three getters that give something out. Being gone is checked before a missing
    // object, so a stopped service gives the same error whatever it holds. On either failure the
    // out pointer is not written.
    HRESULT Hand(IUnknown * p, IUnknown * *out) {
        if (!alive) return HRESULT(0x800706BA);
        if (!p) return E_FAIL;
        // Adds the caller's reference, so what was handed out stays usable even after the watchdog
        // itself is released.
        p->AddRef();
        *out = p;
        return S_OK;
    }
};

}  // namespace smtpfake
