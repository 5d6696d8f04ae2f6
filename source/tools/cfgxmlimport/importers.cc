// Each importer copies its element's values into its section in the order the old
// configuration lists them; a value that is missing, does not read, or is refused by
// the section fails the import before the section is committed.
#include "importers.h"

#include <cstring>

#include "importvalues.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/br4vsapicfg.h"
#include "outsidecfg/outbreakcfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/vaultcfg.h"
#include "platform/text.h"
#include "sections/noticecfg.h"
#include "sections/storescancfg.h"

namespace cfgimport {
namespace {

using platform::Bstr;

constexpr char16_t kStoreClient[] = u"ExchangeInformationStore";

// Copies the plain scan settings one by one, then changes a single entry of the section's engine
// list. That list is fetched, edited in place and written back whole, so the other engines keep
// their values.
class ScannerImporter : public SectionImporter<IScanMgrCfg2> {
public:
    ScannerImporter() : SectionImporter("Scanner", u"Scanner", IID_IScanMgrCfg) {}

protected:
    void Import(const Node& n) override {
        IScanMgrCfg2* s = Section();
        Check(s->setNotScanNonInfectableFiles(Dword(n, u"NotScanNonInfectableFiles")));
        Check(s->setNotScanArchives(Dword(n, u"NotScanArchives")));
        Check(s->setScanDepthEnable(Dword(n, u"ScanDepthEnable")));
        Check(s->setScanDepth(Dword(n, u"ScanDepth")));
        Check(s->setNoScanMaskListEnabled(Dword(n, u"NoScanMaskListEnabled")));
        Check(s->setNoScanMaskList(Text(n, u"NoScanMaskList").get()));
        // Both values are read before the engine array is fetched: a missing one throws, and at
        // this point there is no array to free yet.
        const DWORD outProc = Dword(n, u"ClientEngines/ClientEngine/OutProcCount");
        const DWORD options = Dword(n, u"ClientEngines/ClientEngine/Options");
        DWORD count = 0;
        ClientEngineT* engines = nullptr;
        Check(s->getClientEngines(&count, &engines));
        bool matched = false;
        for (DWORD i = 0; i < count; ++i) {
            if (engines[i].Name && platform::BstrView(engines[i].Name) == kStoreClient) {
                engines[i].OutProcCount = outProc;
                engines[i].Options = options;
                matched = true;
            }
        }
        // Without an engine of that name nothing is written back, and the import goes on as a
        // success.
        HRESULT hr = matched ? s->setClientEngines(count, engines) : S_OK;
        // The array is freed before hr is checked, because Check throws and would skip the
        // release.
        FreeClientEngines(engines, count);
        Check(hr);
        Check(s->setAvProtectionLevel(Dword(n, u"AvProtectionLevel")));
    }
};

// Copies the scan rules, among them two lists that replace the section's own as a whole. A list
// that is empty in the document is not written, so the section keeps the one it has.
class Br4vsapiImporter : public SectionImporter<IBr4vsapiCfg> {
public:
    Br4vsapiImporter()
        : SectionImporter("Business rules for vsapi", u"Br4vsapi", IID_IBr4vsapiCfg) {}

protected:
    void Import(const Node& n) override {
        IBr4vsapiCfg* s = Section();
        Check(s->setScanTimeoutEnable(Dword(n, u"ScanTimeoutEnable")));
        Check(s->setScanTimeout(Dword(n, u"ScanTimeout")));
        Check(s->setNoScanTypeListEnabled(Dword(n, u"NoScanTypeListEnabled")));
        std::vector<DWORD> types;
        // The path "." selects the item itself, so the number is the text of the NoScanType
        // element.
        for (const Node& item : List(n, u"NoScanTypeList/NoScanType"))
            types.push_back(Dword(item, u"."));
        if (!types.empty()) Check(s->setNoScanTypeList(DWORD(types.size()), types.data()));
        Check(s->setActionOnInfectedText(Text(n, u"ActionOnInfectedText").get()));
        Check(s->setActionOnSuspiciosText(Text(n, u"ActionOnSuspiciosText").get()));
        Check(s->setActionOnDamagedText(Text(n, u"ActionOnDamagedText").get()));
        Check(s->setBackupBeforeAction(Dword(n, u"BackupBeforeAction")));
        std::vector<ActionMatrixItem> matrix;
        // Each action needs both its numbers; one without ObjType or Do throws before the matrix
        // is written.
        for (const Node& item : List(n, u"ActionMatrix/Action"))
            matrix.push_back({Dword(item, u"ObjType"), Dword(item, u"Do")});
        if (!matrix.empty()) Check(s->setActionMatrix(DWORD(matrix.size()), matrix.data()));
        Check(s->setTryToCure(Dword(n, u"TryToCure")));
    }
};

// Copies three settings, then switches off protection for stores in two lists that share one
// routine: mailbox storages and public folders. The stores come from the section's current list,
// and none is added from the document.
class InfoStoreImporter : public SectionImporter<IStoreScanCfg2> {
public:
    InfoStoreImporter() : SectionImporter("Info store", u"InfoStore", IID_IStoreScanCfg) {}

protected:
    void Import(const Node& n) override {
        IStoreScanCfg2* s = Section();
        Check(s->setEnabled(Dword(n, u"Enabled")));
        Check(s->setProtectThisServerOnly(Dword(n, u"ProtectThisServerOnly")));
        Check(s->setVsapiThreads(Dword(n, u"VsapiThreads")));
        UnprotectStores(n, u"ScanStorageList/ScanStorage", false);
        UnprotectStores(n, u"PublicFolderList/ScanStorage", true);
    }

private:
    // The stores the earlier installation left unprotected stay so; the others keep
    // what the current list says.
    void UnprotectStores(const Node& n, std::u16string_view path, bool publicFolders) {
        std::vector<GUID> off;
        // Only stores with On equal to 0 are collected, and the Name element is read as the
        // store's GUID. If the document has A off and B on, and the section lists A and C, then A
        // gets check 0, C keeps its value and B is ignored.
        for (const Node& item : List(n, path))
            if (Number(item, u"On") == 0) off.push_back(Guid(item, u"Name"));
        // With no store switched off the section's list is neither fetched nor written.
        if (off.empty()) return;
        IStoreScanCfg2* s = Section();
        INT count = 0;
        StorageProtectionT* list = nullptr;
        Check(publicFolders ? s->getScanPfList(&count, &list)
                            : s->getScanStorageList(&count, &list));
        bool changed = false;
        for (INT i = 0; i < count; ++i)
            for (const GUID& g : off)
                if (list[i].mdb == g) {
                    list[i].check = 0;
                    changed = true;
                }
        HRESULT hr = S_OK;
        // The whole list goes back even when one entry changed, and it is not written at all when
        // no GUID matched.
        if (changed)
            hr = publicFolders ? s->setScanPfList(count, list) : s->setScanStorageList(count, list);
        // Each entry is cleared before the array that holds it is freed, and hr is checked only
        // after both, since Check throws.
        for (INT i = 0; i < count; ++i) StorageProtectionClear(list[i]);
        CoTaskMemFree(list);
        Check(hr);
    }
};

class BlobStoreImporter : public SectionImporter<IBlobStoreCfg> {
public:
    BlobStoreImporter() : SectionImporter("Object store", u"BlobStore", IID_IBlobStoreCfg) {}

protected:
    void Import(const Node& n) override {
        Check(Section()->setMemoryTresholdEnabled(Dword(n, u"MemoryTresholdEnabled")));
        Check(Section()->setMemoryTresholdSize(Dword(n, u"MemoryTresholdSize")));
    }
};

// Copies the limits and the folder of the vault. The folder is written as the document has it,
// without the path change that ReporterImporter makes for its publish directory.
class VaultImporter : public SectionImporter<IVaultCfg> {
public:
    VaultImporter() : SectionImporter("BackupVault", u"Vault", IID_IVaultCfg) {}

protected:
    void Import(const Node& n) override {
        Check(Section()->setLimitType(Dword(n, u"LimitType")));
        Check(Section()->setLimitSize(Dword(n, u"LimitSize")));
        Check(Section()->setLimitTime(Dword(n, u"LimitTime")));
        Check(Section()->setVaultFolder(Text(n, u"VaultFolder").get()));
    }
};

// Adds the document's notification templates to those the section already holds; none is removed
// or overwritten. The ids already present are collected first and decide which templates are
// skipped.
class NotifierImporter : public SectionImporter<INoticeCfg> {
public:
    NotifierImporter() : SectionImporter("Notifier", u"Notifier", IID_INoticeCfg) {}

protected:
    void Import(const Node& n) override {
        INoticeCfg* s = Section();
        std::vector<GUID> held;
        UINT count = 0;
        NotifyItemT* items = nullptr;
        Check(s->getNotifications(&count, &items));
        for (UINT i = 0; i < count; ++i) {
            held.push_back(items[i].id);
            // Only the ids are kept, so the items and their array are released here, before the
            // document's values are read and can throw.
            NotifyItemClear(items[i]);
        }
        CoTaskMemFree(items);
        for (const Node& item : List(n, u"NotifyItems/NotifyItem")) {
            NotifyItemT ni{};
            ni.id = Guid(item, u"Id");
            ni.type = NotifyTypeT(Dword(item, u"NotifyType"));
            // These objects own the texts, while ni holds bare pointers to them. They must live
            // until addNotification returns, which is why they are declared in the same loop pass.
            Bstr name = Text(item, u"Name"), desc = Text(item, u"Desc"), subj = Text(item, u"Subj"),
                 body = Text(item, u"Body"), to = Text(item, u"EmailNotifyTo"),
                 cc = Text(item, u"EmailNotifyCc"), netsend = Text(item, u"NetsendNotifyTo");
            ni.bsName = name.get();
            ni.bsDesc = desc.get();
            ni.bsSubj = subj.get();
            ni.bsBody = body.get();
            ni.bsEmailNotifyTo = to.get();
            ni.bsEmailNotifyCc = cc.get();
            ni.bsNetsendNotifyTo = netsend.get();
            ni.dwEnabled = Dword(item, u"Enabled");
            ni.dwEmailNotifyEnabled = Dword(item, u"EmailNotifyEnabled");
            ni.dwEmailNotifyRecvers = Dword(item, u"EmailNotifyRecvers");
            ni.dwEmailNotifySenders = Dword(item, u"EmailNotifySenders");
            ni.dwNetsendNotifyEnabled = Dword(item, u"NetsendNotifyEnabled");
            ni.dwEvtlogNotifyEnabled = Dword(item, u"EvtlogNotifyEnabled");
            // This field is not read from the document; an added template gets 0.
            ni.dwEmailNotifyFalsers = 0;
            // A template the section holds already stays as it is there; any other
            // refusal fails the import instead of losing the template unnoticed.
            bool present = false;
            for (const GUID& g : held) present = present || g == ni.id;
            // The skip comes after all fields are read, so an incomplete template fails the import
            // even when its id is already held.
            if (present) continue;
            Check(s->addNotification(ni));
            // Remembering the new id makes the first of two templates with the same id win; the
            // second is skipped like one the section already had.
            held.push_back(ni.id);
        }
    }
};

class StatMgrImporter : public SectionImporter<IStatMgrCfg> {
public:
    StatMgrImporter() : SectionImporter("Stat manager", u"StatMgr", IID_IStatMgrCfg) {}

protected:
    void Import(const Node& n) override {
        Check(Section()->setStorageRestrictionsEnabled(Dword(n, u"StorageRestrictionsEnabled")));
        Check(Section()->setStoragePeriod(Dword(n, u"StoragePeriod")));
        // Read with Number, so the count is passed as a signed LONG, unlike the two values before
        // it.
        Check(Section()->setStoragePeriodCount(Number(n, u"StoragePeriodCount")));
    }
};

// Copies the update, proxy and background scan settings, converting two values whose units differ
// from the section's. Once the section is committed, it has the service run the updater.
class UpdaterImporter : public SectionImporter<IUpdaterCfg> {
public:
    UpdaterImporter() : SectionImporter("Updater", u"Updater", IID_IUpdaterCfg) {}
    void NotifyService(IWatchdog* watchdog) override {
        ComPtr<IUnknown> unk;
        Check(watchdog->GetUpdaterFacade(unk.put()));
        // A call that succeeds but gives no object is treated as a failure, so the query below
        // never works on an empty pointer.
        if (!unk) Check(E_POINTER);
        ComPtr<IUpdaterFacade> facade;
        Check(unk.As(&facade));
        Check(facade->RunUpdater());
    }

protected:
    void Import(const Node& n) override {
        IUpdaterCfg* s = Section();
        Check(s->setUpdateSource(Dword(n, u"UpdateSource")));
        // The earlier product counted the days shown from zero, and its update period
        // in minutes.
        Check(s->setUpdatesDisplayPeriod(Dword(n, u"UpdatesDisplayPeriod") + 1));
        Check(s->setLANPath(Text(n, u"LANPath").get()));
        Check(s->setAutomaticUpdates(Dword(n, u"AutomaticUpdates")));
        // The document's minutes are written as seconds: 180 becomes 10800.
        Check(s->setAutoUpdatesFreq(Dword(n, u"AutoUpdatesFreq") * 60));
        Check(s->setUseProxy(Dword(n, u"UseProxy")));
        Check(s->setUseIESettings(Dword(n, u"UseIESettings")));
        Check(s->setProxyAddress(Text(n, u"ProxyAddress").get()));
        Check(s->setProxyPort(Dword(n, u"ProxyPort")));
        Check(s->setProxyNeedAuth(Dword(n, u"ProxyNeedAuth")));
        Check(s->setProxyLogin(Text(n, u"ProxyLogin").get()));
        Check(s->setProxyPwd(Text(n, u"ProxyPwd").get()));
        Check(s->setTimeout(Dword(n, u"Timeout")));
        Check(s->setUsePassiveFTP(Dword(n, u"UsePassiveFTP")));
        // The schedule is gathered in full and written with one call, so a missing part throws
        // before any of it reaches the section.
        BgScanInfo bg{};
        bg.Enabled = Dword(n, u"BgScanInfo/Enabled");
        bg.Type = Dword(n, u"BgScanInfo/Type");
        bg.Freq = Dword(n, u"BgScanInfo/Freq");
        bg.SpecifiedDayMask = Dword(n, u"BgScanInfo/SpecifiedDayMask");
        bg.MonthlyDay = Dword(n, u"BgScanInfo/MonthlyDay");
        bg.runTime = Time(n, u"BgScanInfo/runTime");
        bg.EnabledScanStop = Dword(n, u"BgScanInfo/EnabledScanStop");
        bg.StopAfterHours = Dword(n, u"BgScanInfo/StopAfterHours");
        Check(s->setBgScanInfo(bg));
    }
};

// One report task read from the document, its texts owned.
struct ImportedReport {
    ReportDescr d{};
    Bstr name, desc, publishDir, to, cc;
    // Points the descriptor at the owned texts. It must run after the last text is assigned, and
    // again if one is replaced, because d holds only bare pointers.
    void Bind() {
        d.Name = name.get();
        d.Desc = desc.get();
        d.PublishDir = publishDir.get();
        d.bsTo = to.get();
        d.bsCC = cc.get();
    }
};

// Imports the report tasks in two phases. All tasks are first read from the document, so a bad one
// throws before the section is changed. They are then added in document order, and tasks the
// section held before give way where they conflict.
class ReporterImporter : public SectionImporter<IReportCfg> {
public:
    ReporterImporter(std::u16string oldInstPath, std::u16string newInstPath)
        : SectionImporter("Reporter", u"Reporter", IID_IReportCfg),
          m_old(std::move(oldInstPath)),
          m_new(std::move(newInstPath)) {}
    void NotifyService(IWatchdog* watchdog) override {
        ComPtr<IUnknown> unk;
        Check(watchdog->GetReportFacade(unk.put()));
        if (!unk) Check(E_POINTER);
        ComPtr<IReportFacade> facade;
        Check(unk.As(&facade));
        Check(facade->ReloadSettings());
    }

protected:
    void Import(const Node& n) override {
        // Each report has its own allocation, so when the vector grows only the pointers move, and
        // the descriptors stay where they are with their texts.
        std::vector<std::unique_ptr<ImportedReport>> reports;
        for (const Node& item : List(n, u"ReportTasks/ReportTask")) {
            auto r = std::make_unique<ImportedReport>();
            ReportDescr& d = r->d;
            d.id = Guid(item, u"Id");
            r->name = Text(item, u"Name");
            r->desc = Text(item, u"Desc");
            d.Enabled = Dword(item, u"Enabled");
            d.Type = Dword(item, u"TaskType");
            d.ReportPeriod = Dword(item, u"ReportPeriod");
            d.RecentCount = Dword(item, u"RecentCount");
            d.ReportRecentType = Dword(item, u"ReportRecentType");
            d.ReportFreq = Dword(item, u"ReportFreq");
            d.SpecifiedDayMask = Dword(item, u"SpecifiedDayMask");
            d.MonthlyDay = Dword(item, u"MonthlyDay");
            d.runTime = Time(item, u"RunTime");
            d.Publish = Dword(item, u"Publish");
            Bstr dir = Text(item, u"PublishDir");
            // The publish directory is the one text changed on the way: it passes through
            // RerootPath with the old and new installation paths.
            r->publishDir = Bstr(RerootPath(platform::BstrView(dir.get()), m_old, m_new));
            d.SendByEmail = Dword(item, u"SendByEmail");
            r->to = Text(item, u"bsTo");
            r->cc = Text(item, u"bsCC");
            r->Bind();
            reports.push_back(std::move(r));
        }
        // With no tasks in the document, the section's reports are neither listed nor changed.
        if (reports.empty()) return;
        IReportCfg* s = Section();
        // What the section held before the import: a task of the document replaces
        // the one of these it conflicts with (the same id, or the same name as the
        // section compares names), never another one of the document.
        ULONG count = 0;
        ReportDescr* current = nullptr;
        // A failed listing does not stop the import; it counts as an empty list. Tasks without a
        // conflict are still added, but there is then nothing known to remove for one that has a
        // conflict.
        if (FAILED(s->GetReports(&count, &current))) {
            count = 0;
            current = nullptr;
        }
        // Marks which entries of current are already gone, so a later task of the document does
        // not remove the same report twice.
        std::vector<bool> removed(count, false);
        HRESULT hr = S_OK;
        for (auto& r : reports) {
            // The add is tried first, and reports are removed only when it answers with the
            // conflict code. Other failures end the loop.
            hr = s->AddReport(&r->d);
            if (hr == REPORTCFG_E_NAME_EXISTS) {
                const std::u16string_view name = platform::BstrView(r->d.Name);
                hr = S_OK;
                // The search goes on after a match, since one task can conflict with two reports.
                // If the section holds id 1 "Daily" and id 2 "Weekly", a task with id 1 named
                // "Weekly" removes the first by id and the second by name.
                for (ULONG i = 0; i < count; ++i) {
                    if (removed[i]) continue;
                    if (current[i].id != r->d.id && platform::BstrView(current[i].Name) != name)
                        continue;
                    hr = s->RemoveReport(current[i].id);
                    if (FAILED(hr)) break;
                    removed[i] = true;
                }
                // The second attempt is final. When the conflict is with a task added earlier from
                // this document, current does not list that task, so it stays and the result of
                // this call decides.
                if (SUCCEEDED(hr)) hr = s->AddReport(&r->d);
            }
            if (FAILED(hr)) break;
        }
        // Failures above leave the loop with break instead of throwing, so the listed reports are
        // freed on those paths too, before Check reports the failure.
        FreeReportDescrs(current, count);
        Check(hr);
    }

private:
    std::u16string m_old, m_new;
};

// Adds each trigger of the document to the section, then has the outbreak component reload once
// the section is committed. Existing triggers are not compared: when the section refuses one, the
// import fails.
class OutbreaksImporter : public SectionImporter<IOutbreakCfg> {
public:
    OutbreaksImporter() : SectionImporter("Outbreaks", u"Outbreaks", IID_IOutbreakCfg) {}
    void NotifyService(IWatchdog* watchdog) override {
        ComPtr<IUnknown> unk;
        Check(watchdog->GetOutbreakPreventer(unk.put()));
        if (!unk) Check(E_POINTER);
        ComPtr<IOutbreakFacade> facade;
        Check(unk.As(&facade));
        Check(facade->Reload());
    }

protected:
    void Import(const Node& n) override {
        for (const Node& item : List(n, u"TriggerItems/Trigger")) {
            OutbreakTriggerT t{};
            t.id = Guid(item, u"Id");
            t.type = Dword(item, u"TriggerType");
            // As with the notification templates, the local objects own the texts and t only
            // points at them, so they have to outlive the AddTrigger call in the same loop pass.
            Bstr name = Text(item, u"Name"), desc = Text(item, u"Desc");
            t.Name = name.get();
            t.Desc = desc.get();
            t.Enabled = Dword(item, u"Enabled");
            t.Occurences = Dword(item, u"Occurences");
            t.Period = Dword(item, u"Period");
            t.PeriodType = Dword(item, u"PeriodType");
            Bstr subj = Text(item, u"Subj"), body = Text(item, u"Body");
            t.Subj = subj.get();
            t.Body = body.get();
            t.EmailNotifyEnabled = Dword(item, u"EmailNotifyEnabled");
            Bstr to = Text(item, u"EmailNotifyTo"), cc = Text(item, u"EmailNotifyCc");
            t.EmailNotifyTo = to.get();
            t.EmailNotifyCc = cc.get();
            t.NetsendNotifyEnabled = Dword(item, u"NetsendNotifyEnabled");
            Bstr netsend = Text(item, u"NetsendNotifyTo");
            t.NetsendNotifyTo = netsend.get();
            t.EvtlogNotifyEnabled = Dword(item, u"EvtlogNotifyEnabled");
            Check(Section()->AddTrigger(t));
        }
    }
};

// Builds an importer that needs no installation paths. The two parameters are ignored and exist so
// that it has the same signature as MakeReporter and fits the same table.
template <class T>
std::unique_ptr<CSubsetImporter> Make(const std::u16string&, const std::u16string&) {
    return std::make_unique<T>();
}

std::unique_ptr<CSubsetImporter> MakeReporter(const std::u16string& oldInstPath,
                                              const std::u16string& newInstPath) {
    // Both paths are needed to move the publish directories, so an empty one is refused here,
    // before the importer exists and its section is opened.
    if (oldInstPath.empty() || newInstPath.empty()) throw FW::Exception(E_INVALIDARG);
    return std::make_unique<ReporterImporter>(oldInstPath, newInstPath);
}

}  // namespace

const std::vector<ImporterFactory>& ImporterSequence() {
    // The table is built on the first call and lives until the program ends, so the returned
    // reference stays valid. It holds functions, not importers: each call of an entry creates a
    // fresh importer, which suits RunImporter, as that destroys the one it is given.
    static const std::vector<ImporterFactory> kSequence = {
        Make<ScannerImporter>,   Make<Br4vsapiImporter>, Make<InfoStoreImporter>,
        Make<BlobStoreImporter>, Make<VaultImporter>,    Make<NotifierImporter>,
        Make<StatMgrImporter>,   Make<UpdaterImporter>,  MakeReporter,
        Make<OutbreaksImporter>};
    return kSequence;
}

}  // namespace cfgimport
