// The Updater section: update sources and schedules for the anti-virus and anti-spam
// bases, proxy settings, the background scan and the account updates run under. The
// proxy account and the run-as password are held sealed (sealing.h): the object and
// the configuration file only ever see the sealed text.
#include <algorithm>

#include "classes.h"
#include "outsidecfg/outsidecfg.h"
#include "outsidefields.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/rpc.h"
#include "sealing.h"

namespace outsidecfg {
namespace {

using platform::ComObject;
using platform::DispatchImpl;
using platform::DispMember;

// Each secret has its own purpose, authenticated with the sealed text: a sealed login copied into
// the password element fails to open with NTE_BAD_DATA. The strings are therefore part of the
// stored format, and changing one makes the values already sealed for that field unreadable.
constexpr std::u16string_view kProxyLoginPurpose = u"Updater/ProxyLogin";
constexpr std::u16string_view kProxyPwdPurpose = u"Updater/ProxyPwd";
constexpr std::u16string_view kRunAsPwdPurpose = u"Updater/RunAsInfo/password";

// Declared in the reverse of the written order.
struct BgScanRecord : CCfgRecord {
    // The fields take this record as their owner, not the root, so they belong to the BgScanInfo
    // element. The stop after 24 hours is only a stored number by default, as EnabledScanStop
    // starts at 0.
    explicit BgScanRecord(CCfgRecord* owner) : CCfgRecord(u"BgScanInfo", owner) {}
    CCfgDword StopAfterHours{u"StopAfterHours", this, 24};
    CCfgDword EnabledScanStop{u"EnabledScanStop", this, 0};
    CCfgFileTime runTime{u"runTime", this};
    CCfgDword MonthlyDay{u"MonthlyDay", this, 1};
    CCfgDword SpecifiedDayMask{u"SpecifiedDayMask", this, 0};
    CCfgDword Freq{u"Freq", this, 3};
    CCfgDword Type{u"Type", this, 2};
    CCfgDword Enabled{u"Enabled", this, 0};
};

struct RunAsRecord : CCfgRecord {
    // Of the four values only the password is sealed; login and domain are stored as readable
    // text.
    explicit RunAsRecord(CCfgRecord* owner) : CCfgRecord(u"RunAsInfo", owner) {}
    CCfgString password{u"password", this};  // sealed
    CCfgString domain{u"domain", this};
    CCfgString login{u"login", this};
    CCfgDword type{u"type", this, 0};
};

struct UpdaterRoot : CCfgRecord {
    UpdaterRoot() : CCfgRecord(u"subset") {}
    CCfgString ASRegion{u"ASRegion", this};
    CCfgString Region{u"Region", this};
    // The nested records are built in place between the single fields, so moving this line moves
    // the whole RunAsInfo element in the written order.
    RunAsRecord RunAsInfo{this};
    CCfgDword ASUpdatesDisplayPeriod{u"ASUpdatesDisplayPeriod", this, 0};
    // The fields with the prefix AS do not share the defaults of their twins: the frequency is 20
    // here and 60 for AutoUpdatesFreq, the display period 0 here and 1 for UpdatesDisplayPeriod.
    CCfgDword ASAutoUpdatesFreq{u"ASAutoUpdatesFreq", this, 20};
    CCfgDword ASAutomaticUpdates{u"ASAutomaticUpdates", this, 1};
    CCfgDword ScheduleMultipleMode{u"ScheduleMultipleMode", this, 1};
    CCfgString ASLANPath{u"ASLANPath", this};
    CCfgDword ASUpdateSource{u"ASUpdateSource", this, 0};
    CCfgDword SourceMultipleMode{u"SourceMultipleMode", this, 0};
    BgScanRecord BgScanInfo{this};
    CCfgDword UsePassiveFTP{u"UsePassiveFTP", this, 1};
    CCfgDword Timeout{u"Timeout", this, 20};
    CCfgString ProxyPwd{u"ProxyPwd", this};      // sealed
    CCfgString ProxyLogin{u"ProxyLogin", this};  // sealed
    CCfgDword ProxyNeedAuth{u"ProxyNeedAuth", this, 0};
    CCfgDword ProxyPort{u"ProxyPort", this, 8080};
    CCfgString ProxyAddress{u"ProxyAddress", this, u"localhost"};
    CCfgDword UseIESettings{u"UseIESettings", this, 1};
    CCfgDword UseProxy{u"UseProxy", this, 0};
    CCfgDword AutoUpdatesFreq{u"AutoUpdatesFreq", this, 60};
    CCfgDword AutomaticUpdates{u"AutomaticUpdates", this, 1};
    CCfgString LANPath{u"LANPath", this};
    CCfgDword UpdatesDisplayPeriod{u"UpdatesDisplayPeriod", this, 1};
    CCfgDword UpdateSource{u"UpdateSource", this, 0};
};

// True while serving a call that came from another process.
bool CalledFromAnotherProcess() {
    return platform::rpc::CurrentCaller().valid;
}

// A value in sealed form that opens for this field is what a getter handed out to
// another process: it is kept as it is. Anything else is a new plain value.
HRESULT SetSealed(CCfgString& field, BSTR value, std::u16string_view purpose) {
    std::u16string text(platform::BstrView(value));
    if (IsSealed(text)) {
        std::u16string plain;
        // The text is opened only as a test. The plain result is overwritten at once, and the
        // sealed text is stored just as it came.
        if (SUCCEEDED(UnsealText(text, purpose, &plain))) {
            std::fill(plain.begin(), plain.end(), u'\0');
            return field.Set(text);
        }
    }
    std::u16string sealed;
    HRESULT hr = SealText(text, purpose, &sealed);
    // Overwritten before the result is looked at, so the plain copy is cleared on failure as well.
    // The field still holds its old value then.
    std::fill(text.begin(), text.end(), u'\0');
    if (FAILED(hr)) return hr;
    return field.Set(sealed);
}

// Opens the stored text for the caller. An empty field gives empty text, and a value still in the
// clear is returned as it stands. When unsealing fails, its code is passed on and the output stays
// null.
HRESULT GetSealed(const CCfgString& field, std::u16string_view purpose, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string plain;
    HRESULT hr = UnsealText(field.Get(), purpose, &plain);
    if (FAILED(hr)) return hr;
    // The result of the copy is kept in hr while the plain text is overwritten, so the caller
    // still learns of a failed copy.
    hr = CopyOut(plain, out);
    std::fill(plain.begin(), plain.end(), u'\0');
    return hr;
}

// A value loaded in the clear (written by hand or before sealing existed) is sealed
// before it can reach a file again.
HRESULT SealIfPlain(CCfgString& field, std::u16string_view purpose) {
    // Only the form is checked, not whether the text opens. A value sealed with another key is
    // thus left alone and not sealed a second time.
    if (field.Get().empty() || IsSealed(field.Get())) return S_OK;
    std::u16string sealed;
    HRESULT hr = SealText(field.Get(), purpose, &sealed);
    if (FAILED(hr)) return hr;
    return field.Set(sealed);
}

class CUpdaterCfg : public ComObject<CUpdaterCfg, DispatchImpl<CUpdaterCfg, IUpdaterCfg>,
                                     CCfgSubsetImpl<CUpdaterCfg, UpdaterRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IUpdaterCfg;
    // Covers nine of the settings; the others, among them the secrets and the two structures, are
    // reached through IUpdaterCfg only. UseIESettings has accessors between UseProxy and
    // ProxyAddress but no entry, so the numbers run from 11 straight to 13.
    static std::span<const DispMember<CUpdaterCfg>> DispatchMembers() {
        static const DispMember<CUpdaterCfg> k[] = {
            OCFG_DISP_PAIR(CUpdaterCfg, getUpdateSource, setUpdateSource, 1),
            OCFG_DISP_PAIR(CUpdaterCfg, getLANPath, setLANPath, 3),
            OCFG_DISP_PAIR(CUpdaterCfg, getAutomaticUpdates, setAutomaticUpdates, 5),
            OCFG_DISP_PAIR(CUpdaterCfg, getAutoUpdatesFreq, setAutoUpdatesFreq, 7),
            OCFG_DISP_PAIR(CUpdaterCfg, getUpdatesDisplayPeriod, setUpdatesDisplayPeriod, 9),
            OCFG_DISP_PAIR(CUpdaterCfg, getUseProxy, setUseProxy, 11),
            OCFG_DISP_PAIR(CUpdaterCfg, getProxyAddress, setProxyAddress, 13),
            OCFG_DISP_PAIR(CUpdaterCfg, getProxyPort, setProxyPort, 15),
            OCFG_DISP_PAIR(CUpdaterCfg, getTimeout, setTimeout, 17),
        };
        return k;
    }

