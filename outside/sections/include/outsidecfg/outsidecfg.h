// The thirteen configuration sections whose section classes belong to outside
// components (anti-spam lists and scanner, store-scan rules, object store, outbreak
// triggers, backup, reports, report builder, scanner manager, statistics, updater,
// updater status, version information): their typed interfaces, the records that
// cross them, and their class ids. All thirteen classes live in the shared library
// OutsideSections and are reached through the configuration manager by subset id,
// which is also the IID of the section's own interface.
//
// Every interface is dual: slots 0-2 are IUnknown, 3-6 IDispatch, own methods start
// at slot 7, and the declaration order below is the slot order callers rely on.
// Ownership: setters copy what they receive (strings and arrays included); getters
// of strings return a new BSTR; getters of lists return an array from the COM task
// allocator, which the caller frees together with the strings of every record (the
// Free* helpers below do both).
//
// Sections requested for writing cross processes by reference: the tables at the end
// let every process that includes this header marshal the interfaces.
//
// Thread-safety: the section objects are free-threaded; every method holds the
// object's lock. Records are plain data.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/rpc.h"
#include "platform/types.h"
#include "platform/unknown.h"

// ---- Subset ids (= interface ids) and class ids --------------------------------------
inline constexpr IID IID_IASListsCfg = platform::MakeGuid("7d74afc0-c1d0-402e-ad75-3bb32acf324c");
inline constexpr IID IID_IASScannerCfg = platform::MakeGuid("d8104b43-b64c-4f89-a1d3-1d92450235cb");
inline constexpr IID IID_IBr4vsapiCfg = platform::MakeGuid("73db822a-4116-4265-bc66-04c903bcdf6a");
inline constexpr IID IID_IBlobStoreCfg = platform::MakeGuid("92ca80e7-e599-47b2-b134-5c1e72b87bca");
inline constexpr IID IID_IOutbreakCfg = platform::MakeGuid("6fa5ed49-83c8-4a9b-aa3e-600977164ea7");
inline constexpr IID IID_IVaultCfg = platform::MakeGuid("871e90a6-5975-417c-a1a3-701e267eeb87");
inline constexpr IID IID_IReportCfg = platform::MakeGuid("4eef5d35-70e5-495d-9f90-aa97f92df461");
inline constexpr IID IID_IReportBuilderCfg =
    platform::MakeGuid("22b4113b-9dc1-43be-807d-ab45b1125fb4");
inline constexpr IID IID_IScanMgrCfg = platform::MakeGuid("43cbe8f1-b68e-4ecb-84d9-adf9b06bd1dd");
inline constexpr IID IID_IScanMgrCfg2 = platform::MakeGuid("0125d6f8-a63e-40e9-9623-5062413d8112");
inline constexpr IID IID_IStatMgrCfg = platform::MakeGuid("8a2a2150-d2f3-4fa8-bddc-dfa3304a0219");
inline constexpr IID IID_IUpdaterCfg = platform::MakeGuid("28119cff-d60f-4a62-8068-3d434f1a47e9");
inline constexpr IID IID_IUpdaterStatusCfg =
    platform::MakeGuid("80fb222f-66bd-4f85-a347-d0230fa70c9e");
inline constexpr IID IID_IVersionInfoCfg =
    platform::MakeGuid("2baa4f91-4f82-40e8-be67-f62319855df8");

inline constexpr CLSID CLSID_ASListsCfg =
    platform::MakeGuid("0869efc9-bc67-49dc-9a70-0ae354c665e3");
inline constexpr CLSID CLSID_ASScannerCfg =
    platform::MakeGuid("d9ff9616-ec44-4b8b-91cf-82996ac21614");
inline constexpr CLSID CLSID_Br4vsapiCfg =
    platform::MakeGuid("58e1a0db-66e3-4337-88dc-84a1cf89d45b");
inline constexpr CLSID CLSID_BlobStoreCfg =
    platform::MakeGuid("50213017-66f9-4049-878f-7d58732e4d55");
inline constexpr CLSID CLSID_OutbreakCfg =
    platform::MakeGuid("ff2187e3-7050-4c60-8ba6-d9232faa2f12");
inline constexpr CLSID CLSID_VaultCfg = platform::MakeGuid("111714d4-2ada-45e8-9ac1-c69048ed4be1");
inline constexpr CLSID CLSID_ReportCfg = platform::MakeGuid("93f2b800-e60c-4fb6-898b-cf3d033a5c87");
inline constexpr CLSID CLSID_ReportBuilderCfg =
    platform::MakeGuid("a3708d3e-e6f3-45a3-b9b6-03461f214a37");
inline constexpr CLSID CLSID_ScanMgrCfg =
    platform::MakeGuid("c78da139-f50f-4858-97bc-518ed3c0a9c5");
inline constexpr CLSID CLSID_StatMgrCfg =
    platform::MakeGuid("0a4d02b2-2196-41b9-a038-c1350cfd680c");
inline constexpr CLSID CLSID_UpdaterCfg =
    platform::MakeGuid("3b048d7b-0442-4f65-88c7-934488260da2");
inline constexpr CLSID CLSID_UpdaterStatusCfg =
    platform::MakeGuid("4c028b62-53cc-47e7-9b57-a69824b26939");
inline constexpr CLSID CLSID_VersionInfoCfg =
    platform::MakeGuid("50ff3d09-55b7-4ac7-87fc-a8e89ea53ffb");

