// The backup store front end: queue, workers and storage binding.
#include "backupvaultimpl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/logevent.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wintime.h"
#include "recordcommands.h"
#include "sections/updstatcfg.h"
#include "streamstore/iblobstore.h"

namespace backup {

namespace {

// Goes out as the unit field of each kEvtStepFailed event, next to one of the line constants
// below, so the pair identifies the step that failed.
constexpr const WCHAR* kUnit = u"backupvaultimpl";

// Copies by the stored length, not up to the first null character, so embedded nulls survive. Null
// stays null, and a failed allocation also yields null.
BSTR Dup(BSTR s) {
    return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
}

// The braced text form takes 38 characters and a terminator, so 64 is ample. The zeroed buffer
// makes a failed conversion read as an empty string.
std::u16string GuidText(const GUID& g) {
    WCHAR buf[64] = {};
    StringFromGUID2(g, buf, 64);
    return buf;
}

using platform::Bstr;
using platform::ComPtr;

// The configuration namespace the front end reads its sections from.
Bstr LocalNamespace() {
    // A failed allocation reads as a null (default) namespace, as it always has.
    return Bstr::Attach(SysAllocString(u"local"));
}

// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineReadSettings = 203;
constexpr int kLineStartThreads = 225;
constexpr int kLineBindStorage = 315;
constexpr int kLinePutToStorage = 395;
constexpr int kLinePutNoItem = 419;
// Shared by a put before Init and a put that finds Term under way; both answer E_FAIL.
constexpr int kLinePutNotInitialised = 437;
// Shared by two refusals that the HRESULT tells apart: ERROR_TIMEOUT when the first bind took too
// long, E_ABORT when no workers are wanted.
constexpr int kLinePutRefused = 443;
constexpr int kLinePutBasesTime = 472;
constexpr int kLineGetNotReady = 497;
constexpr int kLineGetNoStorage = 504;
constexpr int kLineGetNoGetter = 508;
constexpr int kLineGetRecordset = 511;
constexpr int kLineTerm = 565;

}  // namespace

// The assignment brings over the plain fields but also the caller's string pointers, so each of
// the six strings must then be replaced by a copy. A string field added to BackupItem needs a line
// here and in FreeBackupItem, or two owners would free it.
void CopyBackupItem(const BackupItem& from, BackupItem* to) {
    *to = from;
    to->source_file_name = Dup(from.source_file_name);
    to->msg_from = Dup(from.msg_from);
    to->msg_to = Dup(from.msg_to);
    to->msg_cc = Dup(from.msg_cc);
    to->msg_bcc = Dup(from.msg_bcc);
    to->msg_subject = Dup(from.msg_subject);
}

// Frees only the strings, not the item itself. Nulling each pointer makes a second call harmless,
// which Put relies on when it frees its entry on every path.
void FreeBackupItem(BackupItem* item) {
    for (BSTR* s : {&item->source_file_name, &item->msg_from, &item->msg_to, &item->msg_cc,
                    &item->msg_bcc, &item->msg_subject}) {
        SysFreeString(*s);
        *s = nullptr;
    }
}

// A failed conversion or formatting step gives an empty text, just as a zero time does, so callers
// need no error path.
std::u16string FileTimeText(const FILETIME& ft) {
    if (ft.dwLowDateTime == 0 && ft.dwHighDateTime == 0) return {};
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st)) return {};
    WCHAR date[64], time[64];
    if (!GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 64)) return {};
    if (!GetTimeFormatW(LOCALE_USER_DEFAULT, LOCALE_NOUSEROVERRIDE, &st, nullptr, time, 64))
        return {};
    return std::u16string(date) + u" " + time;
}

// Workers hold a raw pointer to this object, so Term has to join them before any member goes away.
CBackupVault::~CBackupVault() {
    Term();
    std::lock_guard lock(m_queueLock);
    for (auto& e : m_queue) DropEntry(e, E_ABORT);
    m_queue.clear();
}

