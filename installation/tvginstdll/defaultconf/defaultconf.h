// The default configuration of a new installation: the generic writer that starts a
// private configuration manager on a file and lays out the namespaces every component
// addresses (DefCfgWriter), the product writer with the section table, the default
// values and one writer per section (TVGDefCfgWriter), and the Configurator that fills
// those values from the install configuration document embedded in TVGInstDll and from
// the computer. Everything fails by exception: DefaultConfigException from the generic
// writer, TVG4ESetup::TVGException from the section writers, ConfiguratorException from
// the readers; a failed write leaves a file that the caller must not use.
//
// Thread-safety: one writer per thread; COM is initialised by the caller (MTA).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "log/filteringrule.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/xml.h"
#include "sections/asrulescfg.h"
#include "sections/noticecfg.h"
#include "setuperrors.h"

namespace tvgdefconf {

// The service's COM application, whose access permission is set before every write.
inline constexpr char16_t kServiceAppId[] = u"{F7795AA7-DF35-4ff1-98E8-C01A58A392BD}";
// Resource of the install configuration document in TVGInstDll.
inline constexpr WORD kInstallConfigType = 23;
inline constexpr WORD kInstallConfigId = 1013;

class DefaultConfigException : public TVG4ESetup::TVGException {
public:
    DefaultConfigException(HRESULT hr, int line) : TVGException(hr, line, u"defcfgwriter") {}
};

class ConfiguratorException : public TVG4ESetup::TVGException {
public:
    ConfiguratorException(HRESULT hr, int line, std::u16string text = {})
        : TVGException(hr, line, u"configurator"), m_text(std::move(text)) {}
    const std::u16string& text() const { return m_text; }

private:
    std::u16string m_text;
};

class DefCfgWriter {
public:
    virtual ~DefCfgWriter();
    // Writes the whole configuration into the file `location` names (a VT_BSTR).
    HRESULT Write(VARIANT* location);

protected:
    virtual void InitNamespaces() = 0;
    virtual void RegisterSubsets() = 0;
    virtual void WriteSubsets() = 0;

    static void Check(HRESULT hr, int line);
    void ReleaseAll();

    platform::Bstr m_arrayNamespace, m_arrayAlias, m_localNamespace, m_localAlias,
        m_arrayDefaultsNamespace, m_arrayDefaultsAlias, m_localDefaultsNamespace,
        m_localDefaultsAlias;
    platform::ComPtr<ICfgMgr> m_cfgMgr;
    platform::ComPtr<ICfgMgrControl> m_cfgControl;
    platform::ComPtr<ICfgNamespaces> m_cfgNamespaces;
    platform::ComPtr<ICfgSubsetDefs> m_cfgSubsetDefs;
    platform::ComPtr<ICfgNamespace> m_arrayNs, m_localNs, m_arrayDefaultsNs, m_localDefaultsNs;

private:
    void CreateConfigManager(VARIANT* location);
    bool OpenArrayNamespaces();
    void CreateArrayNamespaces();
    void CreateLocalNamespaces();
};

// One row of the section table.
struct SectionRow {
    const char16_t* name;
    GUID subset;
    CLSID clsid;
    bool antiSpam;
};
const std::vector<SectionRow>& SectionTable();

// A report task, trigger, template or client as the value sets keep them: the records
// of the section interfaces with their strings owned here.
struct OwnedStrings {
    std::vector<platform::Bstr> strings;
    BSTR Keep(std::u16string_view s) {
        strings.emplace_back(s);
        return strings.back().get();
    }
};

class TVGDefCfgWriter : public DefCfgWriter {
public:
    TVGDefCfgWriter();
    ~TVGDefCfgWriter() override;

protected:
    void InitNamespaces() override;
    void RegisterSubsets() override;
    void WriteSubsets() override;
    void AddSubset(const char16_t* name, const GUID& subset, const CLSID& clsid);

    bool noAntiSpam = false;