// IReportCfg::AddReport refusals.
inline constexpr HRESULT REPORTCFG_E_NAME_EXISTS = TVG_HR(0x80040001);
inline constexpr HRESULT REPORTCFG_E_BAD_NAME = TVG_HR(0x80040002);

// Number of string lists of the ASLists section (kinds 0 to 8).
inline constexpr DWORD kASListKinds = 9;

// Engine settings subsets handed out by IScanMgrCfg::getEngineSubset.
inline constexpr DWORD kAvEngineSubset = 1001;
inline constexpr DWORD kSpamEngineSubset = 1002;
// The anti-spam engine's settings subset: slot 3 unused, slot 4 the filter setting
// (the anti-spam bases folder of the client's engine record).
inline constexpr IID IID_ISpamEngineSubset =
    platform::MakeGuid("83aa2332-1744-49ae-8942-00f7f5d3595d");

// ---- Records -------------------------------------------------------------------------
// One processing rule of the store scan: object kind -> action.
struct ActionMatrixItem {
    DWORD ObjType;
    DWORD Do;
};

// One scanning client and its engine pool.
struct ClientEngineT {
    GUID guid;  // record identifier
    BSTR Name;  // client name, e.g. "ExchangeInformationStore"
    GUID EngineGuid;
    DWORD InProcCount;
    DWORD OutProcCount;
    DWORD Options;
    BSTR EngineDll;
    BSTR BaseFolder;
    BSTR TempFolder;
    BSTR ReserveFolder;
    BSTR BaseDate;  // "ddMMyyyy hhmm"
};

// The background rescan of the protected stores: nine DWORDs, passed by value.
struct BgScanInfo {
    DWORD Enabled;
    DWORD Type;  // 1 after each update, 2 by schedule
    DWORD Freq;  // 1 daily, 2 chosen weekdays, 3 monthly
    DWORD SpecifiedDayMask;
    DWORD MonthlyDay;
    FILETIME runTime;  // 100-ns units since midnight, low half first
    DWORD EnabledScanStop;
    DWORD StopAfterHours;
};

// The account under which updates run (type 0: the system account).
struct RunAsInfo {
    DWORD type;
    BSTR login;
    BSTR domain;
    BSTR password;
};

// One virus-outbreak trigger.
struct OutbreakTriggerT {
    GUID id;
    DWORD type;  // 1 infected, 2 same virus, 3 suspicious, 4 damaged, 5 mail sent
    BSTR Name;
    BSTR Desc;
    DWORD Enabled;
    DWORD Occurences;
    DWORD Period;
    DWORD PeriodType;  // 1 seconds, 2 minutes, 3 hours, 4 days
    BSTR Subj;
    BSTR Body;
    DWORD EmailNotifyEnabled;
    BSTR EmailNotifyTo;
    BSTR EmailNotifyCc;
    DWORD NetsendNotifyEnabled;
    BSTR NetsendNotifyTo;
    DWORD EvtlogNotifyEnabled;
};

// One report task.
struct ReportDescr {
    GUID id;
    BSTR Name;
    BSTR Desc;
    DWORD Enabled;
    DWORD Type;  // 1 anti-virus, 2 anti-spam, 3 traffic
    DWORD ReportPeriod;
    DWORD RecentCount;
    DWORD ReportRecentType;
    FILETIME From;
    FILETIME To;
    DWORD ReportFreq;
    DWORD SpecifiedDayMask;
    DWORD MonthlyDay;
    FILETIME runTime;
    DWORD Publish;
    BSTR PublishDir;
    DWORD SendByEmail;
    BSTR bsTo;
    BSTR bsCC;
};

// ---- Interfaces ----------------------------------------------------------------------
struct IASListsCfg : IDispatch {
    virtual HRESULT getList(DWORD kind, DWORD* count, BSTR** items) = 0;  // 7
    virtual HRESULT setList(DWORD kind, DWORD count, BSTR* items) = 0;    // 8

protected:
    ~IASListsCfg() = default;
};

struct IASScannerCfg : IDispatch {
    virtual HRESULT getEngineNumber(DWORD* value) = 0;  // 7
    virtual HRESULT setEngineNumber(DWORD value) = 0;   // 8
    virtual HRESULT getScanTimeout(DWORD* value) = 0;
    virtual HRESULT setScanTimeout(DWORD value) = 0;  // 10
    virtual HRESULT getBlockBoundary(DWORD* value) = 0;
    virtual HRESULT setBlockBoundary(DWORD value) = 0;  // 12
    virtual HRESULT getJunkBoundary(DWORD* value) = 0;
    virtual HRESULT setJunkBoundary(DWORD value) = 0;  // 14

protected:
    ~IASScannerCfg() = default;
};