// Both events are manual-reset and start unsignalled. The work event stays set until a worker
// finds nothing to do and resets it; the ready event is set after a bind attempt and nothing
// resets it, so later puts and readers pass straight through.
HRESULT CBackupVault::FinalConstruct() {
    m_workEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_readyEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_workEvent || !m_readyEvent) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

// Hands the HRESULT back unchanged so that callers can report and return in one statement.
HRESULT CBackupVault::Fail(HRESULT hr, int line) {
    logevent::Report(kEvtStepFailed, {kUnit, logevent::Int(line), hr});
    return hr;
}

// Takes no lock on purpose: Put reaches it through DropEntry with m_queueLock held, and a
// std::mutex locked twice by one thread would deadlock.
void CBackupVault::DeleteObject(const GUID& id) {
    if (m_store) m_store->DeleteObject(id);
}

// The caller must already have taken the entry out of circulation. The report comes first because
// it reads the strings that the last step frees.
void CBackupVault::DropEntry(BackupQueueEntry& e, HRESULT why) {
    std::u16string id = GuidText(e.objectId);
    logevent::Report(kEvtBackupLost,
                     {id, e.item.source_file_name, e.item.msg_from, e.item.msg_subject, why});
    DeleteObject(e.objectId);
    FreeBackupItem(&e.item);
}

// Only IVaultPut is claimed, which matches the GUID that Term puts into its error object.
HRESULT CBackupVault::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IVaultPut ? S_OK : S_FALSE;
}

// Holds the init lock to the end, so a concurrent Put or GetRecordset waits at its own check and
// then sees either a finished start or none. A repeated call changes nothing and answers S_FALSE.
HRESULT CBackupVault::Init(IUnknown* cfgMgr, IUnknown* blobStore) {
    std::lock_guard init(m_initLock);
    if (m_initialised) return S_FALSE;
    if (!cfgMgr || !blobStore) return E_POINTER;
    ComPtr<ICfgMgr> cfg;
    ComPtr<IBlobStore> store;
    {
        std::lock_guard lock(m_queueLock);
        // Term leaves this flag set; unless it is cleared, LoadSettings would start no threads
        // after a Term.
        m_stop = false;
        m_cfg.reset();
    }
    HRESULT hr = cfgMgr->QueryInterface(IID_ICfgMgr, cfg.put_void());
    if (FAILED(hr)) return hr;
    hr = blobStore->QueryInterface(IID_IBlobStore, store.put_void());
    if (FAILED(hr)) return hr;
    {
        std::lock_guard lock(m_queueLock);
        m_cfg = std::move(cfg);
        m_store = std::move(store);
    }
    // Must run after the queue lock is released, because LoadSettings takes that lock itself.
    hr = LoadSettings();
    if (FAILED(hr)) return hr;
    m_initialised = true;
    return S_OK;
}

HRESULT CBackupVault::ReloadSettings() {
    {
        std::lock_guard init(m_initLock);
        if (!m_initialised) return E_FAIL;
    }
    // Runs without the init lock. If Term starts meanwhile, m_stop, tested under the queue lock,
    // keeps LoadSettings from adding threads.
    return LoadSettings();
}

// Takes its own reference to the configuration manager under the lock and calls it after
// unlocking, so the manager stays alive even if Term clears m_cfg meanwhile. A successful request
// that yields no section counts as E_FAIL.
HRESULT CBackupVault::ReadVaultSection(ComPtr<IVaultCfg>* out) {
    out->reset();
    ComPtr<ICfgMgr> cfg;
    {
        std::lock_guard lock(m_queueLock);
        cfg = m_cfg;
    }
    if (!cfg) return E_FAIL;
    ComPtr<IUnknown> section;
    HRESULT hr =
        cfg->RequestObject(LocalNamespace().get(), IID_IVaultCfg, FALSE, section.put(), nullptr);
    if (FAILED(hr)) return hr;
    if (!section) return E_FAIL;
    return section->QueryInterface(IID_IVaultCfg, out->put_void());
}

