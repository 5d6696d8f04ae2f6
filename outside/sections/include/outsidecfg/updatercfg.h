// The updater section (Updater): a configuration section of an outside component. Its
// subset id is the IID of its interface; the class lives in OutsideSections.
//
// The interface is dual: slots 0-2 are IUnknown, 3-6 IDispatch, own methods start at
// slot 7, and the declaration order below is the slot order callers rely on. Setters
// copy what they receive; getters of strings return a new BSTR, getters of lists an
// array from the COM task allocator (the Free* helpers free it with its strings).
// Requested for writing, the section crosses processes by reference through the table
// at the end, compiled once into tvgrpc_outsidecfg.
//
// Thread-safety: the section object is free-threaded; every method holds its lock.
#pragma once

#include "outsidecfg/common.h"

inline constexpr IID IID_IUpdaterCfg = platform::MakeGuid("28119cff-d60f-4a62-8068-3d434f1a47e9");
inline constexpr CLSID CLSID_UpdaterCfg =
    platform::MakeGuid("3b048d7b-0442-4f65-88c7-934488260da2");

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

TVG_DECLARE_IID(IUpdaterCfg, IID_IUpdaterCfg);

inline void FreeRunAsInfo(RunAsInfo& r) {
    SysFreeString(r.login);
    SysFreeString(r.domain);
    SysFreeString(r.password);
    r.login = r.domain = r.password = nullptr;
}

// ---- Cross-process table -------------------------------------------------------------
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
namespace outsidecfg::rpc {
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
TVG_RPC_TABLE(UpdaterCfgRpc);
}  // namespace outsidecfg::rpc