struct IBr4vsapiCfg : IDispatch {
    virtual HRESULT getScanTimeout(DWORD* value) = 0;  // 7
    virtual HRESULT setScanTimeout(DWORD value) = 0;
    virtual HRESULT getNoScanTypeListEnabled(DWORD* value) = 0;  // 9
    virtual HRESULT setNoScanTypeListEnabled(DWORD value) = 0;
    virtual HRESULT getNoScanTypeList(DWORD* count, DWORD** types) = 0;  // 11
    virtual HRESULT setNoScanTypeList(DWORD count, DWORD* types) = 0;
    virtual HRESULT getTryToCure(DWORD* value) = 0;  // 13
    virtual HRESULT setTryToCure(DWORD value) = 0;
    virtual HRESULT getActionMatrix(DWORD* count, ActionMatrixItem** items) = 0;  // 15
    virtual HRESULT setActionMatrix(DWORD count, ActionMatrixItem* items) = 0;
    virtual HRESULT getActionOnInfectedText(BSTR* value) = 0;  // 17
    virtual HRESULT setActionOnInfectedText(BSTR value) = 0;
    virtual HRESULT getActionOnSuspiciosText(BSTR* value) = 0;  // 19
    virtual HRESULT setActionOnSuspiciosText(BSTR value) = 0;
    virtual HRESULT getActionOnDamagedText(BSTR* value) = 0;  // 21
    virtual HRESULT setActionOnDamagedText(BSTR value) = 0;
    virtual HRESULT getScanTimeoutEnable(DWORD* value) = 0;  // 23
    virtual HRESULT setScanTimeoutEnable(DWORD value) = 0;
    virtual HRESULT getBackupBeforeAction(DWORD* value) = 0;  // 25
    virtual HRESULT setBackupBeforeAction(DWORD value) = 0;

protected:
    ~IBr4vsapiCfg() = default;
};

// Setters come before their getters in this interface.
struct IBlobStoreCfg : IDispatch {
    virtual HRESULT setStoreDir(BSTR value) = 0;  // 7
    virtual HRESULT getStoreDir(BSTR* value) = 0;
    virtual HRESULT setMemoryTresholdEnabled(DWORD value) = 0;  // 9
    virtual HRESULT getMemoryTresholdEnabled(DWORD* value) = 0;
    virtual HRESULT setMemoryTresholdSize(DWORD value) = 0;  // 11
    virtual HRESULT getMemoryTresholdSize(DWORD* value) = 0;

protected:
    ~IBlobStoreCfg() = default;
};

struct IOutbreakCfg : IDispatch {
    // Appends a copy of the trigger.
    virtual HRESULT AddTrigger(OutbreakTriggerT trigger) = 0;  // 7
    // Removes every trigger with that id; S_FALSE when there is none.
    virtual HRESULT RemoveTrigger(GUID id) = 0;  // 8
    // Replaces the trigger with that id in place; E_INVALIDARG when there is none.
    virtual HRESULT UpdateTrigger(GUID id, OutbreakTriggerT trigger) = 0;        // 9
    virtual HRESULT GetTriggers(DWORD* count, OutbreakTriggerT** triggers) = 0;  // 10

protected:
    ~IOutbreakCfg() = default;
};

// Setters come before their getters in this interface.
struct IVaultCfg : IDispatch {
    virtual HRESULT setPhysStrgProgId(BSTR value) = 0;  // 7
    virtual HRESULT getPhysStrgProgId(BSTR* value) = 0;
    virtual HRESULT setWorkingThreadCount(DWORD value) = 0;  // 9
    virtual HRESULT getWorkingThreadCount(DWORD* value) = 0;
    virtual HRESULT setMaxBufferSize(DWORD value) = 0;  // 11
    virtual HRESULT getMaxBufferSize(DWORD* value) = 0;
    virtual HRESULT setLimitType(DWORD value) = 0;  // 13
    virtual HRESULT getLimitType(DWORD* value) = 0;
    virtual HRESULT setLimitTime(DWORD value) = 0;  // 15
    virtual HRESULT getLimitTime(DWORD* value) = 0;
    virtual HRESULT setLimitSize(DWORD value) = 0;  // 17
    virtual HRESULT getLimitSize(DWORD* value) = 0;
    virtual HRESULT setMdbPath(BSTR value) = 0;  // 19
    virtual HRESULT getMdbPath(BSTR* value) = 0;
    virtual HRESULT setVaultFolder(BSTR value) = 0;  // 21
    virtual HRESULT getVaultFolder(BSTR* value) = 0;

protected:
    ~IVaultCfg() = default;
};

struct IReportCfg : IDispatch {
    virtual HRESULT GetReports(ULONG* count, ReportDescr** reports) = 0;  // 7
    // Appends a copy. REPORTCFG_E_NAME_EXISTS when a task with that name or that id
    // is already in the section; REPORTCFG_E_BAD_NAME for an empty or blank name.
    virtual HRESULT AddReport(ReportDescr* report) = 0;  // 8
    // E_INVALIDARG when no task has that id.
    virtual HRESULT RemoveReport(GUID id) = 0;                 // 9
    virtual HRESULT GetDefaultReportFolder(BSTR* folder) = 0;  // 10
    virtual HRESULT SetDefaultReportFolder(BSTR folder) = 0;   // 11

protected:
    ~IReportCfg() = default;
};

struct IReportBuilderCfg : IDispatch {
    virtual HRESULT getMaxLinesEnabled(DWORD* value) = 0;  // 7
    virtual HRESULT setMaxLinesEnabled(DWORD value) = 0;
    virtual HRESULT getMaxLines(LONG* value) = 0;  // 9
    virtual HRESULT setMaxLines(LONG value) = 0;

protected:
    ~IReportBuilderCfg() = default;
};