// Applies the limits, tops up the workers and asks one of them to bind the storage. Success
// therefore means that the settings were read and at least one worker is registered, not that the
// storage is usable. If reading fails, the previous limits and threads stay as they were.
HRESULT CBackupVault::LoadSettings() {
    HRESULT hr = S_OK;
    DWORD maxBuffer = 0, threads = 0;
    {
        ComPtr<IVaultCfg> vault;
        hr = ReadVaultSection(&vault);
        if (SUCCEEDED(hr)) hr = vault->getMaxBufferSize(&maxBuffer);
        if (SUCCEEDED(hr)) hr = vault->getWorkingThreadCount(&threads);
    }
    if (FAILED(hr)) {
        Fail(hr, kLineReadSettings);
    } else {
        HRESULT createFailure = S_OK;
        {
            std::lock_guard lock(m_queueLock);
            m_reload = true;
            // Out-of-range settings are pulled to the nearest bound: a buffer of 20 becomes 100
            // and 50000 becomes 10000, while 0 threads become 1 and 80 become 50.
            m_queueLimit = std::clamp<DWORD>(maxBuffer, 100, 10000);
            m_wanted = std::clamp<DWORD>(threads, 1, 50);
            while (!m_stop && m_threads.size() < m_wanted) {
                DWORD tid = 0;
                // The new thread's first step is to take the queue lock held here, so it cannot
                // look at m_threads before its handle is registered.
                HANDLE h = CreateThread(nullptr, 0, &CBackupVault::ThreadProc, this, 0, &tid);
                if (!h) {
                    createFailure = HRESULT_FROM_WIN32(GetLastError());
                    // Lowering the target is what ends the loop after a failure. With 4 wanted and
                    // 3 running, a failed creation leaves 3 wanted, and the call still succeeds
                    // with those 3.
                    --m_wanted;
                    continue;
                }
                if (auto it = m_threads.find(tid); it != m_threads.end()) CloseHandle(it->second);
                m_threads[tid] = h;
            }
            if (m_threads.empty()) hr = FAILED(createFailure) ? createFailure : E_FAIL;
        }
        if (FAILED(hr))
            Fail(hr, kLineStartThreads);
        else
            SetEvent(m_workEvent.get());
    }
    logevent::Report(kEvtSettingsLoaded, {hr});
    return hr;
}

// Runs on a worker, one bind at a time thanks to m_binding. The same ProgID reloads the bound
// storage in place; a different one creates and initialises a new storage before the old one is
// ended. The result says whether some storage is usable, not whether this attempt worked.
bool CBackupVault::ReloadStorage() {
    HRESULT hr = S_OK;
    Bstr configured;
    {
        ComPtr<IVaultCfg> vault;
        hr = ReadVaultSection(&vault);
        if (SUCCEEDED(hr)) hr = vault->getPhysStrgProgId(configured.put());
    }
    std::u16string wanted =
        configured.get() ? std::u16string(configured.get(), SysStringLen(configured.get())) : u"";
    if (SUCCEEDED(hr)) {
        std::u16string bound;
        ComPtr<IUnknown> storage;
        {
            std::lock_guard lock(m_queueLock);
            bound = m_progId;
        }
        if (bound == wanted && !wanted.empty()) {
            {
                std::lock_guard lock(m_queueLock);
                storage = m_storage;
            }
            ComPtr<IVaultInit> init;
            hr = storage ? storage->QueryInterface(IID_IVaultInit, init.put_void()) : E_FAIL;
            if (SUCCEEDED(hr)) hr = init->ReloadSettings();
        } else {
            CLSID clsid{};
            hr = CLSIDFromProgID(wanted.c_str(), &clsid);
            if (SUCCEEDED(hr))
                hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, storage.put_void());
            ComPtr<IVaultInit> init;
            if (SUCCEEDED(hr)) hr = storage->QueryInterface(IID_IVaultInit, init.put_void());
            if (SUCCEEDED(hr)) {
                ComPtr<ICfgMgr> cfg;
                {
                    std::lock_guard lock(m_queueLock);
                    cfg = m_cfg;
                }
                hr = cfg ? init->Init(cfg.get(), m_store.get()) : E_FAIL;
            }
            init.reset();
            // Ends the storage's work; it stays referenced by whoever holds it.
            auto term = [](IUnknown* unit) {
                ComPtr<IVaultInit> ending;
                if (SUCCEEDED(unit->QueryInterface(IID_IVaultInit, ending.put_void())))
                    ending->Term();
            };
            if (SUCCEEDED(hr)) {
                // Nothing is published until the new storage has passed Init. If A is bound and
                // the newly named B fails to start, m_storage and m_progId still describe A.
                std::lock_guard lock(m_queueLock);
                if (!m_stop) {
                    if (m_storage) term(m_storage.get());
                    m_storage = std::move(storage);
                    m_progId = wanted;
                } else {
                    // Term has begun, so the new storage is ended here instead of being published;
                    // the old one remains in m_storage for Term to end.
                    term(storage.get());
                }
            }
        }
    }
    if (SUCCEEDED(hr)) return true;
    Fail(hr, kLineBindStorage);
    std::lock_guard lock(m_queueLock);
    // After a failed attempt an earlier storage may still be bound, and the workers then carry on
    // with it.
    return static_cast<bool>(m_storage);
}

