// Test doubles around the backup front end: a configuration manager that hands out a
// "Vault" section with chosen values (and an update-status section with a chosen
// bases time), an object store that records deletions, and a storage class that
// records what it is given and can be held up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backup/backupvault.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/comobj.h"
#include "sections/updstatcfg.h"
#include "streamstore/iblobstore.h"

namespace backuptest {

// Takes the length from SysStringLen, so characters after an embedded null are kept. A null BSTR
// becomes "<null>" while an empty one stays empty, which lets a test tell a field that was not set
// from a blank one.
inline std::u16string S(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : u"<null>";
}

// Answers the four IDispatch methods with E_NOTIMPL, so a class that uses it can be driven only
// through its typed interface and not by name or DISPID.
#define BACKUPTEST_NO_DISPATCH                                                           \
    HRESULT GetTypeInfoCount(UINT*) override {                                           \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override {                              \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                \
    }                                                                                    \
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override {                                                                       \
        return E_NOTIMPL;                                                                \
    }

// The values a FakeVaultCfg answers with. A test changes the fields it cares about and leaves the
// rest at these defaults.
struct VaultValues {
    std::u16string progId;
    DWORD threads = 1;
    DWORD maxBuffer = 1000;
    std::u16string mdbPath, folder;
    DWORD limitType = 0, limitTime = 30, limitSize = 500;
};

// Holds its own copy of the values, so an object already handed out keeps answering with the old
// ones after FakeCfgMgr::Set; a new RequestObject is needed to see a change. The setters store
// nothing and answer E_NOTIMPL.
class FakeVaultCfg : public platform::ComObject<FakeVaultCfg, IVaultCfg> {
public:
    explicit FakeVaultCfg(const VaultValues& v) : m_v(v) {}
    BACKUPTEST_NO_DISPATCH
    HRESULT setPhysStrgProgId(BSTR) override { return E_NOTIMPL; }
    // Each call allocates a new BSTR that the caller must free. The text is passed as a
    // null-terminated string, so it would end at an embedded null.
    HRESULT getPhysStrgProgId(BSTR* p) override {
        *p = SysAllocString(m_v.progId.c_str());
        return S_OK;
    }
    HRESULT setWorkingThreadCount(DWORD) override { return E_NOTIMPL; }
    HRESULT getWorkingThreadCount(DWORD* p) override {
        *p = m_v.threads;
        return S_OK;
    }
    HRESULT setMaxBufferSize(DWORD) override { return E_NOTIMPL; }
    HRESULT getMaxBufferSize(DWORD* p) override {
        *p = m_v.maxBuffer;
        return S_OK;
    }
    HRESULT setLimitType(DWORD) override { return E_NOTIMPL; }
    HRESULT getLimitType(DWORD* p) override {
        *p = m_v.limitType;
        return S_OK;
    }
    HRESULT setLimitTime(DWORD) override { return E_NOTIMPL; }
    HRESULT getLimitTime(DWORD* p) override {
        *p = m_v.limitTime;
        return S_OK;
    }
    HRESULT setLimitSize(DWORD) override { return E_NOTIMPL; }
    HRESULT getLimitSize(DWORD* p) override {
        *p = m_v.limitSize;
        return S_OK;
    }
    HRESULT setMdbPath(BSTR) override { return E_NOTIMPL; }
    HRESULT getMdbPath(BSTR* p) override {
        *p = SysAllocString(m_v.mdbPath.c_str());
        return S_OK;
    }
    HRESULT setVaultFolder(BSTR) override { return E_NOTIMPL; }
    HRESULT getVaultFolder(BSTR* p) override {
        *p = SysAllocString(m_v.folder.c_str());
        return S_OK;
    }

private:
    VaultValues m_v;
};

// Answers the bases time only. The other getters fail without writing to their out parameters, so
// a caller must not read those after a call.
class FakeUpdStat : public platform::ComObject<FakeUpdStat, IUpdStatCfg> {
public:
    explicit FakeUpdStat(FILETIME t) : m_t(t) {}
    BACKUPTEST_NO_DISPATCH
    HRESULT getDatabaseTime(FILETIME* p) override {
        *p = m_t;
        return S_OK;
    }
    HRESULT setDatabaseTime(FILETIME) override { return E_NOTIMPL; }
    HRESULT getVirusCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT setVirusCount(DWORD) override { return E_NOTIMPL; }
    HRESULT getAsDatabaseTime(FILETIME*) override { return E_NOTIMPL; }
    HRESULT setAsDatabaseTime(FILETIME) override { return E_NOTIMPL; }
    HRESULT setRegions(UINT, BSTR*) override { return E_NOTIMPL; }
    HRESULT getRegions(UINT*, BSTR**) override { return E_NOTIMPL; }

private:
    FILETIME m_t;
};

class FakeCfgMgr : public platform::ComObject<FakeCfgMgr, ICfgMgr> {
public:
    // Chooses the object by interface id alone: the section name and the flag are ignored and the
    // FILETIME is not written. The out pointer is nulled first, so a refused request leaves no
    // stale pointer behind.
    HRESULT RequestObject(BSTR, REFIID subset, BOOL, IUnknown** out, FILETIME*) override {
        *out = nullptr;
        std::lock_guard lock(mu);
        if (subset == IID_IVaultCfg) {
            FakeVaultCfg* c = nullptr;
            FakeVaultCfg::CreateObject(&c, vault);
            *out = static_cast<IVaultCfg*>(c);
            return S_OK;
        }
        // With hasBases false the request falls through to E_FAIL, which is how a test plays a
        // configuration without the update-status section.
        if (subset == IID_IUpdStatCfg && hasBases) {
            FakeUpdStat* u = nullptr;
            FakeUpdStat::CreateObject(&u, bases);
            *out = static_cast<IUpdStatCfg*>(u);
            return S_OK;
        }
        return E_FAIL;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }

    // Takes the same lock as RequestObject, so a request running on another thread gets either the
    // old set of values or the new one, not a mixture.
    void Set(const VaultValues& v) {
        std::lock_guard lock(mu);
        vault = v;
    }
    std::mutex mu;
    VaultValues vault;
    // This and `bases` have no setter. RequestObject reads both under `mu`, so hold it when
    // changing them while other threads may ask.
    bool hasBases = false;
    FILETIME bases{};
};

class FakeBlobStore : public platform::ComObject<FakeBlobStore, IBlobStore> {
public:
    HRESULT CreateObject(DWORD, DWORD, IBlobStream**) override { return E_NOTIMPL; }
    HRESULT OpenObject(GUID, IBlobStream**) override { return E_NOTIMPL; }
    // Succeeds for whatever id it is given and records repeats too: deleting one object twice
    // makes Deleted() return 2, which exposes a double deletion.
    HRESULT DeleteObject(GUID id) override {
        std::lock_guard lock(mu);
        deleted.push_back(id);
        return S_OK;
    }
    std::size_t Deleted() {
        std::lock_guard lock(mu);
        return deleted.size();
    }
    bool WasDeleted(const GUID& id) {
        std::lock_guard lock(mu);
        for (auto& d : deleted)
            if (d == id) return true;
        return false;
    }
    std::mutex mu;
    std::vector<GUID> deleted;
};

// Owns copies of the item's strings, because the caller of Put may free its BSTRs as soon as the
// call returns.
struct StoredPut {
    GUID id;
    std::u16string name, from, subject;
    DWORD status;
    FILETIME bases;
};

// Shared state of every FakeStorage the tests' class factory makes.
struct StorageLog {
    // Guards all the fields below. Hold it to read or change a counter or a result directly while
    // storages are in use.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<StoredPut> puts;
    int inits = 0, terms = 0, reloads = 0, created = 0;
    bool stalled = false, initStalled = false;
    HRESULT putResult = S_OK, initResult = S_OK;
    // Turning the stall off wakes the Put calls that wait on it. Turning it on holds only puts
    // that have not yet passed their wait.
    void Stall(bool on) {
        std::lock_guard lock(mu);
        stalled = on;
        cv.notify_all();
    }
    void StallInit(bool on) {
        std::lock_guard lock(mu);
        initStalled = on;
        cv.notify_all();
    }
    // Gives the predicate up to 30 seconds and returns its last value, so false means it timed
    // out. The predicate runs with `mu` held: it may read the fields directly but must not call
    // Stall or StallInit, which lock it again.
    template <class P>
    bool WaitFor(P p) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(30), p);
    }
};
// Must point to a live log before the first FakeStorage is made and until the last call on one has
// returned, since the constructor and the methods that record use it without a null check.
inline StorageLog* g_storage = nullptr;