struct IScanMgrCfg : IDispatch {
    virtual HRESULT setTaskQueue(DWORD value) = 0;                                // 7
    virtual HRESULT getTaskQueue(DWORD* value) = 0;                               // 8
    virtual HRESULT getClientEngineCount(DWORD* count) = 0;                       // 9
    virtual HRESULT getClientEngines(DWORD* count, ClientEngineT** engines) = 0;  // 10
    // Replaces the whole list.
    virtual HRESULT setClientEngines(DWORD count, ClientEngineT* engines) = 0;  // 11
    // The settings of one engine subset (kAvEngineSubset: IAvEngineSubset,
    // kSpamEngineSubset: ISpamEngineSubset) for the client named setName, taken from
    // that client's engine record (the last one of that name). E_INVALIDARG for
    // another subset id or an unknown client.
    virtual HRESULT getEngineSubset(DWORD subsetId, BSTR setName, IUnknown** subset) = 0;  // 12
    virtual HRESULT getNotScanNonInfectableFiles(DWORD* value) = 0;                        // 13
    virtual HRESULT setNotScanNonInfectableFiles(DWORD value) = 0;
    virtual HRESULT getNotScanArchives(DWORD* value) = 0;  // 15
    virtual HRESULT setNotScanArchives(DWORD value) = 0;
    virtual HRESULT getScanDepthEnable(DWORD* value) = 0;  // 17
    virtual HRESULT setScanDepthEnable(DWORD value) = 0;
    virtual HRESULT getScanDepth(DWORD* value) = 0;  // 19
    virtual HRESULT setScanDepth(DWORD value) = 0;
    virtual HRESULT getNoScanMaskListEnabled(DWORD* value) = 0;  // 21
    virtual HRESULT setNoScanMaskListEnabled(DWORD value) = 0;
    virtual HRESULT setNoScanMaskList(BSTR value) = 0;   // 23
    virtual HRESULT getNoScanMaskList(BSTR* value) = 0;  // 24
    // A second mask text kept beside NoScanMaskList; no component reads it.
    virtual HRESULT getAuxMaskList(BSTR* value) = 0;     // 25
    virtual HRESULT setAuxMaskList(BSTR value) = 0;      // 26
    virtual HRESULT getUseHeuristics(DWORD* value) = 0;  // 27
    virtual HRESULT setUseHeuristics(DWORD value) = 0;   // 28

protected:
    ~IScanMgrCfg() = default;
};

struct IScanMgrCfg2 : IScanMgrCfg {
    virtual HRESULT getAvProtectionLevel(DWORD* value) = 0;  // 29
    virtual HRESULT setAvProtectionLevel(DWORD value) = 0;   // 30

protected:
    ~IScanMgrCfg2() = default;
};

struct IStatMgrCfg : IDispatch {
    virtual HRESULT getPath2Db(BSTR* value) = 0;  // 7
    virtual HRESULT setPath2Db(BSTR value) = 0;
    virtual HRESULT getStorageRestrictionsEnabled(DWORD* value) = 0;  // 9
    virtual HRESULT setStorageRestrictionsEnabled(DWORD value) = 0;
    virtual HRESULT getStoragePeriod(DWORD* value) = 0;  // 11
    virtual HRESULT setStoragePeriod(DWORD value) = 0;
    virtual HRESULT getStoragePeriodCount(LONG* value) = 0;  // 13
    virtual HRESULT setStoragePeriodCount(LONG value) = 0;

protected:
    ~IStatMgrCfg() = default;
};

// ProxyLogin, ProxyPwd and the RunAsInfo password are kept sealed and unsealed only
// in a process that can read the service's key file (E_ACCESSDENIED elsewhere).
// A call that arrives from another process never gets the passwords: getProxyPwd
// answers E_ACCESSDENIED and getRunAsInfo hands out the password in its sealed form,
// which setRunAsInfo and setProxyPwd take back as it is (so a page that writes the
// record back unchanged keeps the password).
struct IUpdaterCfg : IDispatch {
    virtual HRESULT getUpdateSource(DWORD* value) = 0;  // 7
    virtual HRESULT setUpdateSource(DWORD value) = 0;
    virtual HRESULT getLANPath(BSTR* value) = 0;  // 9
    virtual HRESULT setLANPath(BSTR value) = 0;
    virtual HRESULT getAutomaticUpdates(DWORD* value) = 0;  // 11
    virtual HRESULT setAutomaticUpdates(DWORD value) = 0;
    virtual HRESULT getAutoUpdatesFreq(DWORD* value) = 0;  // 13
    virtual HRESULT setAutoUpdatesFreq(DWORD value) = 0;
    virtual HRESULT getUpdatesDisplayPeriod(DWORD* value) = 0;  // 15
    virtual HRESULT setUpdatesDisplayPeriod(DWORD value) = 0;
    virtual HRESULT getUseProxy(DWORD* value) = 0;  // 17
    virtual HRESULT setUseProxy(DWORD value) = 0;
    virtual HRESULT getUseIESettings(DWORD* value) = 0;  // 19
    virtual HRESULT setUseIESettings(DWORD value) = 0;
    virtual HRESULT getProxyAddress(BSTR* value) = 0;  // 21
    virtual HRESULT setProxyAddress(BSTR value) = 0;
    virtual HRESULT getProxyPort(DWORD* value) = 0;  // 23
    virtual HRESULT setProxyPort(DWORD value) = 0;
    virtual HRESULT getProxyNeedAuth(DWORD* value) = 0;  // 25
    virtual HRESULT setProxyNeedAuth(DWORD value) = 0;
    virtual HRESULT getProxyLogin(BSTR* value) = 0;  // 27
    virtual HRESULT setProxyLogin(BSTR value) = 0;
    virtual HRESULT getProxyPwd(BSTR* value) = 0;  // 29
    virtual HRESULT setProxyPwd(BSTR value) = 0;
    virtual HRESULT getTimeout(DWORD* value) = 0;  // 31
    virtual HRESULT setTimeout(DWORD value) = 0;
    virtual HRESULT getUsePassiveFTP(DWORD* value) = 0;  // 33
    virtual HRESULT setUsePassiveFTP(DWORD value) = 0;
    virtual HRESULT getBgScanInfo(BgScanInfo* value) = 0;  // 35
    virtual HRESULT setBgScanInfo(BgScanInfo value) = 0;
    // The getter fills the caller's record with new strings.
    virtual HRESULT getRunAsInfo(RunAsInfo* value) = 0;  // 37
    virtual HRESULT setRunAsInfo(RunAsInfo value) = 0;
    virtual HRESULT getSourceMultipleMode(DWORD* value) = 0;  // 39
    virtual HRESULT setSourceMultipleMode(DWORD value) = 0;
    virtual HRESULT getASUpdateSource(DWORD* value) = 0;  // 41
    virtual HRESULT setASUpdateSource(DWORD value) = 0;
    virtual HRESULT getASLANPath(BSTR* value) = 0;  // 43
    virtual HRESULT setASLANPath(BSTR value) = 0;
    virtual HRESULT getScheduleMultipleMode(DWORD* value) = 0;  // 45
    virtual HRESULT setScheduleMultipleMode(DWORD value) = 0;
    virtual HRESULT getASAutomaticUpdates(DWORD* value) = 0;  // 47
    virtual HRESULT setASAutomaticUpdates(DWORD value) = 0;
    virtual HRESULT getASAutoUpdatesFreq(DWORD* value) = 0;  // 49
    virtual HRESULT setASAutoUpdatesFreq(DWORD value) = 0;
    virtual HRESULT getASUpdatesDisplayPeriod(DWORD* value) = 0;  // 51
    virtual HRESULT setASUpdatesDisplayPeriod(DWORD value) = 0;
    virtual HRESULT setRegion(BSTR value) = 0;  // 53
    virtual HRESULT getRegion(BSTR* value) = 0;
    virtual HRESULT setASRegion(BSTR value) = 0;  // 55
    virtual HRESULT getASRegion(BSTR* value) = 0;

protected:
    ~IUpdaterCfg() = default;
};