    // Stops at the first failure and returns it. Fields sealed before that stay sealed, and the
    // next call passes over them: if ProxyPwd fails, ProxyLogin is already done and only the last
    // two are tried again.
    HRESULT BeforeSave() {
        HRESULT hr = SealIfPlain(m_data.root.ProxyLogin, kProxyLoginPurpose);
        if (SUCCEEDED(hr)) hr = SealIfPlain(m_data.root.ProxyPwd, kProxyPwdPurpose);
        if (SUCCEEDED(hr)) hr = SealIfPlain(m_data.root.RunAsInfo.password, kRunAsPwdPurpose);
        return hr;
    }

    // The three secrets have no line in this list. These macros work on the stored value, which
    // for a secret is the sealed text, so the secrets have methods of their own below.
    OCFG_DWORD(getUpdateSource, setUpdateSource, UpdateSource)
    OCFG_STRING(getLANPath, setLANPath, LANPath)
    OCFG_DWORD(getAutomaticUpdates, setAutomaticUpdates, AutomaticUpdates)
    OCFG_DWORD(getAutoUpdatesFreq, setAutoUpdatesFreq, AutoUpdatesFreq)
    OCFG_DWORD(getUpdatesDisplayPeriod, setUpdatesDisplayPeriod, UpdatesDisplayPeriod)
    OCFG_DWORD(getUseProxy, setUseProxy, UseProxy)
    OCFG_DWORD(getUseIESettings, setUseIESettings, UseIESettings)
    OCFG_STRING(getProxyAddress, setProxyAddress, ProxyAddress)
    OCFG_DWORD(getProxyPort, setProxyPort, ProxyPort)
    OCFG_DWORD(getProxyNeedAuth, setProxyNeedAuth, ProxyNeedAuth)
    OCFG_DWORD(getTimeout, setTimeout, Timeout)
    OCFG_DWORD(getUsePassiveFTP, setUsePassiveFTP, UsePassiveFTP)
    OCFG_DWORD(getSourceMultipleMode, setSourceMultipleMode, SourceMultipleMode)
    OCFG_DWORD(getASUpdateSource, setASUpdateSource, ASUpdateSource)
    OCFG_STRING(getASLANPath, setASLANPath, ASLANPath)
    OCFG_DWORD(getScheduleMultipleMode, setScheduleMultipleMode, ScheduleMultipleMode)
    OCFG_DWORD(getASAutomaticUpdates, setASAutomaticUpdates, ASAutomaticUpdates)
    OCFG_DWORD(getASAutoUpdatesFreq, setASAutoUpdatesFreq, ASAutoUpdatesFreq)
    OCFG_DWORD(getASUpdatesDisplayPeriod, setASUpdatesDisplayPeriod, ASUpdatesDisplayPeriod)
    OCFG_STRING(getRegion, setRegion, Region)
    OCFG_STRING(getASRegion, setASRegion, ASRegion)

