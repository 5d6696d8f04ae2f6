// The anti-spam settings one message is filtered with, read afresh for each: the
// scanner's time limit and junk boundary, the filtering switch and the four rules.
#include "common/logevent.h"
#include "config/cfgmgr.h"
#include "outsidecfg/asscannercfg.h"
#include "smtpsink.h"

namespace {

// The section's object as the configuration hands it out, with the stamp of its last
// commit (zero when the configuration gives none).
HRESULT RequestSection(ICfgMgr* config, REFIID iid, platform::ComPtr<IUnknown>* out,
                       FILETIME* stamp) {
    const platform::Bstr ns = platform::Bstr::Copy(u"local");
    // The source is a non-null literal, so a null string here means that the allocation failed.
    if (!ns.get()) return E_OUTOFMEMORY;
    *stamp = FILETIME{};
    HRESULT hr = config->RequestObject(ns.get(), iid, FALSE, out->put(), stamp);
    if (FAILED(hr)) return hr;
    // Success without an object is turned into a failure, so callers can use the object after
    // checking only the result.
    if (!*out) return E_FAIL;
    return S_OK;
}

// Either half being nonzero is enough, as a valid time may have a zero low part.
bool Stamped(const FILETIME& t) {
    return t.dwLowDateTime != 0 || t.dwHighDateTime != 0;
}
bool SameStamp(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

// Copies the kept values out only if both stamps are present and equal to the kept ones; one
// changed section makes the whole entry a miss. On a miss *out is untouched, so the caller's fresh
// stamps survive for the later Keep.
bool CSpamSettingsCache::Find(const FILETIME& scannerStamp, const FILETIME& rulesStamp,
                              Values* out) {
    if (!Stamped(scannerStamp) || !Stamped(rulesStamp)) return false;
    std::lock_guard lock(m_lock);
    if (!m_valid || !SameStamp(m_values.scannerStamp, scannerStamp) ||
        !SameStamp(m_values.rulesStamp, rulesStamp))
        return false;
    *out = m_values;
    return true;
}

// Replaces the single entry under the same lock as Find, so sessions sharing the cache never see
// half of an update.
void CSpamSettingsCache::Keep(const Values& values) {
    std::lock_guard lock(m_lock);
    // Values of a section without a stamp cannot be told apart from the next ones.
    m_valid = Stamped(values.scannerStamp) && Stamped(values.rulesStamp);
    m_values = values;
}

CSpamFilterSettings::CSpamFilterSettings() {
    // Load and the destructor free the mark strings, so these must start as null, which
    // SysFreeString accepts.
    for (ASActionT& r : rules) r = ASActionT{};
}

CSpamFilterSettings::~CSpamFilterSettings() {
    ClearRules();
}

// Frees the mark strings this object owns and zeroes the rules, so calling it again is harmless.
void CSpamFilterSettings::ClearRules() {
    for (ASActionT& r : rules) {
        SysFreeString(r.asmrk.bsMarkString);
        r = ASActionT{};
    }
}

// Only stores its arguments; nothing is read until Load. The cache may be null, in which case each
// Load reads all the values from the configuration.
HRESULT CSpamFilterSettings::Init(ICfgMgr* config, std::shared_ptr<CSpamSettingsCache> cache) {
    if (!config) return E_INVALIDARG;
    m_config = platform::ComPtr<ICfgMgr>(config);
    m_cache = std::move(cache);
    return S_OK;
}

// After this, Load fails with E_UNEXPECTED until Init is called again.
void CSpamFilterSettings::Reset() {
    m_config.reset();
    m_cache.reset();
    ClearRules();
}

void CSpamFilterSettings::Load() {
    // Starts from defaults and frees the previous rules, so nothing from an earlier Load is mixed
    // in.
    enabled = 0;
    scanTimeout = 0;
    junkBoundary = 8;
    ClearRules();
    loadResult = E_UNEXPECTED;
    // Each failure ends here with filtering switched off, even if the switch had already been read
    // as on. A success code is replaced by E_FAIL so that loadResult cannot look like success.
    auto fail = [this](HRESULT hr) {
        logevent::Report(smtpevs::kSettingsUnreadable, {hr});
        enabled = 0;
        loadResult = FAILED(hr) ? hr : E_FAIL;
    };
    if (!m_config) return fail(E_UNEXPECTED);

    // Both sections are asked for every message, so a commit is seen by the next one;
    // their values are read again only when a section's commit stamp moved.
    CSpamSettingsCache::Values kept;
    platform::ComPtr<IUnknown> scannerObject, rulesObject;
    HRESULT hr =
        RequestSection(m_config.get(), IID_IASScannerCfg, &scannerObject, &kept.scannerStamp);
    if (FAILED(hr)) return fail(hr);
    if (FAILED(hr =
                   RequestSection(m_config.get(), IID_IASRulesCfg, &rulesObject, &kept.rulesStamp)))
        return fail(hr);
    // The stamps passed by reference are part of kept, which is also the output. This works
    // because Find finishes comparing before it assigns.
    if (m_cache && m_cache->Find(kept.scannerStamp, kept.rulesStamp, &kept)) {
        scanTimeout = kept.scanTimeout;
        junkBoundary = kept.junkBoundary;
        enabled = kept.enabled;
        for (int i = 0; i < 4; ++i) {
            const CSpamSettingsCache::Rule& r = kept.rules[i];
            ASActionT& rule = rules[i];
            rule.asat = r.asat;
            rule.dwSave = r.save;
            rule.asmrk.dwInsertMark = r.insertMark;
            // Each settings object gets its own copy, since ClearRules frees it. An empty mark
            // still yields a non-null string, which keeps it distinct from no mark.
            if (r.hasMark)
                rule.asmrk.bsMarkString = SysAllocStringLen(r.mark.data(), UINT(r.mark.size()));
            rule.asmrk.asmp = r.place;
            rule.asmrk.dwInsertXSpamStatus = r.insertStatus;
            // Null despite hasMark means out of memory. Strings already made for earlier rules are
            // freed before failing.
            if (r.hasMark && !rule.asmrk.bsMarkString) {
                ClearRules();
                return fail(E_OUTOFMEMORY);
            }
        }
        loadResult = S_OK;
        return;
    }

    platform::ComPtr<IASScannerCfg> scanner;
    if (FAILED(hr = scannerObject->QueryInterface(IID_IASScannerCfg, scanner.put_void())))
        return fail(hr);
    if (FAILED(hr = scanner->getScanTimeout(&scanTimeout))) return fail(hr);
    // This failure leaves two events: the specific one here and the general one from fail.
    if (FAILED(hr = scanner->getJunkBoundary(&junkBoundary))) {
        logevent::Report(smtpevs::kNoJunkBoundary);
        return fail(hr);
    }

    platform::ComPtr<IASRulesCfg> rulesCfg;
    if (FAILED(hr = rulesObject->QueryInterface(IID_IASRulesCfg, rulesCfg.put_void())))
        return fail(hr);
    DWORD on = 0;
    if (FAILED(hr = rulesCfg->getEnabled(&on))) return fail(hr);
    enabled = on;
    for (int i = 0; i < 4; ++i) {
        ASActionT rule{};
        if (FAILED(hr = rulesCfg->getAction(ASActionForT(i), &rule))) return fail(hr);
        // The mark string's pointer moves into rules without a copy; from here ClearRules is what
        // frees it. If a later rule fails, those stored so far stay until the next clearing.
        rules[i] = rule;
    }
    loadResult = S_OK;
    if (!m_cache) return;
    // kept already holds the stamps, taken before the values were read. A commit in between
    // therefore shows up as a moved stamp at the next message and causes a fresh read.
    kept.scanTimeout = scanTimeout;
    kept.junkBoundary = junkBoundary;
    kept.enabled = enabled;
    for (int i = 0; i < 4; ++i) {
        const ASActionT& rule = rules[i];
        CSpamSettingsCache::Rule& r = kept.rules[i];
        r.asat = rule.asat;
        r.save = rule.dwSave;
        r.insertMark = rule.asmrk.dwInsertMark;
        r.hasMark = rule.asmrk.bsMarkString != nullptr;
        // The cache holds a copy of its own, because the rule's string is freed with this object.
        // Taking the length from SysStringLen preserves embedded zeros.
        if (r.hasMark)
            r.mark.assign(rule.asmrk.bsMarkString, SysStringLen(rule.asmrk.bsMarkString));
        r.place = rule.asmrk.asmp;
        r.insertStatus = rule.asmrk.dwInsertXSpamStatus;
    }
    m_cache->Keep(kept);
}