DWORD CBackupVault::ThreadProc(LPVOID self) {
    platform::SetCurrentThreadName("BackupWorker");
    // The worker makes its COM calls in the multithreaded apartment; WorkerLoop's interface
    // pointers are locals, so they are released before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static_cast<CBackupVault*>(self)->WorkerLoop();
    CoUninitialize();
    return 0;
}

// The outer loop sleeps on the work event and the inner loop works until nothing is left. Each
// pass decides under the queue lock in a fixed order: stop, leave as surplus, rebind, take a
// request. The slow calls to the storage happen after the lock is released.
void CBackupVault::WorkerLoop() {
    const DWORD me = GetCurrentThreadId();
    bool surplus = false;
    for (;;) {
        {
            std::lock_guard lock(m_queueLock);
            if (m_stop || surplus) break;
        }
        WaitForSingleObject(m_workEvent.get(), INFINITE);
        for (;;) {
            BackupQueueEntry entry;
            bool haveEntry = false, reload = false;
            {
                std::lock_guard lock(m_queueLock);
                // Stopping does not drain the queue; Term drops what remains once the workers have
                // ended.
                if (m_stop) break;
                // Checked under the same lock as the registry, so two workers never
                // both decide to stay when one is too many.
                if (m_wanted < m_threads.size()) {
                    surplus = true;
                    if (auto it = m_threads.find(me); it != m_threads.end()) {
                        // The handle moves to m_finished so that Term can still wait for it and
                        // close it. Unregistering at once lowers the count for the next worker:
                        // with 4 registered and 2 wanted, two leave and the third finds 2 < 2
                        // false.
                        m_finished.push_back(it->second);
                        m_threads.erase(it);
                    }
                    break;
                }
                // One bind at a time: a reload asked for during a bind is taken
                // when that bind ends, so it compares against what was bound.
                if (m_reload && !m_binding) {
                    reload = true;
                    m_reload = false;
                    m_binding = true;
                } else if (!m_queue.empty() && (m_storage || !m_binding)) {
                    // While the first storage is being bound, requests wait for it
                    // rather than being taken by another worker and lost.
                    entry = m_queue.front();
                    // The entry was copied with its string pointers, so popping passes ownership
                    // to this worker, which must free or drop it.
                    m_queue.pop_front();
                    haveEntry = true;
                } else {
                    // Resetting under the queue lock loses no wake-up: Put queues under the same
                    // lock and sets the event afterwards, so a request added after this check
                    // signals again.
                    ResetEvent(m_workEvent.get());
                    break;
                }
            }
            if (reload) {
                const bool bound = ReloadStorage();
                std::deque<BackupQueueEntry> stranded;
                {
                    std::lock_guard lock(m_queueLock);
                    m_binding = false;
                    // Wakes the others: to take what waited for the bind, or to leave
                    // when no storage can be used. What was queued for the storage
                    // then has no worker left to take it: it is lost, and said so.
                    if (!bound) {
                        // A target of 0 makes every worker leave, this one included, and makes Put
                        // refuse until a later settings load raises it again.
                        m_wanted = 0;
                        stranded.swap(m_queue);
                    }
                    SetEvent(m_workEvent.get());
                    // Set after a failed bind too, so that waiting callers wake and get their
                    // refusal instead of running into the timeout.
                    SetEvent(m_readyEvent.get());
                }
                for (auto& e : stranded) DropEntry(e, E_ABORT);
            }
            if (haveEntry) {
                ComPtr<IUnknown> storage;
                {
                    std::lock_guard lock(m_queueLock);
                    // A separate reference keeps this storage alive through the put even if
                    // another worker swaps in a new one meanwhile.
                    storage = m_storage;
                }
                HRESULT hr = E_ABORT;
                if (storage) {
                    ComPtr<IVaultPut> put;
                    hr = storage->QueryInterface(IID_IVaultPut, put.put_void());
                    if (SUCCEEDED(hr)) {
                        hr = put->Put(entry.objectId, &entry.item);
                    } else {
                        Fail(hr, kLinePutToStorage);
                        std::lock_guard lock(m_queueLock);
                        // A storage without IVaultPut can take no request at all, so the workers
                        // are told to leave as after a failed bind.
                        m_wanted = 0;
                        SetEvent(m_workEvent.get());
                    }
                }
                storage.reset();
                if (FAILED(hr)) {
                    DropEntry(entry, hr);
                } else {
                    // The object goes only after the storage's Put has returned success, since the
                    // storage is given the content by this id.
                    DeleteObject(entry.objectId);
                    FreeBackupItem(&entry.item);
                }
            }
        }
    }
    std::lock_guard lock(m_queueLock);
    // Finds nothing if the worker already left as surplus or Term has taken its handle, so each
    // handle ends up with a single closer.
    if (auto it = m_threads.find(me); it != m_threads.end()) {
        m_finished.push_back(it->second);
        m_threads.erase(it);
    }
}