class FakeStorage : public platform::ComObject<FakeStorage, IVaultInit, IVaultPut, IVaultGetter> {
public:
    FakeStorage() {
        std::lock_guard lock(g_storage->mu);
        g_storage->created++;
    }
    // Counts the call before it waits, so a test can hold Init with StallInit, see `inits` rise,
    // and act while the storage is still starting. A chosen failure in initResult wins over the
    // check for null arguments.
    HRESULT Init(IUnknown* cfg, IUnknown* store) override {
        std::unique_lock lock(g_storage->mu);
        g_storage->inits++;
        g_storage->cv.notify_all();
        g_storage->cv.wait(lock, [] { return !g_storage->initStalled; });
        if (FAILED(g_storage->initResult)) return g_storage->initResult;
        return cfg && store ? S_OK : E_POINTER;
    }
    // No stall flag holds this call. A waiting Put or Init releases the mutex, so a Term that
    // arrives meanwhile is still counted.
    HRESULT Term() override {
        std::lock_guard lock(g_storage->mu);
        g_storage->terms++;
        g_storage->cv.notify_all();
        return S_OK;
    }
    HRESULT ReloadSettings() override {
        std::lock_guard lock(g_storage->mu);
        g_storage->reloads++;
        g_storage->cv.notify_all();
        return S_OK;
    }
    // The put is recorded even when putResult is a failure, so `puts` counts attempts that arrived
    // and not puts that were accepted. putResult is read after the wait and can therefore be
    // changed while the put is held.
    HRESULT Put(GUID id, const BackupItem* item) override {
        std::unique_lock lock(g_storage->mu);
        g_storage->cv.wait(lock, [] { return !g_storage->stalled; });
        g_storage->puts.push_back({id, S(item->source_file_name), S(item->msg_from),
                                   S(item->msg_subject), item->status, item->bases_ts});
        g_storage->cv.notify_all();
        return g_storage->putResult;
    }
    HRESULT GetRecordset(const QueryCondition*, ULONG count, const FieldOrder*,
                         IVaultRecordset** out) override {
        *out = nullptr;
        // No recordset is made. A count of 7 answers S_FALSE, an unusual success code by which a
        // test can see that the count and the result pass through unchanged.
        return count == 7 ? S_FALSE : E_NOTIMPL;
    }
};

}  // namespace backuptest