    HRESULT getProxyLogin(BSTR* p) override {
        CfgLock lock(m_data.cs);
        return GetSealed(m_data.root.ProxyLogin, kProxyLoginPurpose, p);
    }
    HRESULT setProxyLogin(BSTR v) override {
        CfgLock lock(m_data.cs);
        return SetSealed(m_data.root.ProxyLogin, v, kProxyLoginPurpose);
    }
    // The output is cleared before the refusal, so a refused caller finds null. The refusal also
    // comes before the lock and the unsealing, so it does not depend on the key.
    HRESULT getProxyPwd(BSTR* p) override {
        if (!p) return E_POINTER;
        *p = nullptr;
        // The console only ever writes the password; no other process reads it back.
        if (CalledFromAnotherProcess()) return E_ACCESSDENIED;
        CfgLock lock(m_data.cs);
        return GetSealed(m_data.root.ProxyPwd, kProxyPwdPurpose, p);
    }
    HRESULT setProxyPwd(BSTR v) override {
        CfgLock lock(m_data.cs);
        return SetSealed(m_data.root.ProxyPwd, v, kProxyPwdPurpose);
    }

    HRESULT getBgScanInfo(BgScanInfo* p) override {
        if (!p) return E_POINTER;
        CfgLock lock(m_data.cs);
        // BgScanInfo is filled by position, so the order here must match the members of that
        // structure. Most of the values are DWORDs, and two exchanged ones would compile.
        const BgScanRecord& r = m_data.root.BgScanInfo;
        *p = BgScanInfo{r.Enabled.Get(),          r.Type.Get(),          r.Freq.Get(),
                        r.SpecifiedDayMask.Get(), r.MonthlyDay.Get(),    r.runTime.Get(),
                        r.EnabledScanStop.Get(),  r.StopAfterHours.Get()};
        return S_OK;
    }
    // All eight values change under one lock, so getBgScanInfo sees either the old set or the new
    // one, not a mixture. No ranges are checked: a MonthlyDay of 40 would be passed on to the
    // field.
    HRESULT setBgScanInfo(BgScanInfo v) override {
        CfgLock lock(m_data.cs);
        BgScanRecord& r = m_data.root.BgScanInfo;
        r.Enabled.Set(v.Enabled);
        r.Type.Set(v.Type);
        r.Freq.Set(v.Freq);
        r.SpecifiedDayMask.Set(v.SpecifiedDayMask);
        r.MonthlyDay.Set(v.MonthlyDay);
        r.runTime.Set(v.runTime);
        r.EnabledScanStop.Set(v.EnabledScanStop);
        r.StopAfterHours.Set(v.StopAfterHours);
        return S_OK;
    }