// Returns once the request is queued, without waiting for the storage. The trace precedes the
// state checks, so refused puts show up in it as well.
HRESULT CBackupVault::Put(GUID objectId, const BackupItem* item) {
    if (!item) return Fail(E_INVALIDARG, kLinePutNoItem);
    std::u16string id = GuidText(objectId);
    std::u16string when = FileTimeText(item->msg_ts);
    logevent::Report(kEvtPutTrace,
                     {id, item->source_file_name, logevent::Unsigned(item->status),
                      logevent::Unsigned(item->reason), logevent::Unsigned(item->item_type),
                      item->msg_from, item->msg_to, item->msg_cc, item->msg_subject, when});
    {
        // The init lock covers only this check; holding it through the wait below would keep Term
        // from setting m_stop.
        std::lock_guard init(m_initLock);
        if (!m_initialised) return Fail(E_FAIL, kLinePutNotInitialised);
    }
    // The first puts wait for the first bind: a storage that cannot be bound must
    // refuse them, not take them into a queue no worker will ever empty. The wait
    // ends early at Term, and with an error when the bind takes too long.
    for (const ULONGLONG deadline = GetTickCount64() + kStorageReadyWaitMs;
         WaitForSingleObject(m_readyEvent.get(), 50) != WAIT_OBJECT_0;) {
        {
            std::lock_guard lock(m_queueLock);
            if (m_stop) return Fail(E_FAIL, kLinePutNotInitialised);
        }
        // Tested only after a 50 ms wait has run out, so a put always waits at least one slice;
        // 30000 ms allows roughly 600 of them.
        if (GetTickCount64() >= deadline)
            return Fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), kLinePutRefused);
    }
    BackupQueueEntry entry;
    entry.objectId = objectId;
    // The strings are copied before the queue lock is taken, which keeps these allocations from
    // holding up the workers.
    CopyBackupItem(*item, &entry.item);
    HRESULT hr = S_OK;
    bool refused = false;
    {
        std::lock_guard lock(m_queueLock);
        if (m_stop) {
            hr = E_FAIL;
        } else if (m_wanted == 0) {
            // Checked under the lock that queues, so a bind failing meanwhile cannot
            // leave this request behind the workers that have left.
            refused = true;
        } else {
            // The current time is the fallback. The database time replaces it when the
            // configuration supplies one; a failure there is reported but does not stop the put.
            GetSystemTimeAsFileTime(&entry.item.bases_ts);
            HRESULT bases = E_FAIL;
            // These calls run with the queue lock held, so the configuration manager must not call
            // back into this object on the same thread.
            if (m_cfg) {
                ComPtr<IUnknown> section;
                bases = m_cfg->RequestObject(LocalNamespace().get(), IID_IUpdStatCfg, FALSE,
                                             section.put(), nullptr);
                ComPtr<IUpdStatCfg> upd;
                if (SUCCEEDED(bases) && section)
                    bases = section->QueryInterface(IID_IUpdStatCfg, upd.put_void());
                else if (SUCCEEDED(bases))
                    bases = E_FAIL;
                section.reset();
                FILETIME ft{};
                if (SUCCEEDED(bases)) bases = upd->getDatabaseTime(&ft);
                upd.reset();
                if (SUCCEEDED(bases)) entry.item.bases_ts = ft;
            }
            if (FAILED(bases)) Fail(bases, kLinePutBasesTime);
            m_queue.push_back(entry);
            entry.item = BackupItem{};  // the queue owns the strings now
            // With a limit of 1000 and 1000 waiting, the push makes 1001 and one drop restores
            // 1000. The new request sits at the back, and the limit is at least 100 once settings
            // are loaded, so a put never drops its own request.
            while (m_queue.size() > m_queueLimit) {
                BackupQueueEntry oldest = m_queue.front();
                m_queue.pop_front();
                DropEntry(oldest, E_ABORT);
                // One drop per put: a lowered limit shrinks the queue gradually.
                break;
            }
        }
    }
    // Frees the copy when the request was not queued; after queuing, the entry was blanked and
    // there is nothing to free.
    FreeBackupItem(&entry.item);
    if (refused) return Fail(E_ABORT, kLinePutRefused);
    SetEvent(m_workEvent.get());
    return hr;
}

