// The anti-spam settings one message is filtered with, read afresh for each: the
// scanner's time limit and junk boundary, the filtering switch and the four rules.
#include "common/logevent.h"
#include "config/cfgmgr.h"
#include "outsidecfg/asscannercfg.h"
#include "smtpsink.h"

namespace {

template <class I>
HRESULT RequestSection(ICfgMgr* config, REFIID iid, platform::ComPtr<I>* out) {
    const platform::Bstr ns = platform::Bstr::Copy(u"local");
    if (!ns.get()) return E_OUTOFMEMORY;
    platform::ComPtr<IUnknown> section;
    HRESULT hr = config->RequestObject(ns.get(), iid, FALSE, section.put(), nullptr);
    if (FAILED(hr)) return hr;
    if (!section) return E_FAIL;
    return section->QueryInterface(iid, out->put_void());
}

}  // namespace

CSpamFilterSettings::CSpamFilterSettings() {
    for (ASActionT& r : rules) r = ASActionT{};
}

CSpamFilterSettings::~CSpamFilterSettings() {
    ClearRules();
}

void CSpamFilterSettings::ClearRules() {
    for (ASActionT& r : rules) {
        SysFreeString(r.asmrk.bsMarkString);
        r = ASActionT{};
    }
}

HRESULT CSpamFilterSettings::Init(ICfgMgr* config) {
    if (!config) return E_INVALIDARG;
    m_config = platform::ComPtr<ICfgMgr>(config);
    return S_OK;
}

void CSpamFilterSettings::Reset() {
    m_config.reset();
    ClearRules();
}

void CSpamFilterSettings::Load() {
    enabled = 0;
    scanTimeout = 0;
    junkBoundary = 8;
    ClearRules();
    loadResult = E_UNEXPECTED;
    auto fail = [this](HRESULT hr) {
        logevent::Report(smtpevs::kSettingsUnreadable, {hr});
        enabled = 0;
        loadResult = FAILED(hr) ? hr : E_FAIL;
    };
    if (!m_config) return fail(E_UNEXPECTED);

    platform::ComPtr<IASScannerCfg> scanner;
    HRESULT hr = RequestSection(m_config.get(), IID_IASScannerCfg, &scanner);
    if (FAILED(hr)) return fail(hr);
    if (FAILED(hr = scanner->getScanTimeout(&scanTimeout))) return fail(hr);
    if (FAILED(hr = scanner->getJunkBoundary(&junkBoundary))) {
        logevent::Report(smtpevs::kNoJunkBoundary);
        return fail(hr);
    }

    platform::ComPtr<IASRulesCfg> rulesCfg;
    if (FAILED(hr = RequestSection(m_config.get(), IID_IASRulesCfg, &rulesCfg))) return fail(hr);
    DWORD on = 0;
    if (FAILED(hr = rulesCfg->getEnabled(&on))) return fail(hr);
    enabled = on;
    for (int i = 0; i < 4; ++i) {
        ASActionT rule{};
        if (FAILED(hr = rulesCfg->getAction(ASActionForT(i), &rule))) return fail(hr);
        rules[i] = rule;
    }
    loadResult = S_OK;
}
