// The backup store front end: queue, workers and storage binding.
#include "backupvaultimpl.h"

#include <algorithm>
#include <new>
#include <utility>

#include "config/cfgmgr.h"
#include "log/log.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wintime.h"
#include "sections/updstatcfg.h"
#include "streamstore/iblobstore.h"

namespace backup {

namespace {

constexpr const WCHAR* kUnit = u"backupvaultimpl";

BSTR Dup(BSTR s) {
    return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
}

// Fills one argument block and hands it to the log library; a filtered event costs
// one call.
template <class Fill>
void Report(DWORD id, Fill&& fill) noexcept {
    if (Log::FilterEvent(id)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        fill(*args);
    } catch (...) {
        args->~EventArgs();
        Log::DeallocateMemory(memory);
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(id, now, args, Log::EventReportingContext{nullptr, 0, nullptr});
}

std::u16string GuidText(const GUID& g) {
    WCHAR buf[64] = {};
    StringFromGUID2(g, buf, 64);
    return buf;
}

using platform::Bstr;

// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineReadSettings = 203;
constexpr int kLineStartThreads = 225;
constexpr int kLineBindStorage = 315;
constexpr int kLinePutToStorage = 395;
constexpr int kLinePutNoItem = 419;
constexpr int kLinePutNotInitialised = 437;
constexpr int kLinePutRefused = 443;
constexpr int kLinePutBasesTime = 472;
constexpr int kLineGetNotReady = 497;
constexpr int kLineGetNoStorage = 504;
constexpr int kLineGetNoGetter = 508;
constexpr int kLineGetRecordset = 511;
constexpr int kLineTerm = 565;

}  // namespace

void CopyBackupItem(const BackupItem& from, BackupItem* to) {
    *to = from;
    to->source_file_name = Dup(from.source_file_name);
    to->msg_from = Dup(from.msg_from);
    to->msg_to = Dup(from.msg_to);
    to->msg_cc = Dup(from.msg_cc);
    to->msg_bcc = Dup(from.msg_bcc);
    to->msg_subject = Dup(from.msg_subject);
}

void FreeBackupItem(BackupItem* item) {
    for (BSTR* s : {&item->source_file_name, &item->msg_from, &item->msg_to, &item->msg_cc,
                    &item->msg_bcc, &item->msg_subject}) {
        SysFreeString(*s);
        *s = nullptr;
    }
}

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

CBackupVault::~CBackupVault() {
    Term();
    std::lock_guard lock(m_queueLock);
    for (auto& e : m_queue) DropEntry(e, E_ABORT);
    m_queue.clear();
    if (m_store) m_store->Release();
    if (m_workEvent) CloseHandle(m_workEvent);
    if (m_readyEvent) CloseHandle(m_readyEvent);
}

HRESULT CBackupVault::FinalConstruct() {
    m_workEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_readyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_workEvent || !m_readyEvent) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

HRESULT CBackupVault::Fail(HRESULT hr, int line) {
    Report(kEvtStepFailed, [&](Log::EventArgs& a) {
        a.args[0].SetOwnedString(kUnit);
        a.args[1].SetInt(line);
        a.args[2].SetLong(hr);
        a.dwCount = 3;
    });
    return hr;
}

void CBackupVault::DeleteObject(const GUID& id) {
    if (m_store) m_store->DeleteObject(id);
}

void CBackupVault::DropEntry(BackupQueueEntry& e, HRESULT why) {
    std::u16string id = GuidText(e.objectId);
    Report(kEvtBackupLost, [&](Log::EventArgs& a) {
        a.args[0].SetOwnedString(id.c_str());
        a.args[1].SetOwnedString(e.item.source_file_name);
        a.args[2].SetOwnedString(e.item.msg_from);
        a.args[3].SetOwnedString(e.item.msg_subject);
        a.args[4].SetLong(why);
        a.dwCount = 5;
    });
    DeleteObject(e.objectId);
    FreeBackupItem(&e.item);
}

HRESULT CBackupVault::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IVaultPut ? S_OK : S_FALSE;
}

HRESULT CBackupVault::Init(IUnknown* cfgMgr, IUnknown* blobStore) {
    std::lock_guard init(m_initLock);
    if (m_initialised) return S_FALSE;
    if (!cfgMgr || !blobStore) return E_POINTER;
    ICfgMgr* cfg = nullptr;
    IBlobStore* store = nullptr;
    {
        std::lock_guard lock(m_queueLock);
        m_stop = false;
        if (m_cfg) std::exchange(m_cfg, nullptr)->Release();
    }
    HRESULT hr = cfgMgr->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(&cfg));
    if (FAILED(hr)) return hr;
    hr = blobStore->QueryInterface(IID_IBlobStore, reinterpret_cast<void**>(&store));
    if (FAILED(hr)) {
        cfg->Release();
        return hr;
    }
    {
        std::lock_guard lock(m_queueLock);
        m_cfg = cfg;
        if (m_store) m_store->Release();
        m_store = store;
    }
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
    return LoadSettings();
}