HRESULT CBackupVault::GetRecordset(const QueryCondition* conditions, ULONG count,
                                   const FieldOrder* order, IVaultRecordset** out) {
    // Cleared before any check, so the caller never reads a stale pointer after an error.
    if (out) *out = nullptr;
    {
        std::lock_guard init(m_initLock);
        if (!m_initialised) return E_FAIL;
    }
    if (WaitForSingleObject(m_readyEvent.get(), kStorageReadyWaitMs) != WAIT_OBJECT_0)
        return Fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), kLineGetNotReady);
    ComPtr<IUnknown> storage;
    {
        std::lock_guard lock(m_queueLock);
        storage = m_storage;
    }
    // The ready event also fires after a failed bind, so having passed the wait does not prove
    // that a storage exists.
    if (!storage) return Fail(E_FAIL, kLineGetNoStorage);
    ComPtr<IVaultGetter> getter;
    HRESULT hr = storage->QueryInterface(IID_IVaultGetter, getter.put_void());
    storage.reset();
    if (FAILED(hr)) return Fail(hr, kLineGetNoGetter);
    ComPtr<IVaultRecordset> records;
    hr = getter->GetRecordset(conditions, count, order, records.put());
    getter.reset();
    // The console gets the storage's record set with the commands of the system's own
    // (resending, sending for analysis) on it.
    if (SUCCEEDED(hr) && out && records) hr = WrapRecordset(records.get(), out);
    // Covers both the storage's query and the wrapping; the HRESULT is what tells them apart.
    if (FAILED(hr)) Fail(hr, kLineGetRecordset);
    return hr;
}