struct IUpdaterStatusCfg : IDispatch {
    virtual HRESULT getUpdaterStatus(DWORD* value) = 0;  // 7
    virtual HRESULT setUpdaterStatus(DWORD value) = 0;
    virtual HRESULT getASUpdaterStatus(DWORD* value) = 0;  // 9
    virtual HRESULT setASUpdaterStatus(DWORD value) = 0;
    virtual HRESULT getErrorDescription(BSTR* value) = 0;  // 11
    virtual HRESULT setErrorDescription(BSTR value) = 0;
    virtual HRESULT getASErrorDescription(BSTR* value) = 0;  // 13
    virtual HRESULT setASErrorDescription(BSTR value) = 0;
    virtual HRESULT getProgressDescription(BSTR* value) = 0;  // 15
    virtual HRESULT setProgressDescription(BSTR value) = 0;
    virtual HRESULT getASProgressDescription(BSTR* value) = 0;  // 17
    virtual HRESULT setASProgressDescription(BSTR value) = 0;

protected:
    ~IUpdaterStatusCfg() = default;
};

struct IVersionInfoCfg : IDispatch {
    virtual HRESULT getInterceptorVersion(DWORD* value) = 0;  // 7
    virtual HRESULT setInterceptorVersion(DWORD value) = 0;
    // Seconds since 1 January 1970.
    virtual HRESULT getInstallTime(DWORD* value) = 0;  // 9
    virtual HRESULT setInstallTime(DWORD value) = 0;

protected:
    ~IVersionInfoCfg() = default;
};

struct ISpamEngineSubset : IUnknown {
    virtual HRESULT Reserved() = 0;                       // 3
    virtual HRESULT getFilterSetting(BSTR* setting) = 0;  // 4

protected:
    ~ISpamEngineSubset() = default;
};

TVG_DECLARE_IID(IASListsCfg, IID_IASListsCfg);
TVG_DECLARE_IID(IASScannerCfg, IID_IASScannerCfg);
TVG_DECLARE_IID(IBr4vsapiCfg, IID_IBr4vsapiCfg);
TVG_DECLARE_IID(IBlobStoreCfg, IID_IBlobStoreCfg);
TVG_DECLARE_IID(IOutbreakCfg, IID_IOutbreakCfg);
TVG_DECLARE_IID(IVaultCfg, IID_IVaultCfg);
TVG_DECLARE_IID(IReportCfg, IID_IReportCfg);
TVG_DECLARE_IID(IReportBuilderCfg, IID_IReportBuilderCfg);
TVG_DECLARE_IID(IScanMgrCfg, IID_IScanMgrCfg);
TVG_DECLARE_IID(IScanMgrCfg2, IID_IScanMgrCfg2);
TVG_DECLARE_IID(IStatMgrCfg, IID_IStatMgrCfg);
TVG_DECLARE_IID(IUpdaterCfg, IID_IUpdaterCfg);
TVG_DECLARE_IID(IUpdaterStatusCfg, IID_IUpdaterStatusCfg);
TVG_DECLARE_IID(IVersionInfoCfg, IID_IVersionInfoCfg);
TVG_DECLARE_IID(ISpamEngineSubset, IID_ISpamEngineSubset);