    // Value sets, one group per section.
    struct {
        DWORD Enabled = 0, FilteringFlags = 0;
        ASRBLT RBL = asrblPremium;
        std::map<int, ASActionT> Actions;
    } asbr;
    struct {
        std::u16string ASIP, Tvg4eIP;
        DWORD ASPort = 0, Tvg4ePort = 0;
    } asip;
    std::map<DWORD, std::vector<std::u16string>> aslists;
    struct {
        DWORD LogLevel = 0, MaxLogSize = 0;
        std::u16string LogPath;
    } aslog;
    struct {
        DWORD EngineCount = 0, ScanTimeout = 0, BlockBoundary = 0, JunkBoundary = 0;
    } asscanner;
    struct {
        std::u16string AsBasePath, ASTransportBasePath, ASTempDir, ASBaseReservePath, LastKnownGood,
            ASBackup, ASBasesRoot;
    } asupdate;
    struct {
        DWORD ScanTimeout = 180, NoScanTypeListEnabled = 1, ScanTimeoutEnable = 1,
              BackupBeforeAction = 1, TryToCure = 1;
        std::u16string ActionOnInfectedText, ActionOnSuspiciosText, ActionOnDamagedText;
        std::map<int, ActionMatrixItem> ActionMatrix;
        std::vector<DWORD> NoScanTypeList;
    } br4vsapi;
    struct {
        DWORD Enabled = 0, ProtectThisServerOnly = 1, VsapiThreads = 3;
    } infostore;
    struct {
        std::u16string LogPath;
        INT FileCount = 0, FileLifeSpan = 0;
        std::vector<FilteringRule> Rules;
    } logger;
    struct {
        std::u16string NotificationAddr;
        std::vector<NotifyItemT> Items;
    } notifier;
    struct {
        std::u16string StoreDir = u".\\StoreDir";
        DWORD MemoryTresholdEnabled = 0, MemoryTresholdSize = 0;
    } blobstore;
    std::vector<OutbreakTriggerT> outbreak;
    struct {
        std::u16string PhysStrgProgId;
        DWORD WorkingThreadCount = 0, MaxBufferSize = 0, LimitType = 1, LimitSize = 0,
              LimitTime = 0;
        std::u16string MdbPath, VaultFolder;
    } vault;
    struct {
        std::vector<ReportDescr> Tasks;
        std::u16string ReportsFolder;
    } report;
    struct {
        DWORD MaxLinesEnabled = 1;
        LONG MaxLines = 1000;
    } reportbuilder;
    struct {
        DWORD ScanDepthEnable = 0, ScanDepth = 32, TaskQueue = 1024, NotScanArchives = 0,
              NotScanNonInfectableFiles = 1, NoScanMaskListEnabled = 0, UseHeuristics = 1,
              AvProtectionLevel = 0;
        std::u16string NoScanMaskList, AuxMaskList;
        std::vector<ClientEngineT> Clients;  // reserve folder kept in TempFolder's place
    } scanmgr;
    struct {
        DWORD StorageRestrictionsEnabled = 1, StoragePeriod = 2;
        LONG StoragePeriodCount = 0;
        std::u16string Path2Db;
    } statmgr;
    struct {
        DWORD UpdateSource = 0, UpdatesDisplayPeriod = 1, AutomaticUpdates = 1, AutoUpdatesFreq = 6,
              UseProxy = 1, UseIESettings = 1, ProxyPort = 8080, ProxyNeedAuth = 0, Timeout = 20,
              UsePassiveFTP = 1;
        std::u16string LANPath, ProxyAddress, ProxyLogin, ProxyPwd;
        BgScanInfo BgScan{};
        DWORD SourceMultipleMode = 0, ASUpdateSource = 0, ScheduleMultipleMode = 0,
              ASAutomaticUpdates = 1, ASAutoUpdatesFreq = 6, ASUpdatesDisplayPeriod = 1;
        std::u16string ASLANPath;
    } updater;
    struct {
        FILETIME DatabaseTime{}, AsDatabaseTime{};
        DWORD VirusCount = 0;
    } updstat;
    struct {
        DWORD UpdaterStatus = 1, ASUpdaterStatus = 1;
    } updaterstatus;
    struct {
        DWORD InstallTime = 0, InterceptorVersion = 0;
    } versioninfo;

    // Strings lent to the records above (notification items, triggers, tasks, clients).
    OwnedStrings owned;

private:
    template <class I, class Body>
    void WriteSection(const GUID& subset, Body body);
};

// Reads the install configuration and the computer into the value sets, then writes.
class Configurator : public TVGDefCfgWriter {
public:
    void LoadInstallConfiguration(HMODULE module, std::u16string_view installDir,
                                  DWORD exchangeFlag, bool noAntiSpam);
    void ReadInstallConfiguration();

