// CBackupVault: the backup store front end. IVaultPut::Put copies the request into a
// bounded queue and returns; 1 to 50 worker threads hand the requests one at a time
// to the backup storage named by ProgID in the "Vault" section and then delete the
// object-store copy. When the queue is full the oldest request is dropped with its
// copy. The workers also (re)bind the storage whenever the settings are loaded.
//
// How it fails: every loss of a backup (dropped from a full queue, refused or failed
// by the storage, discarded at Term) is reported with the object's description; a
// storage that cannot be loaded stops the workers, drops what is queued and makes Put
// answer E_ABORT until the next settings load; a put or a reader before the first bind
// waits for it, at most kStorageReadyWaitMs.
//
// Thread-safety: free-threaded. Lock order: init lock, then queue lock.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backupvault.h"
#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/handle.h"
#include "streamstore/iblobstore.h"

struct IVaultCfg;

namespace backup {

// How long a put or a reader waits for the first storage bind before it gets an error.
inline constexpr DWORD kStorageReadyWaitMs = 30000;

// Event identifiers of the front end (facility 0xCA1).
inline constexpr DWORD kEvtStepFailed = 0xCCA13007;      // unit, line, HRESULT
inline constexpr DWORD kEvtSettingsLoaded = 0x4CA11011;  // HRESULT
inline constexpr DWORD kEvtPutTrace = 0x0CA1A00E;  // object id, name, status, reason, type, ...
// A backup that will never reach the storage: object id, name, sender, subject, HRESULT
// (E_ABORT dropped from a full queue or discarded at Term, else the storage's failure).
inline constexpr DWORD kEvtBackupLost = 0xCCA15012;

// One queued request: the object-store id and the front end's own copy of the record.
struct BackupQueueEntry {
    GUID objectId{};
    BackupItem item{};
};
void CopyBackupItem(const BackupItem& from, BackupItem* to);
void FreeBackupItem(BackupItem* item);

// "<date> <time>" of a FILETIME taken as it is (no time-zone conversion); empty for 0.
std::u16string FileTimeText(const FILETIME& ft);

class [[gnu::visibility("hidden")]] CBackupVault
    : public platform::ComObject<CBackupVault, IVaultPut, IVaultGetter, IVaultInit,
                                 ISupportErrorInfo> {
public:
    CBackupVault() = default;
    ~CBackupVault() override;
    HRESULT FinalConstruct();

    // IVaultPut
    HRESULT Put(GUID objectId, const BackupItem* item) override;
    // IVaultGetter
    HRESULT GetRecordset(const QueryCondition* conditions, ULONG count, const FieldOrder* order,
                         IVaultRecordset** out) override;
    // IVaultInit
    HRESULT Init(IUnknown * cfgMgr, IUnknown * blobStore) override;
    HRESULT Term() override;
    HRESULT ReloadSettings() override;
    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // For tests: the number of queued requests and of registered workers.
    std::size_t QueueLength();
    std::size_t WorkerCount();
    DWORD QueueLimit();

private:
    static DWORD ThreadProc(LPVOID self);
    void WorkerLoop();
    HRESULT LoadSettings();
    bool ReloadStorage();
    HRESULT ReadVaultSection(platform::ComPtr<IVaultCfg> * out);
    void DropEntry(BackupQueueEntry & e, HRESULT why);
    void DeleteObject(const GUID& id);
    HRESULT Fail(HRESULT hr, int line);

    std::mutex m_queueLock;
    std::mutex m_initLock;
    bool m_initialised = false;
    bool m_reload = false;
    bool m_binding = false;  // a worker is (re)binding the storage
    std::map<DWORD, HANDLE> m_threads;
    std::vector<HANDLE> m_finished;
    DWORD m_wanted = 0;
    DWORD m_queueLimit = 1000;
    platform::ComPtr<ICfgMgr> m_cfg;
    std::u16string m_progId;
    platform::ComPtr<IBlobStore> m_store;
    platform::UniqueHandle m_workEvent;
    platform::UniqueHandle m_readyEvent;
    bool m_stop = false;
    platform::ComPtr<IUnknown> m_storage;
    std::deque<BackupQueueEntry> m_queue;
};

}  // namespace backup
