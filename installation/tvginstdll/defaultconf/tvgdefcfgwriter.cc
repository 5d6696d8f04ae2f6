// The product's default-configuration writer: the section table (every section's
// name, subset id and class), the namespace names, and one writer per section that
// requests the section in "local.defaults", sets its values, commits it and copies it
// into "local".
#include <cstring>

#include "defaultconf.h"
#include "outsidecfg/aslistscfg.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/br4vsapicfg.h"
#include "outsidecfg/outbreakcfg.h"
#include "outsidecfg/reportbuildercfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "outsidecfg/vaultcfg.h"
#include "outsidecfg/versioninfocfg.h"
#include "platform/computer.h"
#include "sections/spamcfg.h"
#include "sections/storescancfg.h"
#include "sections/tracecfg.h"
#include "sections/updstatcfg.h"

namespace tvgdefconf {

using platform::Bstr;
using platform::ComPtr;
using platform::MakeGuid;

// Built once, on the first call, and shared afterwards. The interface id in the second column
// doubles as the subset id, so the same constant must be used when the section is written. The
// last column marks the sections that are left out without anti-spam. A new row also needs its own
// writer in WriteSubsets, which does not read this table.
const std::vector<SectionRow>& SectionTable() {
    static const std::vector<SectionRow> table = {
        {u"ASBr", IID_IASRulesCfg, MakeGuid("016a0a55-9bbd-46d5-987d-920682e7e787"), true},
        {u"ASIP", IID_ISpamNetCfg, MakeGuid("51d65798-4e3e-4b7f-8ffd-8f31331bd118"), true},
        {u"ASLists", IID_IASListsCfg, MakeGuid("0869efc9-bc67-49dc-9a70-0ae354c665e3"), true},
        {u"ASLog", IID_ISpamLogCfg, MakeGuid("0955fdb9-95ef-4a98-a54e-8e257944c98f"), true},
        {u"ASScanner", IID_IASScannerCfg, MakeGuid("d9ff9616-ec44-4b8b-91cf-82996ac21614"), true},
        {u"ASUpdate", IID_ISpamBaseCfg, MakeGuid("13ca0ac5-3ea0-4b39-968b-a98708e715d3"), true},
        {u"Br4vsapi", IID_IBr4vsapiCfg, MakeGuid("58e1a0db-66e3-4337-88dc-84a1cf89d45b"), false},
        {u"InfoStore", IID_IStoreScanCfg, MakeGuid("533e2966-b66d-435a-bb09-3f9cd622cdf1"), false},
        {u"Logger", IID_ITraceCfg, MakeGuid("014bbf53-36d9-47eb-8fa9-cbeee68d5e3b"), false},
        {u"Notifier", IID_INoticeCfg, MakeGuid("635b7fe0-3f45-4cbf-bf1e-5ac972483c6d"), false},
        {u"BlobStore", IID_IBlobStoreCfg, MakeGuid("50213017-66f9-4049-878f-7d58732e4d55"), false},
        {u"Outbreak", IID_IOutbreakCfg, MakeGuid("ff2187e3-7050-4c60-8ba6-d9232faa2f12"), false},
        {u"Vault", IID_IVaultCfg, MakeGuid("111714d4-2ada-45e8-9ac1-c69048ed4be1"), false},
        {u"Report", IID_IReportCfg, MakeGuid("93f2b800-e60c-4fb6-898b-cf3d033a5c87"), false},
        {u"ReportBuilder", IID_IReportBuilderCfg, MakeGuid("a3708d3e-e6f3-45a3-b9b6-03461f214a37"),
         false},
        {u"ScanMgr", IID_IScanMgrCfg, MakeGuid("c78da139-f50f-4858-97bc-518ed3c0a9c5"), false},
        {u"StatMgr", IID_IStatMgrCfg, MakeGuid("0a4d02b2-2196-41b9-a038-c1350cfd680c"), false},
        {u"Updater", IID_IUpdaterCfg, MakeGuid("3b048d7b-0442-4f65-88c7-934488260da2"), false},
        {u"UpdaterStat", IID_IUpdStatCfg, MakeGuid("a1194b90-cae8-4049-a214-dff818ec50e2"), false},
        {u"UpdaterStatus", IID_IUpdaterStatusCfg, MakeGuid("4c028b62-53cc-47e7-9b57-a69824b26939"),
         false},
        {u"VersionInfo", IID_IVersionInfoCfg, MakeGuid("50ff3d09-55b7-4ac7-87fc-a8e89ea53ffb"),
         false},
    };
    return table;
}

namespace {

// Does nothing for a success code, S_FALSE included, so it can wrap each setter call directly. The
// caller passes its own __LINE__, because the line of this function would not tell which setter
// failed.
void Throw(HRESULT hr, int line) {
    if (FAILED(hr)) throw TVG4ESetup::TVGException(hr, line, u"TVGDefCfgWriter");
}

Bstr Join(std::u16string_view a, std::u16string_view b) {
    std::u16string s(a);
    s += b;
    return Bstr(s);
}

// A list passed for one call in a task-allocator array, freed before its result counts.
template <class T, class Call>
void WithArray(const std::vector<T>& items, Call call, int line) {
    // For an empty list the setter is not called at all, so the section keeps what it already
    // holds and is not told to clear it.
    if (items.empty()) return;
    auto* array = static_cast<T*>(CoTaskMemAlloc(items.size() * sizeof(T)));
    // Throw does not return for a failing code, so the copy below never gets a null target.
    if (!array) Throw(E_OUTOFMEMORY, line);
    // A bitwise copy: T must be a plain structure or a pointer. Strings inside the elements are
    // shared with the caller's list, which must outlive the call; freeing the array releases the
    // block and not those strings.
    std::memcpy(static_cast<void*>(array), items.data(), items.size() * sizeof(T));
    HRESULT hr = call(DWORD(items.size()), array);
    CoTaskMemFree(array);
    Throw(hr, line);
}

}  // namespace

TVGDefCfgWriter::TVGDefCfgWriter() {
    // Gives each of the keys 0 to 3 a starting action whose type equals the key, so entry 2 starts
    // as type 2. The entries are sent by WriteSubsets as they stand then, so values set in between
    // replace these.
    for (int k = 0; k <= 3; ++k) {
        ASActionT a{};
        a.asat = ASActionTypeT(k);
        a.asmrk.dwInsertMark = 1;
        a.asmrk.bsMarkString = owned.Keep(u"");
        a.asmrk.asmp = asmpAtTheBeginning;
        a.asmrk.dwInsertXSpamStatus = 1;
        asbr.Actions[k] = a;
    }
}

TVGDefCfgWriter::~TVGDefCfgWriter() = default;

// Must run before the names are used. On a computer called MAIL1 the local names become
// "MAIL1-local" and "MAIL1-local.defaults", with the aliases "local" and "local.defaults"; the
// sections are written through those aliases. The array names do not depend on the computer.
void TVGDefCfgWriter::InitNamespaces() {
    WCHAR name[16] = {};
    // Room for the 15 characters of a computer name and its terminator. On success the call sets
    // size to the length without the terminator, which the view below relies on.
    DWORD size = 16;
    if (!GetComputerNameW(name, &size)) throw FW::Exception(HRESULT_FROM_WIN32(GetLastError()));
    m_arrayNamespace = Join(u"array", u"-array");
    m_arrayAlias = Bstr(u"array");
    m_arrayDefaultsNamespace = Join(m_arrayNamespace.view(), u".defaults");
    m_arrayDefaultsAlias = Bstr(u"array.defaults");
    m_localNamespace = Join(std::u16string_view(name, size), u"-local");
    m_localAlias = Bstr(u"local");
    m_localDefaultsNamespace = Join(m_localNamespace.view(), u".defaults");
    m_localDefaultsAlias = Bstr(u"local.defaults");
}

// Registers the definition first and then binds its id to the local namespace and to its defaults,
// since a binding refers to the subset by id alone. The three objects used here must exist by
// then. A failure throws at once and leaves the earlier steps in place.
void TVGDefCfgWriter::AddSubset(const char16_t* name, const GUID& subset, const CLSID& clsid) {
    if (!name) throw FW::Exception(E_POINTER);
    Bstr bname(name);
    if (!bname.get()) throw FW::Exception(E_OUTOFMEMORY);
    // The structure holds a bare pointer into bname, which therefore has to live until
    // SetSubsetDef has returned.
    SubsetDefT def{bname.get(), subset, clsid};
    Throw(m_cfgSubsetDefs->SetSubsetDef(&def), __LINE__);
    Throw(m_localNs->BindSubset(&subset, TRUE), __LINE__);
    Throw(m_localDefaultsNs->BindSubset(&subset, TRUE), __LINE__);
}

// Registers all 21 rows, or the 15 without the anti-spam mark when noAntiSpam is set. WriteSubsets
// tests the same flag; if the two differed, it would request a section that was never bound.
void TVGDefCfgWriter::RegisterSubsets() {
    for (const auto& row : SectionTable())
        if (!(row.antiSpam && noAntiSpam)) AddSubset(row.name, row.subset, row.clsid);
}

// The one path by which a section is written: request the object from the defaults, fill it
// through its typed interface, commit it and copy it across. The GUID serves as both the subset id
// and the interface id, so it must be the id of I. The compiler cannot check this, and a mismatch
// would call through the wrong interface.
template <class I, class Body>
void TVGDefCfgWriter::WriteSection(const GUID& subset, Body body) {
    Bstr defaults(u"local.defaults"), local(u"local");
    ComPtr<IUnknown> object;
    HRESULT hr = m_cfgMgr->RequestObject(defaults.get(), subset, TRUE, object.put(), nullptr);
    if (FAILED(hr)) throw FW::Exception(hr);
    ComPtr<I> typed;
    hr = object->QueryInterface(subset, typed.put_void());
    if (FAILED(hr)) throw FW::Exception(hr);
    // An exception from a setter leaves here before the commit, so a half-filled section is not
    // committed.
    body(typed.get());
    hr = FW::GuardedCall(E_FAIL, [&]() -> HRESULT {
        HRESULT r = m_cfgMgr->CommitObject(defaults.get(), object.get(), nullptr);
        if (FAILED(r)) return r;
        // Copies by subset id and not from the object in hand, so the commit has to come first for
        // the new values to reach "local". The target is named before the source.
        return m_cfgMgr->CopyObject(subset, local.get(), defaults.get());
    });
    Throw(hr, __LINE__);
}

// Expects the value records to be filled and the subsets to be registered. Sections are written
// one after another and the first failure throws, so the sections before it remain written in both
// namespaces and those after it are not touched.
void TVGDefCfgWriter::WriteSubsets() {
    // The temporary string lives until the end of the full expression, that is, until the setter
    // has returned. The pointer from get() must not be stored beyond that statement.
    auto B = [](const std::u16string& s) { return Bstr(s); };
    if (!noAntiSpam) {
        WriteSection<IASRulesCfg>(IID_IASRulesCfg, [&](IASRulesCfg* s) {
            Throw(s->setEnabled(asbr.Enabled), __LINE__);
            Throw(s->setFilteringFlags(asbr.FilteringFlags), __LINE__);
            Throw(s->setRBLChoice(asbr.RBL), __LINE__);
            // One call per entry. The key is converted to the form the interface takes, while the
            // action goes through as it is.
            for (const auto& [key, action] : asbr.Actions)
                Throw(s->setAction(ASActionForT(key), action), __LINE__);
        });
        WriteSection<ISpamNetCfg>(IID_ISpamNetCfg, [&](ISpamNetCfg* s) {
            Throw(s->setASIP(B(asip.ASIP).get()), __LINE__);
            Throw(s->setASPort(asip.ASPort), __LINE__);
            Throw(s->setTvg4eIP(B(asip.Tvg4eIP).get()), __LINE__);
            Throw(s->setTvg4ePort(asip.Tvg4ePort), __LINE__);
        });
        WriteSection<IASListsCfg>(IID_IASListsCfg, [&](IASListsCfg* s) {
            for (const auto& [kind, list] : aslists) {
                // The strings are owned by keep and items holds bare pointers to them, so both
                // must stay in scope until setList has returned. An empty list makes no call for
                // its kind.
                std::vector<Bstr> keep;
                std::vector<BSTR> items;
                for (const auto& t : list) items.push_back(keep.emplace_back(t).get());
                WithArray(
                    items, [&](DWORD n, BSTR* a) { return s->setList(kind, n, a); }, __LINE__);
            }
        });
        WriteSection<ISpamLogCfg>(IID_ISpamLogCfg, [&](ISpamLogCfg* s) {
            Throw(s->setLogLevel(aslog.LogLevel), __LINE__);
            Throw(s->setMaxLogSize(aslog.MaxLogSize), __LINE__);
            Throw(s->setLogPath(B(aslog.LogPath).get()), __LINE__);
        });
        WriteSection<IASScannerCfg>(IID_IASScannerCfg, [&](IASScannerCfg* s) {
            Throw(s->setEngineNumber(asscanner.EngineCount), __LINE__);
            Throw(s->setScanTimeout(asscanner.ScanTimeout), __LINE__);
            Throw(s->setBlockBoundary(asscanner.BlockBoundary), __LINE__);
            Throw(s->setJunkBoundary(asscanner.JunkBoundary), __LINE__);
        });
        WriteSection<ISpamBaseCfg>(IID_ISpamBaseCfg, [&](ISpamBaseCfg* s) {
            // Each path is written as it stands in the record; nothing here creates the folders or
            // checks that they exist.
            Throw(s->setASBasePath(B(asupdate.AsBasePath).get()), __LINE__);
            Throw(s->setASTransportBasePath(B(asupdate.ASTransportBasePath).get()), __LINE__);
            Throw(s->setASTempDir(B(asupdate.ASTempDir).get()), __LINE__);
            Throw(s->setASBaseReservePath(B(asupdate.ASBaseReservePath).get()), __LINE__);
            Throw(s->setASLastKnownGoodBasePath(B(asupdate.LastKnownGood).get()), __LINE__);
            Throw(s->setASBackup(B(asupdate.ASBackup).get()), __LINE__);
            Throw(s->setASBasesRoot(B(asupdate.ASBasesRoot).get()), __LINE__);
        });
    }
    WriteSection<IBr4vsapiCfg>(IID_IBr4vsapiCfg, [&](IBr4vsapiCfg* s) {
        Throw(s->setScanTimeout(br4vsapi.ScanTimeout), __LINE__);
        Throw(s->setNoScanTypeListEnabled(br4vsapi.NoScanTypeListEnabled), __LINE__);
        Throw(s->setScanTimeoutEnable(br4vsapi.ScanTimeoutEnable), __LINE__);
        Throw(s->setBackupBeforeAction(br4vsapi.BackupBeforeAction), __LINE__);
        Throw(s->setActionOnInfectedText(B(br4vsapi.ActionOnInfectedText).get()), __LINE__);
        Throw(s->setActionOnSuspiciosText(B(br4vsapi.ActionOnSuspiciosText).get()), __LINE__);
        Throw(s->setActionOnDamagedText(B(br4vsapi.ActionOnDamagedText).get()), __LINE__);
        Throw(s->setTryToCure(br4vsapi.TryToCure), __LINE__);
        std::vector<ActionMatrixItem> matrix;
        // The position key is dropped and just the pair is sent, so the receiver gets the pairs in
        // the order in which the map is walked.
        for (const auto& [pos, pair] : br4vsapi.ActionMatrix) matrix.push_back(pair);
        WithArray(
            matrix, [&](DWORD n, ActionMatrixItem* a) { return s->setActionMatrix(n, a); },
            __LINE__);
        // With an empty list this call is skipped, although the switch for the list has been
        // written above in either case.
        WithArray(
            br4vsapi.NoScanTypeList, [&](DWORD n, DWORD* a) { return s->setNoScanTypeList(n, a); },
            __LINE__);
    });
    WriteSection<IStoreScanCfg>(IID_IStoreScanCfg, [&](IStoreScanCfg* s) {
        Throw(s->setEnabled(infostore.Enabled), __LINE__);
        Throw(s->setProtectThisServerOnly(infostore.ProtectThisServerOnly), __LINE__);
        Throw(s->setVsapiThreads(infostore.VsapiThreads), __LINE__);
        // Virus scanning switched on in the store's registry for every store of the
        // computer's Exchange servers; the lists themselves stay out of the section.
        for (bool pub : {false, true}) {
            // Two separate lists are handled, one per value of pub. Each is loaded, changed in
            // memory and written back before the next begins.
            ExchangeStoreList stores(pub);
            stores.Load();
            // Taken by reference: a copy would leave the list unchanged, and WriteScanFlags would
            // write back the old flags.
            for (auto& e : stores.entries()) e.ScanEnabled = true;
            // Takes effect in the registry straight away, before this section is committed. A
            // later failure of the commit does not undo it.
            stores.WriteScanFlags();
        }
    });
    WriteSection<ITraceCfg>(IID_ITraceCfg, [&](ITraceCfg* s) {
        Throw(s->setLogPath(B(logger.LogPath).get()), __LINE__);
        // The number of files and their life span go in one call, so neither can be changed here
        // without passing the other.
        Throw(s->setLogFileSettings(logger.FileCount, logger.FileLifeSpan), __LINE__);
        WithArray(
            logger.Rules, [&](DWORD n, FilteringRule* a) { return s->setLogFilterSettings(n, a); },
            __LINE__);
    });
    WriteSection<INoticeCfg>(IID_INoticeCfg, [&](INoticeCfg* s) {
        Throw(s->setNotificationAddr(B(notifier.NotificationAddr).get()), __LINE__);
        // Items are added one at a time and not as an array, so an empty list makes no call. A
        // refused item throws, and the section is then not committed.
        for (const auto& item : notifier.Items) Throw(s->addNotification(item), __LINE__);
    });
    WriteSection<IBlobStoreCfg>(IID_IBlobStoreCfg, [&](IBlobStoreCfg* s) {
        Throw(s->setStoreDir(B(blobstore.StoreDir).get()), __LINE__);
        // The switch and the size are written independently: the size is stored even when the
        // switch is off, ready for when it is turned on.
        Throw(s->setMemoryTresholdEnabled(blobstore.MemoryTresholdEnabled), __LINE__);
        Throw(s->setMemoryTresholdSize(blobstore.MemoryTresholdSize), __LINE__);
    });
    WriteSection<IOutbreakCfg>(IID_IOutbreakCfg, [&](IOutbreakCfg* s) {
        // Each trigger is added by its own call, and the first one refused ends the section before
        // its commit.
        for (const auto& t : outbreak) Throw(s->AddTrigger(t), __LINE__);
    });
    WriteSection<IVaultCfg>(IID_IVaultCfg, [&](IVaultCfg* s) {
        Throw(s->setPhysStrgProgId(B(vault.PhysStrgProgId).get()), __LINE__);
        Throw(s->setWorkingThreadCount(vault.WorkingThreadCount), __LINE__);
        Throw(s->setMaxBufferSize(vault.MaxBufferSize), __LINE__);
        // The type, the size and the time are all written whichever type is chosen, so a later
        // change of type finds a value in place.
        Throw(s->setLimitType(vault.LimitType), __LINE__);
        Throw(s->setLimitSize(vault.LimitSize), __LINE__);
        Throw(s->setLimitTime(vault.LimitTime), __LINE__);
        Throw(s->setMdbPath(B(vault.MdbPath).get()), __LINE__);
        Throw(s->setVaultFolder(B(vault.VaultFolder).get()), __LINE__);
    });
    WriteSection<IReportCfg>(IID_IReportCfg, [&](IReportCfg* s) {
        // Works on a copy of each task, because AddReport takes a pointer to a modifiable
        // structure and could change the record otherwise.
        for (auto task : report.Tasks) Throw(s->AddReport(&task), __LINE__);
        Throw(s->SetDefaultReportFolder(B(report.ReportsFolder).get()), __LINE__);
    });
    WriteSection<IReportBuilderCfg>(IID_IReportBuilderCfg, [&](IReportBuilderCfg* s) {
        Throw(s->setMaxLinesEnabled(reportbuilder.MaxLinesEnabled), __LINE__);
        Throw(s->setMaxLines(reportbuilder.MaxLines), __LINE__);
    });
    WriteSection<IScanMgrCfg>(IID_IScanMgrCfg, [&](IScanMgrCfg* s) {
        Throw(s->setScanDepthEnable(scanmgr.ScanDepthEnable), __LINE__);
        Throw(s->setScanDepth(scanmgr.ScanDepth), __LINE__);
        Throw(s->setTaskQueue(scanmgr.TaskQueue), __LINE__);
        Throw(s->setNotScanArchives(scanmgr.NotScanArchives), __LINE__);
        Throw(s->setNotScanNonInfectableFiles(scanmgr.NotScanNonInfectableFiles), __LINE__);
        Throw(s->setNoScanMaskListEnabled(scanmgr.NoScanMaskListEnabled), __LINE__);
        Throw(s->setNoScanMaskList(B(scanmgr.NoScanMaskList).get()), __LINE__);
        Throw(s->setAuxMaskList(B(scanmgr.AuxMaskList).get()), __LINE__);
        // The value set keeps the reserve folder where the record has the temporary one.
        std::vector<ClientEngineT> clients = scanmgr.Clients;
        // The swap is done on the local copy, so scanmgr.Clients keeps its own order and writing
        // twice gives the same result. A record with temporary folder A and reserve folder B is
        // sent with B in the temporary field and A in the reserve field.
        for (auto& c : clients) std::swap(c.TempFolder, c.ReserveFolder);
        WithArray(
            clients, [&](DWORD n, ClientEngineT* a) { return s->setClientEngines(n, a); },
            __LINE__);
        // The protection level is set through a second interface of the same object, so it is part
        // of the same commit. An object without that interface fails the whole section.
        ComPtr<IScanMgrCfg2> second;
        Throw(s->QueryInterface(IID_IScanMgrCfg2, second.put_void()), __LINE__);
        Throw(second->setAvProtectionLevel(scanmgr.AvProtectionLevel), __LINE__);
    });
    WriteSection<IStatMgrCfg>(IID_IStatMgrCfg, [&](IStatMgrCfg* s) {
        Throw(s->setStorageRestrictionsEnabled(statmgr.StorageRestrictionsEnabled), __LINE__);
        // The period and its count are stored whether or not the restrictions are switched on by
        // the call above.
        Throw(s->setStoragePeriod(statmgr.StoragePeriod), __LINE__);
        Throw(s->setStoragePeriodCount(statmgr.StoragePeriodCount), __LINE__);
        Throw(s->setPath2Db(B(statmgr.Path2Db).get()), __LINE__);
    });
    WriteSection<IUpdaterCfg>(IID_IUpdaterCfg, [&](IUpdaterCfg* s) {
        auto& u = updater;
        Throw(s->setUpdateSource(u.UpdateSource), __LINE__);
        Throw(s->setUpdatesDisplayPeriod(u.UpdatesDisplayPeriod), __LINE__);
        Throw(s->setLANPath(B(u.LANPath).get()), __LINE__);
        Throw(s->setAutomaticUpdates(u.AutomaticUpdates), __LINE__);
        Throw(s->setAutoUpdatesFreq(u.AutoUpdatesFreq), __LINE__);
        Throw(s->setUseProxy(u.UseProxy), __LINE__);
        Throw(s->setUseIESettings(u.UseIESettings), __LINE__);
        Throw(s->setProxyAddress(B(u.ProxyAddress).get()), __LINE__);
        Throw(s->setProxyPort(u.ProxyPort), __LINE__);
        Throw(s->setProxyNeedAuth(u.ProxyNeedAuth), __LINE__);
        Throw(s->setProxyLogin(B(u.ProxyLogin).get()), __LINE__);
        Throw(s->setProxyPwd(B(u.ProxyPwd).get()), __LINE__);
        Throw(s->setTimeout(u.Timeout), __LINE__);
        Throw(s->setUsePassiveFTP(u.UsePassiveFTP), __LINE__);
        Throw(s->setBgScanInfo(u.BgScan), __LINE__);
        // Returns from the section's body and not from WriteSubsets: the common settings above are
        // still committed and copied, and the anti-spam ones below keep what the object already
        // holds.
        if (noAntiSpam) return;
        Throw(s->setSourceMultipleMode(u.SourceMultipleMode), __LINE__);
        Throw(s->setASUpdateSource(u.ASUpdateSource), __LINE__);
        Throw(s->setASLANPath(B(u.ASLANPath).get()), __LINE__);
        Throw(s->setScheduleMultipleMode(u.ScheduleMultipleMode), __LINE__);
        Throw(s->setASAutomaticUpdates(u.ASAutomaticUpdates), __LINE__);
        Throw(s->setASAutoUpdatesFreq(u.ASAutoUpdatesFreq), __LINE__);
        Throw(s->setASUpdatesDisplayPeriod(u.ASUpdatesDisplayPeriod), __LINE__);
    });
    WriteSection<IUpdStatCfg>(IID_IUpdStatCfg, [&](IUpdStatCfg* s) {
        Throw(s->setDatabaseTime(updstat.DatabaseTime), __LINE__);
        Throw(s->setVirusCount(updstat.VirusCount), __LINE__);
        // The section exists in both kinds of installation, so it is this one field that is
        // skipped and not the section. The next section treats its anti-spam status in the same
        // way.
        if (!noAntiSpam) Throw(s->setAsDatabaseTime(updstat.AsDatabaseTime), __LINE__);
    });
    WriteSection<IUpdaterStatusCfg>(IID_IUpdaterStatusCfg, [&](IUpdaterStatusCfg* s) {
        Throw(s->setUpdaterStatus(updaterstatus.UpdaterStatus), __LINE__);
        if (!noAntiSpam) Throw(s->setASUpdaterStatus(updaterstatus.ASUpdaterStatus), __LINE__);
    });
    WriteSection<IVersionInfoCfg>(IID_IVersionInfoCfg, [&](IVersionInfoCfg* s) {
        Throw(s->setInstallTime(versioninfo.InstallTime), __LINE__);
        Throw(s->setInterceptorVersion(versioninfo.InterceptorVersion), __LINE__);
    });
}

}  // namespace tvgdefconf