// ---- Freeing what the getters return -------------------------------------------------
inline void FreeStringArray(BSTR* items, DWORD count) {
    if (!items) return;
    for (DWORD i = 0; i < count; ++i) SysFreeString(items[i]);
    CoTaskMemFree(items);
}
inline void FreeClientEngines(ClientEngineT* engines, DWORD count) {
    if (!engines) return;
    for (DWORD i = 0; i < count; ++i) {
        ClientEngineT& e = engines[i];
        for (BSTR s :
             {e.Name, e.EngineDll, e.BaseFolder, e.TempFolder, e.ReserveFolder, e.BaseDate})
            SysFreeString(s);
    }
    CoTaskMemFree(engines);
}
inline void FreeOutbreakTriggers(OutbreakTriggerT* triggers, DWORD count) {
    if (!triggers) return;
    for (DWORD i = 0; i < count; ++i) {
        OutbreakTriggerT& t = triggers[i];
        for (BSTR s :
             {t.Name, t.Desc, t.Subj, t.Body, t.EmailNotifyTo, t.EmailNotifyCc, t.NetsendNotifyTo})
            SysFreeString(s);
    }
    CoTaskMemFree(triggers);
}
inline void FreeReportDescrStrings(ReportDescr& r) {
    for (BSTR s : {r.Name, r.Desc, r.PublishDir, r.bsTo, r.bsCC}) SysFreeString(s);
}
inline void FreeReportDescrs(ReportDescr* reports, ULONG count) {
    if (!reports) return;
    for (ULONG i = 0; i < count; ++i) FreeReportDescrStrings(reports[i]);
    CoTaskMemFree(reports);
}
inline void FreeRunAsInfo(RunAsInfo& r) {
    SysFreeString(r.login);
    SysFreeString(r.domain);
    SysFreeString(r.password);
    r.login = r.domain = r.password = nullptr;
}

// ---- Cross-process tables ------------------------------------------------------------
template <>
struct platform::rpc::RecordFields<ActionMatrixItem> {
    static constexpr auto value =
        std::make_tuple(&ActionMatrixItem::ObjType, &ActionMatrixItem::Do);
};
template <>
struct platform::rpc::RecordFields<ClientEngineT> {
    static constexpr auto value = std::make_tuple(
        &ClientEngineT::guid, &ClientEngineT::Name, &ClientEngineT::EngineGuid,
        &ClientEngineT::InProcCount, &ClientEngineT::OutProcCount, &ClientEngineT::Options,
        &ClientEngineT::EngineDll, &ClientEngineT::BaseFolder, &ClientEngineT::TempFolder,
        &ClientEngineT::ReserveFolder, &ClientEngineT::BaseDate);
};
template <>
struct platform::rpc::RecordFields<BgScanInfo> {
    static constexpr auto value = std::make_tuple(
        &BgScanInfo::Enabled, &BgScanInfo::Type, &BgScanInfo::Freq, &BgScanInfo::SpecifiedDayMask,
        &BgScanInfo::MonthlyDay, &BgScanInfo::runTime, &BgScanInfo::EnabledScanStop,
        &BgScanInfo::StopAfterHours);
};
template <>
struct platform::rpc::RecordFields<RunAsInfo> {
    static constexpr auto value = std::make_tuple(&RunAsInfo::type, &RunAsInfo::login,
                                                  &RunAsInfo::domain, &RunAsInfo::password);
};
template <>
struct platform::rpc::RecordFields<OutbreakTriggerT> {
    static constexpr auto value = std::make_tuple(
        &OutbreakTriggerT::id, &OutbreakTriggerT::type, &OutbreakTriggerT::Name,
        &OutbreakTriggerT::Desc, &OutbreakTriggerT::Enabled, &OutbreakTriggerT::Occurences,
        &OutbreakTriggerT::Period, &OutbreakTriggerT::PeriodType, &OutbreakTriggerT::Subj,
        &OutbreakTriggerT::Body, &OutbreakTriggerT::EmailNotifyEnabled,
        &OutbreakTriggerT::EmailNotifyTo, &OutbreakTriggerT::EmailNotifyCc,
        &OutbreakTriggerT::NetsendNotifyEnabled, &OutbreakTriggerT::NetsendNotifyTo,
        &OutbreakTriggerT::EvtlogNotifyEnabled);
};
template <>
struct platform::rpc::RecordFields<ReportDescr> {
    static constexpr auto value = std::make_tuple(
        &ReportDescr::id, &ReportDescr::Name, &ReportDescr::Desc, &ReportDescr::Enabled,
        &ReportDescr::Type, &ReportDescr::ReportPeriod, &ReportDescr::RecentCount,
        &ReportDescr::ReportRecentType, &ReportDescr::From, &ReportDescr::To,
        &ReportDescr::ReportFreq, &ReportDescr::SpecifiedDayMask, &ReportDescr::MonthlyDay,
        &ReportDescr::runTime, &ReportDescr::Publish, &ReportDescr::PublishDir,
        &ReportDescr::SendByEmail, &ReportDescr::bsTo, &ReportDescr::bsCC);
};