    // The result is gathered in a local structure and handed over only when complete; on failure
    // *p is not touched.
    HRESULT getRunAsInfo(RunAsInfo* p) override {
        if (!p) return E_POINTER;
        CfgLock lock(m_data.cs);
        const RunAsRecord& r = m_data.root.RunAsInfo;
        // The strings start as null so that FreeRunAsInfo can be called whichever copy fails. If
        // the domain fails, login is set and the other two are still null.
        RunAsInfo out{r.type.Get(), nullptr, nullptr, nullptr};
        HRESULT hr = CopyOut(r.login.Get(), &out.login);
        if (SUCCEEDED(hr)) hr = CopyOut(r.domain.Get(), &out.domain);
        if (SUCCEEDED(hr)) {
            // Another process gets the sealed form, which it may write back unchanged.
            if (CalledFromAnotherProcess()) {
                // A password still in the clear is sealed in this local copy only; the field
                // itself is sealed by BeforeSave. A caller that changes just the login and sends
                // the structure back keeps the password, because SetSealed recognises the sealed
                // text.
                std::u16string sealed = r.password.Get();
                if (!IsSealed(sealed)) hr = SealText(r.password.Get(), kRunAsPwdPurpose, &sealed);
                if (SUCCEEDED(hr)) hr = CopyOut(sealed, &out.password);
            } else {
                hr = GetSealed(r.password, kRunAsPwdPurpose, &out.password);
            }
        }
        if (FAILED(hr)) {
            FreeRunAsInfo(out);
            return hr;
        }
        *p = out;
        return S_OK;
    }
    HRESULT setRunAsInfo(RunAsInfo v) override {
        CfgLock lock(m_data.cs);
        RunAsRecord& r = m_data.root.RunAsInfo;
        // Both texts are checked before anything is stored, so an unusable login or domain leaves
        // the old account whole and not a new password beside an old login.
        if (!CfgTextStorable(platform::BstrView(v.login)) ||
            !CfgTextStorable(platform::BstrView(v.domain)))
            return E_INVALIDARG;
        // The password goes first of the four because sealing can fail for want of the key; type,
        // login and domain are then still unchanged.
        HRESULT hr = SetSealed(r.password, v.password, kRunAsPwdPurpose);
        if (FAILED(hr)) return hr;
        r.type.Set(v.type);
        if (FAILED(hr = r.login.SetBstr(v.login))) return hr;
        return r.domain.SetBstr(v.domain);
    }
};

}  // namespace

HRESULT UpdaterFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CUpdaterCfg>(riid, ppv);
}

}  // namespace outsidecfg