// Keeps the init lock while it joins the workers, which works only because no worker path takes
// that lock. Code added to the workers must keep to the queue lock.
HRESULT CBackupVault::Term() {
    std::lock_guard init(m_initLock);
    if (!m_initialised) return S_FALSE;
    {
        std::lock_guard lock(m_queueLock);
        m_stop = true;
    }
    // Workers test m_stop under the queue lock before they reset this event, so once the flag is
    // set the event stays signalled and wakes them all.
    SetEvent(m_workEvent.get());
    for (;;) {
        HANDLE h = nullptr;
        {
            std::lock_guard lock(m_queueLock);
            if (!m_threads.empty()) {
                // The handle leaves the map before the wait, so the ending worker cannot file it
                // in m_finished too. The wait itself is outside the lock, because a worker needs
                // that lock to finish.
                h = m_threads.begin()->second;
                m_threads.erase(m_threads.begin());
            } else if (!m_finished.empty()) {
                h = m_finished.back();
                m_finished.pop_back();
            }
        }
        if (!h) break;
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    HRESULT hr = S_OK;
    ComPtr<IUnknown> storage;
    ComPtr<ICfgMgr> cfg;
    std::deque<BackupQueueEntry> left;
    {
        std::lock_guard lock(m_queueLock);
        if (m_storage) {
            ComPtr<IVaultInit> vi;
            hr = m_storage->QueryInterface(IID_IVaultInit, vi.put_void());
            if (SUCCEEDED(hr)) hr = vi->Term();
        }
        // Whatever is still queued never reaches the storage; it is dropped with its
        // object even when the storage's Term failed, so nothing stays behind.
        left.swap(m_queue);
        // With the name forgotten, a later Init creates the storage afresh instead of asking a
        // released one to reload.
        m_progId.clear();
        storage = std::move(m_storage);
        cfg = std::move(m_cfg);
        // Cleared even if the storage's Term failed, so a second Term answers S_FALSE and does not
        // repeat the teardown.
        m_initialised = false;
    }
    // m_store is not released by Term, so the dropped entries' objects can still be deleted here.
    for (auto& e : left) DropEntry(e, E_ABORT);
    storage.reset();
    cfg.reset();
    if (FAILED(hr)) {
        Fail(hr, kLineTerm);
        // Leaves a COM error object for the calling thread. This is best effort: if a step fails,
        // the storage's HRESULT is still what the caller gets.
        ComPtr<ICreateErrorInfo> ce;
        if (SUCCEEDED(CreateErrorInfo(ce.put()))) {
            ce->SetGUID(IID_IVaultPut);
            ce->SetSource(const_cast<LPOLESTR>(kBackupVaultProgId));
            ComPtr<IErrorInfo> ei;
            if (SUCCEEDED(ce->QueryInterface(IID_IErrorInfo, ei.put_void())))
                SetErrorInfo(0, ei.get());
        }
        return hr;
    }
    return S_OK;
}

// Counts waiting requests only; one that a worker has already taken is not included.
std::size_t CBackupVault::QueueLength() {
    std::lock_guard lock(m_queueLock);
    return m_queue.size();
}
// A surplus worker stops counting as soon as it unregisters, possibly before its thread has ended.
std::size_t CBackupVault::WorkerCount() {
    std::lock_guard lock(m_queueLock);
    return m_threads.size();
}
// Gives the clamped limit in force, or the initial 1000 before any settings were loaded.
DWORD CBackupVault::QueueLimit() {
    std::lock_guard lock(m_queueLock);
    return m_queueLimit;
}

}  // namespace backup