namespace outsidecfg::rpc {
using platform::rpc::DualInterface;
using platform::rpc::In;
using platform::rpc::InArray;
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;
using platform::rpc::OutArray;

#define OCFG_RPC_PAIR(I, a, b) Method<&I::a>, Method<&I::b>

using ASListsCfgRpc =
    DualInterface<IASListsCfg, Method<&IASListsCfg::getList, In, Out, OutArray<1>>,
                  Method<&IASListsCfg::setList, In, In, InArray<1>>>;
using ASScannerCfgRpc =
    DualInterface<IASScannerCfg, OCFG_RPC_PAIR(IASScannerCfg, getEngineNumber, setEngineNumber),
                  OCFG_RPC_PAIR(IASScannerCfg, getScanTimeout, setScanTimeout),
                  OCFG_RPC_PAIR(IASScannerCfg, getBlockBoundary, setBlockBoundary),
                  OCFG_RPC_PAIR(IASScannerCfg, getJunkBoundary, setJunkBoundary)>;
using Br4vsapiCfgRpc =
    DualInterface<IBr4vsapiCfg, OCFG_RPC_PAIR(IBr4vsapiCfg, getScanTimeout, setScanTimeout),
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getNoScanTypeListEnabled, setNoScanTypeListEnabled),
                  Method<&IBr4vsapiCfg::getNoScanTypeList, Out, OutArray<0>>,
                  Method<&IBr4vsapiCfg::setNoScanTypeList, In, InArray<0>>,
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getTryToCure, setTryToCure),
                  Method<&IBr4vsapiCfg::getActionMatrix, Out, OutArray<0>>,
                  Method<&IBr4vsapiCfg::setActionMatrix, In, InArray<0>>,
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getActionOnInfectedText, setActionOnInfectedText),
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getActionOnSuspiciosText, setActionOnSuspiciosText),
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getActionOnDamagedText, setActionOnDamagedText),
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getScanTimeoutEnable, setScanTimeoutEnable),
                  OCFG_RPC_PAIR(IBr4vsapiCfg, getBackupBeforeAction, setBackupBeforeAction)>;
using BlobStoreCfgRpc =
    DualInterface<IBlobStoreCfg, OCFG_RPC_PAIR(IBlobStoreCfg, setStoreDir, getStoreDir),
                  OCFG_RPC_PAIR(IBlobStoreCfg, setMemoryTresholdEnabled, getMemoryTresholdEnabled),
                  OCFG_RPC_PAIR(IBlobStoreCfg, setMemoryTresholdSize, getMemoryTresholdSize)>;
using OutbreakCfgRpc =
    DualInterface<IOutbreakCfg, Method<&IOutbreakCfg::AddTrigger>,
                  Method<&IOutbreakCfg::RemoveTrigger>, Method<&IOutbreakCfg::UpdateTrigger>,
                  Method<&IOutbreakCfg::GetTriggers, Out, OutArray<0>>>;
using VaultCfgRpc =
    DualInterface<IVaultCfg, OCFG_RPC_PAIR(IVaultCfg, setPhysStrgProgId, getPhysStrgProgId),
                  OCFG_RPC_PAIR(IVaultCfg, setWorkingThreadCount, getWorkingThreadCount),
                  OCFG_RPC_PAIR(IVaultCfg, setMaxBufferSize, getMaxBufferSize),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitType, getLimitType),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitTime, getLimitTime),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitSize, getLimitSize),
                  OCFG_RPC_PAIR(IVaultCfg, setMdbPath, getMdbPath),
                  OCFG_RPC_PAIR(IVaultCfg, setVaultFolder, getVaultFolder)>;
using ReportCfgRpc =
    DualInterface<IReportCfg, Method<&IReportCfg::GetReports, Out, OutArray<0>>,
                  Method<&IReportCfg::AddReport, In>, Method<&IReportCfg::RemoveReport>,
                  Method<&IReportCfg::GetDefaultReportFolder>,
                  Method<&IReportCfg::SetDefaultReportFolder>>;
using ReportBuilderCfgRpc =
    DualInterface<IReportBuilderCfg,
                  OCFG_RPC_PAIR(IReportBuilderCfg, getMaxLinesEnabled, setMaxLinesEnabled),
                  OCFG_RPC_PAIR(IReportBuilderCfg, getMaxLines, setMaxLines)>;
#define OCFG_SCANMGR_ROWS(I)                                                          \
    OCFG_RPC_PAIR(I, setTaskQueue, getTaskQueue), Method<&I::getClientEngineCount>,   \
        Method<&I::getClientEngines, Out, OutArray<0>>,                               \
        Method<&I::setClientEngines, In, InArray<0>>, Method<&I::getEngineSubset>,    \
        OCFG_RPC_PAIR(I, getNotScanNonInfectableFiles, setNotScanNonInfectableFiles), \
        OCFG_RPC_PAIR(I, getNotScanArchives, setNotScanArchives),                     \
        OCFG_RPC_PAIR(I, getScanDepthEnable, setScanDepthEnable),                     \
        OCFG_RPC_PAIR(I, getScanDepth, setScanDepth),                                 \
        OCFG_RPC_PAIR(I, getNoScanMaskListEnabled, setNoScanMaskListEnabled),         \
        OCFG_RPC_PAIR(I, setNoScanMaskList, getNoScanMaskList),                       \
        OCFG_RPC_PAIR(I, getAuxMaskList, setAuxMaskList),                             \
        OCFG_RPC_PAIR(I, getUseHeuristics, setUseHeuristics)
using ScanMgrCfgRpc = DualInterface<IScanMgrCfg, OCFG_SCANMGR_ROWS(IScanMgrCfg)>;
using ScanMgrCfg2Rpc =
    DualInterface<IScanMgrCfg2, OCFG_SCANMGR_ROWS(IScanMgrCfg2),
                  OCFG_RPC_PAIR(IScanMgrCfg2, getAvProtectionLevel, setAvProtectionLevel)>;