    // The upgrade's re-apply of the earlier installation's switches to
    // <installDir>\zimtvgesrv.conf.
    void ApplyPreviousProtectionState(std::u16string_view installDir, DWORD avEnable,
                                      DWORD asEnable, DWORD avThreads);

    std::u16string JoinInstallPath(std::u16string_view relative) const;
    // Where the private manager writes: <system folder>\<installer program>.conf.
    static std::u16string GetConfigFilePath();
    // Twice the processors plus one: the engine, thread and store-client counts.
    static DWORD DerivedCount();

private:
    platform::xml::Node Section(const char16_t* name) const;
    static platform::xml::Node Child(const platform::xml::Node& n, std::u16string_view path,
                                     int line);
    static DWORD Number(const platform::xml::Node& n, std::u16string_view path, int line);
    static std::u16string Text(const platform::xml::Node& n, std::u16string_view path, int line);
    std::u16string Path(const platform::xml::Node& n, std::u16string_view path, int line) const;
    static FILETIME TimeOfDay(const platform::xml::Node& n, std::u16string_view path, int line);
    static GUID Guid(std::u16string_view text);
    static platform::xml::NodeList List(const platform::xml::Node& n, std::u16string_view path,
                                        int line);

    void ReadASBr();
    void ReadASIP();
    void ReadASLog();
    void ReadASScanner();
    void ReadASUpdate();
    void ReadScanMgr();
    void ReadBr4vsapi();
    void ReadInfoStore();
    void ReadBlobStore();
    void ReadLogger();
    void ReadVault();
    void ReadNotifier();
    void ReadStatMgr();
    void ReadUpdater();
    void ReadUpdateFileDates();
    void ReadUpdaterStatus();
    void ReadReport();
    void ReadReportBuilder();
    void ReadOutbreak();
    void ReadVersionInfo();
    void GenerateLoggerDefaults(const std::u16string& logLibrary,
                                const std::u16string& installPath);
    void WriteUceThresholds();

    platform::xml::Document m_doc;
    std::u16string m_installDir;
    DWORD m_exchangeFlag = 1;
};

// Values carried over from the earlier edition for the upgrade's re-apply.
struct UpgradeValues {
    std::u16string installDir;
    DWORD scanningThreads = 4;
    DWORD avEnable = 0;
    DWORD asEnable = 0;
};

// The two entries of the custom actions.
HRESULT WriteDefaultConfiguration(MSIHANDLE install, HMODULE module, LPCWSTR installDir,
                                  DWORD exchangeFlag, bool noAntiSpam);
HRESULT ApplyUpgradeConfiguration(MSIHANDLE install, HMODULE module, const UpgradeValues& v);

// The AppID's AccessPermission: local system, the caller, the administrators.
LONG SetServiceAppIdAccess(std::u16string_view appId);

// Path and text helpers of the document's values.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view relative);
std::u16string NormalizeLineBreaks(std::u16string_view text);
std::u16string AppendNameToFolder(std::u16string_view folder, std::u16string_view name);
HRESULT ProbeFile(std::u16string_view path);

// The readers of the installed bases: the date of master.xml, the record count of
// zimset.xml (signed XML files) and the date after "Recent " in a signed base set.
HRESULT ReadUpdateFilesDate(const std::u16string& path, FILETIME* out);
HRESULT ReadAvRecordsCount(const std::u16string& path, DWORD* out);
HRESULT ReadBasesDateFromSetFile(const std::u16string& path, FILETIME* out);

// The information store's stores of this computer's Exchange servers.
struct ExchangeStoreEntry {
    std::u16string Name, DistinguishedName, StorageGroup, Server;
    GUID Guid{};
    bool ScanEnabled = true;
};
class ExchangeStoreList {
public:
    explicit ExchangeStoreList(bool isPublic) : m_public(isPublic) {}
    HRESULT Load();
    HRESULT WriteScanFlags() const;
    std::vector<ExchangeStoreEntry>& entries() { return m_entries; }

private:
    HRESULT QueryDirectory();
    void ReadScanFlags(const std::u16string& server);
    bool m_public;
    std::vector<ExchangeStoreEntry> m_entries;
};
HRESULT ListLocalExchangeServers(std::vector<std::u16string>* out);
HKEY OpenStoreRegistryKey(const std::u16string& server, const GUID& store, bool isPublic);

// Exchange setup type: 1 none, 2 2000 SP2, 3 2003, 4 unsupported 2000.
HRESULT GetExchangeSetupType(DWORD* type);

}  // namespace tvgdefconf