HRESULT CBackupVault::ReadVaultSection(IVaultCfg** out) {
    *out = nullptr;
    ICfgMgr* cfg = nullptr;
    {
        std::lock_guard lock(m_queueLock);
        cfg = m_cfg;
        if (cfg) cfg->AddRef();
    }
    if (!cfg) return E_FAIL;
    BSTR ns = SysAllocString(u"local");
    IUnknown* section = nullptr;
    HRESULT hr = cfg->RequestObject(ns, IID_IVaultCfg, FALSE, &section, nullptr);
    SysFreeString(ns);
    cfg->Release();
    if (FAILED(hr)) return hr;
    if (!section) return E_FAIL;
    hr = section->QueryInterface(IID_IVaultCfg, reinterpret_cast<void**>(out));
    section->Release();
    return hr;
}

HRESULT CBackupVault::LoadSettings() {
    HRESULT hr = S_OK;
    DWORD maxBuffer = 0, threads = 0;
    IVaultCfg* vault = nullptr;
    hr = ReadVaultSection(&vault);
    if (SUCCEEDED(hr)) hr = vault->getMaxBufferSize(&maxBuffer);
    if (SUCCEEDED(hr)) hr = vault->getWorkingThreadCount(&threads);
    if (vault) vault->Release();
    if (FAILED(hr)) {
        Fail(hr, kLineReadSettings);
    } else {
        HRESULT createFailure = S_OK;
        {
            std::lock_guard lock(m_queueLock);
            m_reload = true;
            m_queueLimit = std::clamp<DWORD>(maxBuffer, 100, 10000);
            m_wanted = std::clamp<DWORD>(threads, 1, 50);
            while (!m_stop && m_threads.size() < m_wanted) {
                DWORD tid = 0;
                HANDLE h = CreateThread(nullptr, 0, &CBackupVault::ThreadProc, this, 0, &tid);
                if (!h) {
                    createFailure = HRESULT_FROM_WIN32(GetLastError());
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
            SetEvent(m_workEvent);
    }
    Report(kEvtSettingsLoaded, [&](Log::EventArgs& a) {
        a.args[0].SetLong(hr);
        a.dwCount = 1;
    });
    return hr;
}

bool CBackupVault::ReloadStorage() {
    HRESULT hr = S_OK;
    Bstr configured;
    {
        IVaultCfg* vault = nullptr;
        hr = ReadVaultSection(&vault);
        if (SUCCEEDED(hr)) hr = vault->getPhysStrgProgId(configured.put());
        if (vault) vault->Release();
    }
    std::u16string wanted =
        configured.get() ? std::u16string(configured.get(), SysStringLen(configured.get())) : u"";
    if (SUCCEEDED(hr)) {
        std::u16string bound;
        IUnknown* storage = nullptr;
        {
            std::lock_guard lock(m_queueLock);
            bound = m_progId;
        }
        if (bound == wanted && !wanted.empty()) {
            {
                std::lock_guard lock(m_queueLock);
                storage = m_storage;
                if (storage) storage->AddRef();
            }
            IVaultInit* init = nullptr;
            hr = storage ? storage->QueryInterface(IID_IVaultInit, reinterpret_cast<void**>(&init))
                         : E_FAIL;
            if (SUCCEEDED(hr)) {
                hr = init->ReloadSettings();
                init->Release();
            }
            if (storage) storage->Release();
        } else {
            CLSID clsid{};
            hr = CLSIDFromProgID(wanted.c_str(), &clsid);
            if (SUCCEEDED(hr))
                hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(&storage));
            IVaultInit* init = nullptr;
            if (SUCCEEDED(hr))
                hr = storage->QueryInterface(IID_IVaultInit, reinterpret_cast<void**>(&init));
            if (SUCCEEDED(hr)) {
                ICfgMgr* cfg = nullptr;
                {
                    std::lock_guard lock(m_queueLock);
                    cfg = m_cfg;
                    if (cfg) cfg->AddRef();
                }
                hr = cfg ? init->Init(cfg, m_store) : E_FAIL;
                if (cfg) cfg->Release();
                init->Release();
            }
            if (SUCCEEDED(hr)) {
                std::lock_guard lock(m_queueLock);
                if (!m_stop) {
                    if (m_storage) {
                        IVaultInit* old = nullptr;
                        if (SUCCEEDED(m_storage->QueryInterface(IID_IVaultInit,
                                                                reinterpret_cast<void**>(&old)))) {
                            old->Term();
                            old->Release();
                        }
                        m_storage->Release();
                    }
                    m_storage = std::exchange(storage, nullptr);
                    m_progId = wanted;
                } else {
                    IVaultInit* unused = nullptr;
                    if (SUCCEEDED(storage->QueryInterface(IID_IVaultInit,
                                                          reinterpret_cast<void**>(&unused)))) {
                        unused->Term();
                        unused->Release();
                    }
                }
            }
            if (storage) storage->Release();
        }
    }
    if (SUCCEEDED(hr)) return true;
    Fail(hr, kLineBindStorage);
    std::lock_guard lock(m_queueLock);
    return m_storage != nullptr;
}

DWORD CBackupVault::ThreadProc(LPVOID self) {
    platform::SetCurrentThreadName("BackupWorker");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static_cast<CBackupVault*>(self)->WorkerLoop();
    CoUninitialize();
    return 0;
}

void CBackupVault::WorkerLoop() {
    const DWORD me = GetCurrentThreadId();
    bool surplus = false;
    for (;;) {
        {
            std::lock_guard lock(m_queueLock);
            if (m_stop || surplus) break;
        }
        WaitForSingleObject(m_workEvent, INFINITE);
        for (;;) {
            BackupQueueEntry entry;
            bool haveEntry = false, reload = false;
            {
                std::lock_guard lock(m_queueLock);
                if (m_stop) break;
                // Checked under the same lock as the registry, so two workers never
                // both decide to stay when one is too many.
                if (m_wanted < m_threads.size()) {
                    surplus = true;
                    if (auto it = m_threads.find(me); it != m_threads.end()) {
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
                    m_queue.pop_front();
                    haveEntry = true;
                } else {
                    ResetEvent(m_workEvent);
                    break;
                }
            }
            if (reload) {
                const bool bound = ReloadStorage();
                std::lock_guard lock(m_queueLock);
                m_binding = false;
                // Wakes the others: to take what waited for the bind, or to leave
                // when no storage can be used.
                if (!bound) m_wanted = 0;
                SetEvent(m_workEvent);
                SetEvent(m_readyEvent);
            }
            if (haveEntry) {
                IUnknown* storage = nullptr;
                {
                    std::lock_guard lock(m_queueLock);
                    storage = m_storage;
                    if (storage) storage->AddRef();
                }
                HRESULT hr = E_ABORT;
                if (storage) {
                    IVaultPut* put = nullptr;
                    hr = storage->QueryInterface(IID_IVaultPut, reinterpret_cast<void**>(&put));
                    if (SUCCEEDED(hr)) {
                        hr = put->Put(entry.objectId, &entry.item);
                        put->Release();
                    } else {
                        Fail(hr, kLinePutToStorage);
                        std::lock_guard lock(m_queueLock);
                        m_wanted = 0;
                        SetEvent(m_workEvent);
                    }
                    storage->Release();
                }
                if (FAILED(hr)) {
                    DropEntry(entry, hr);
                } else {
                    DeleteObject(entry.objectId);
                    FreeBackupItem(&entry.item);
                }
            }
        }
    }
    std::lock_guard lock(m_queueLock);
    if (auto it = m_threads.find(me); it != m_threads.end()) {
        m_finished.push_back(it->second);
        m_threads.erase(it);
    }
}

HRESULT CBackupVault::Put(GUID objectId, const BackupItem* item) {
    if (!item) return Fail(E_INVALIDARG, kLinePutNoItem);
    std::u16string id = GuidText(objectId);
    std::u16string when = FileTimeText(item->msg_ts);
    Report(kEvtPutTrace, [&](Log::EventArgs& a) {
        a.args[0].SetOwnedString(id.c_str());
        a.args[1].SetOwnedString(item->source_file_name);
        a.args[2].SetUnsigned(item->status);
        a.args[3].SetUnsigned(item->reason);
        a.args[4].SetUnsigned(item->item_type);
        a.args[5].SetOwnedString(item->msg_from);
        a.args[6].SetOwnedString(item->msg_to);
        a.args[7].SetOwnedString(item->msg_cc);
        a.args[8].SetOwnedString(item->msg_subject);
        a.args[9].SetOwnedString(when.c_str());
        a.dwCount = 10;
    });
    {
        std::lock_guard init(m_initLock);
        if (!m_initialised) return Fail(E_FAIL, kLinePutNotInitialised);
    }
    // Before the first bind has been tried the request simply queues; once it has,
    // a front end without a usable storage refuses at once.
    if (WaitForSingleObject(m_readyEvent, 0) == WAIT_OBJECT_0) {
        std::lock_guard lock(m_queueLock);
        if (m_wanted == 0) return Fail(E_ABORT, kLinePutRefused);
    }
    BackupQueueEntry entry;
    entry.objectId = objectId;
    CopyBackupItem(*item, &entry.item);
    HRESULT hr = S_OK;
    {
        std::lock_guard lock(m_queueLock);
        if (m_stop) {
            hr = E_FAIL;
        } else {
            GetSystemTimeAsFileTime(&entry.item.bases_ts);
            HRESULT bases = E_FAIL;
            if (m_cfg) {
                BSTR ns = SysAllocString(u"local");
                IUnknown* section = nullptr;
                bases = m_cfg->RequestObject(ns, IID_IUpdStatCfg, FALSE, &section, nullptr);
                SysFreeString(ns);
                IUpdStatCfg* upd = nullptr;
                if (SUCCEEDED(bases) && section)
                    bases =
                        section->QueryInterface(IID_IUpdStatCfg, reinterpret_cast<void**>(&upd));
                else if (SUCCEEDED(bases))
                    bases = E_FAIL;
                if (section) section->Release();
                FILETIME ft{};
                if (SUCCEEDED(bases)) bases = upd->getDatabaseTime(&ft);
                if (upd) upd->Release();
                if (SUCCEEDED(bases)) entry.item.bases_ts = ft;
            }
            if (FAILED(bases)) Fail(bases, kLinePutBasesTime);
            m_queue.push_back(entry);
            entry.item = BackupItem{};  // the queue owns the strings now
            while (m_queue.size() > m_queueLimit) {
                BackupQueueEntry oldest = m_queue.front();
                m_queue.pop_front();
                DropEntry(oldest, E_ABORT);
                // One drop per put: a lowered limit shrinks the queue gradually.
                break;
            }
        }
    }
    SetEvent(m_workEvent);
    FreeBackupItem(&entry.item);
    return hr;
}

HRESULT CBackupVault::GetRecordset(const QueryCondition* conditions, ULONG count,
                                   const FieldOrder* order, IVaultRecordset** out) {
    if (out) *out = nullptr;
    {
        std::lock_guard init(m_initLock);
        if (!m_initialised) return E_FAIL;
    }
    if (WaitForSingleObject(m_readyEvent, kStorageReadyWaitMs) != WAIT_OBJECT_0)
        return Fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), kLineGetNotReady);
    IUnknown* storage = nullptr;
    {
        std::lock_guard lock(m_queueLock);
        storage = m_storage;
        if (storage) storage->AddRef();
    }
    if (!storage) return Fail(E_FAIL, kLineGetNoStorage);
    IVaultGetter* getter = nullptr;
    HRESULT hr = storage->QueryInterface(IID_IVaultGetter, reinterpret_cast<void**>(&getter));
    storage->Release();
    if (FAILED(hr)) return Fail(hr, kLineGetNoGetter);
    hr = getter->GetRecordset(conditions, count, order, out);
    getter->Release();
    if (FAILED(hr)) Fail(hr, kLineGetRecordset);
    return hr;
}

HRESULT CBackupVault::Term() {
    std::lock_guard init(m_initLock);
    if (!m_initialised) return S_FALSE;
    {
        std::lock_guard lock(m_queueLock);
        m_stop = true;
    }
    SetEvent(m_workEvent);
    for (;;) {
        HANDLE h = nullptr;
        {
            std::lock_guard lock(m_queueLock);
            if (!m_threads.empty()) {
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
    IUnknown* storage = nullptr;
    ICfgMgr* cfg = nullptr;
    std::deque<BackupQueueEntry> left;
    {
        std::lock_guard lock(m_queueLock);
        if (m_storage) {
            IVaultInit* vi = nullptr;
            hr = m_storage->QueryInterface(IID_IVaultInit, reinterpret_cast<void**>(&vi));
            if (SUCCEEDED(hr)) {
                hr = vi->Term();
                vi->Release();
            }
        }
        // Whatever is still queued never reaches the storage; it is dropped with its
        // object even when the storage's Term failed, so nothing stays behind.
        left.swap(m_queue);
        m_progId.clear();
        storage = std::exchange(m_storage, nullptr);
        cfg = std::exchange(m_cfg, nullptr);
        m_initialised = false;
    }
    for (auto& e : left) DropEntry(e, E_ABORT);
    if (storage) storage->Release();
    if (cfg) cfg->Release();
    if (FAILED(hr)) {
        Fail(hr, kLineTerm);
        ICreateErrorInfo* ce = nullptr;
        if (SUCCEEDED(CreateErrorInfo(&ce))) {
            ce->SetGUID(IID_IVaultPut);
            ce->SetSource(const_cast<LPOLESTR>(kBackupVaultProgId));
            IErrorInfo* ei = nullptr;
            if (SUCCEEDED(ce->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&ei)))) {
                SetErrorInfo(0, ei);
                ei->Release();
            }
            ce->Release();
        }
        return hr;
    }
    return S_OK;
}

std::size_t CBackupVault::QueueLength() {
    std::lock_guard lock(m_queueLock);
    return m_queue.size();
}
std::size_t CBackupVault::WorkerCount() {
    std::lock_guard lock(m_queueLock);
    return m_threads.size();
}
DWORD CBackupVault::QueueLimit() {
    std::lock_guard lock(m_queueLock);
    return m_queueLimit;
}

}  // namespace backup