#undef OCFG_SCANMGR_ROWS
using StatMgrCfgRpc =
    DualInterface<IStatMgrCfg, OCFG_RPC_PAIR(IStatMgrCfg, getPath2Db, setPath2Db),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStorageRestrictionsEnabled,
                                setStorageRestrictionsEnabled),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStoragePeriod, setStoragePeriod),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStoragePeriodCount, setStoragePeriodCount)>;
using UpdaterCfgRpc =
    DualInterface<IUpdaterCfg, OCFG_RPC_PAIR(IUpdaterCfg, getUpdateSource, setUpdateSource),
                  OCFG_RPC_PAIR(IUpdaterCfg, getLANPath, setLANPath),
                  OCFG_RPC_PAIR(IUpdaterCfg, getAutomaticUpdates, setAutomaticUpdates),
                  OCFG_RPC_PAIR(IUpdaterCfg, getAutoUpdatesFreq, setAutoUpdatesFreq),
                  OCFG_RPC_PAIR(IUpdaterCfg, getUpdatesDisplayPeriod, setUpdatesDisplayPeriod),
                  OCFG_RPC_PAIR(IUpdaterCfg, getUseProxy, setUseProxy),
                  OCFG_RPC_PAIR(IUpdaterCfg, getUseIESettings, setUseIESettings),
                  OCFG_RPC_PAIR(IUpdaterCfg, getProxyAddress, setProxyAddress),
                  OCFG_RPC_PAIR(IUpdaterCfg, getProxyPort, setProxyPort),
                  OCFG_RPC_PAIR(IUpdaterCfg, getProxyNeedAuth, setProxyNeedAuth),
                  OCFG_RPC_PAIR(IUpdaterCfg, getProxyLogin, setProxyLogin),
                  OCFG_RPC_PAIR(IUpdaterCfg, getProxyPwd, setProxyPwd),
                  OCFG_RPC_PAIR(IUpdaterCfg, getTimeout, setTimeout),
                  OCFG_RPC_PAIR(IUpdaterCfg, getUsePassiveFTP, setUsePassiveFTP),
                  OCFG_RPC_PAIR(IUpdaterCfg, getBgScanInfo, setBgScanInfo),
                  OCFG_RPC_PAIR(IUpdaterCfg, getRunAsInfo, setRunAsInfo),
                  OCFG_RPC_PAIR(IUpdaterCfg, getSourceMultipleMode, setSourceMultipleMode),
                  OCFG_RPC_PAIR(IUpdaterCfg, getASUpdateSource, setASUpdateSource),
                  OCFG_RPC_PAIR(IUpdaterCfg, getASLANPath, setASLANPath),
                  OCFG_RPC_PAIR(IUpdaterCfg, getScheduleMultipleMode, setScheduleMultipleMode),
                  OCFG_RPC_PAIR(IUpdaterCfg, getASAutomaticUpdates, setASAutomaticUpdates),
                  OCFG_RPC_PAIR(IUpdaterCfg, getASAutoUpdatesFreq, setASAutoUpdatesFreq),
                  OCFG_RPC_PAIR(IUpdaterCfg, getASUpdatesDisplayPeriod, setASUpdatesDisplayPeriod),
                  OCFG_RPC_PAIR(IUpdaterCfg, setRegion, getRegion),
                  OCFG_RPC_PAIR(IUpdaterCfg, setASRegion, getASRegion)>;
using UpdaterStatusCfgRpc = DualInterface<
    IUpdaterStatusCfg, OCFG_RPC_PAIR(IUpdaterStatusCfg, getUpdaterStatus, setUpdaterStatus),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASUpdaterStatus, setASUpdaterStatus),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getErrorDescription, setErrorDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASErrorDescription, setASErrorDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getProgressDescription, setProgressDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASProgressDescription, setASProgressDescription)>;
using VersionInfoCfgRpc =
    DualInterface<IVersionInfoCfg,
                  OCFG_RPC_PAIR(IVersionInfoCfg, getInterceptorVersion, setInterceptorVersion),
                  OCFG_RPC_PAIR(IVersionInfoCfg, getInstallTime, setInstallTime)>;
using SpamEngineSubsetRpc = Interface<ISpamEngineSubset, Method<&ISpamEngineSubset::Reserved>,
                                      Method<&ISpamEngineSubset::getFilterSetting>>;
#undef OCFG_RPC_PAIR

TVG_RPC_INTERFACE(ASListsCfgRpc);
TVG_RPC_INTERFACE(ASScannerCfgRpc);
TVG_RPC_INTERFACE(Br4vsapiCfgRpc);
TVG_RPC_INTERFACE(BlobStoreCfgRpc);
TVG_RPC_INTERFACE(OutbreakCfgRpc);
TVG_RPC_INTERFACE(VaultCfgRpc);
TVG_RPC_INTERFACE(ReportCfgRpc);
TVG_RPC_INTERFACE(ReportBuilderCfgRpc);
TVG_RPC_INTERFACE(ScanMgrCfgRpc);
TVG_RPC_INTERFACE(ScanMgrCfg2Rpc);
TVG_RPC_INTERFACE(StatMgrCfgRpc);
TVG_RPC_INTERFACE(UpdaterCfgRpc);
TVG_RPC_INTERFACE(UpdaterStatusCfgRpc);
TVG_RPC_INTERFACE(VersionInfoCfgRpc);
TVG_RPC_INTERFACE(SpamEngineSubsetRpc);
}  // namespace outsidecfg::rpc
