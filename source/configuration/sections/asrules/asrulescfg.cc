// ASRulesCfg: the anti-spam rules. The switch is the live state of the SMTP filter
// sink's event binding; switching it runs the registration program smtpreg that
// sits beside this library.
#include "sections/asrulescfg.h"

#include <cstring>
#include <string>

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/smtpbindings.h"
#include "platform/sync.h"

namespace {

// Long enough for a registry update on a loaded machine; a program that takes
// longer is stuck and is ended.
constexpr DWORD kToolTimeoutMs = 120'000;

// The fields link themselves into this record through `this` as they are constructed. The chain
// holds their addresses, so a record has to stay where it was built. The owner passed in makes
// this a nested element of the action record.
struct MarkRecord : CCfgRecord {
    explicit MarkRecord(CCfgRecord* owner) : CCfgRecord(u"ASMark", owner) {}
    CCfgDword InsertMark{u"InsertMark", this};
    CCfgString MarkString{u"MarkString", this};
    CCfgLong ASMarkPlace{u"ASMarkPlace", this};
    CCfgDword InsertXSpamStatus{u"InsertXSpamStatus", this};
};

// One entry of ActionsList, built without an owner because the list holds it by pointer.
// ASActionFor is the key that Find compares.
struct ActionRecord : CCfgRecord {
    ActionRecord() : CCfgRecord(u"item") {}
    CCfgLong ASActionFor{u"ASActionFor", this};
    CCfgLong ASActionType{u"ASActionType", this};
    CCfgDword SaveCopy{u"Save", this};  // "Save" would hide the record's own Save
    MarkRecord ASMark{this};

    // Copies every value except the key ASActionFor, which only setAction sets, on a new entry. A
    // refused mark string does not stop the copying: the remaining fields are still set and the
    // first failure is returned, so a caller that needs all or nothing must try the values on a
    // spare record first.
    HRESULT From(const ASActionT& a) {
        HRESULT hr = S_OK;
        auto keep = [&hr](HRESULT h) {
            if (FAILED(h) && SUCCEEDED(hr)) hr = h;
        };
        ASActionType.Set(a.asat);
        SaveCopy.Set(a.dwSave);
        ASMark.InsertMark.Set(a.asmrk.dwInsertMark);
        keep(ASMark.MarkString.SetBstr(a.asmrk.bsMarkString));
        ASMark.ASMarkPlace.Set(a.asmrk.asmp);
        ASMark.InsertXSpamStatus.Set(a.asmrk.dwInsertXSpamStatus);
        return hr;
    }
};

struct ASRulesRoot : CCfgRecord {
    ASRulesRoot() : CCfgRecord(u"subset") {}
    // Only a copy of the switch: getEnabled overwrites it from the event binding, and setEnabled
    // after the program has ended.
    CCfgDword Enabled{u"Enabled", this};
    CCfgDword FilteringFlags{u"FilteringFlags", this};
    CCfgLong ASRBLT{u"ASRBLT", this};
    CCfgRecordList<ActionRecord> ActionsList{u"ActionsList", this};
};

// Positive Win32 codes are wrapped, so ERROR_MOD_NOT_FOUND (126) becomes 0x8007007E. Values that
// are already negative HRESULTs pass unchanged, and 0 stays S_OK.
HRESULT HResultFromLastError() {
    DWORD e = GetLastError();
    return LONG(e) > 0 ? HRESULT(0x80070000u | (e & 0xFFFF)) : HRESULT(e);
}

// A non-zero exit code of the registration program as a failure the caller cannot
// mistake for success.
HRESULT ToolExitFailure(DWORD code) {
    // A code with the top bit set is taken as an HRESULT in its own right. Of any other code the
    // low byte is kept: exit code 1 gives 0x80040301, and 256 gives 0x80040300, still a failure.
    if (HRESULT(code) < 0) return HRESULT(code);
    return HRESULT(0x80040300u | (code & 0xFF));
}

class CASRulesCfg
    : public platform::ComObject<CASRulesCfg, platform::DispatchImpl<CASRulesCfg, IASRulesCfg>,
                                 CCfgSubsetImpl<CASRulesCfg, ASRulesRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IASRulesCfg;

    // The numbers are dispatch ids that late-bound callers may hold, so existing ones must keep
    // their meaning. The RBL and action methods are not in this table.
    static std::span<const platform::DispMember<CASRulesCfg>> DispatchMembers() {
        // Static, because the returned span points into the array and outlives the call.
        static const platform::DispMember<CASRulesCfg> kMembers[] = {
            TVG_DISP_MEMBER(CASRulesCfg, u"getEnabled", 1, getEnabled),
            TVG_DISP_MEMBER(CASRulesCfg, u"setEnabled", 2, setEnabled),
            TVG_DISP_MEMBER(CASRulesCfg, u"getFilteringFlags", 3, getFilteringFlags),
            TVG_DISP_MEMBER(CASRulesCfg, u"setFilteringFlags", 4, setFilteringFlags),
        };
        return kMembers;
    }

    // Answers from the live binding, not from the stored field, and then refreshes the field so
    // that a later save writes the state just reported.
    HRESULT getEnabled(DWORD* pdw) override {
        if (!pdw) return E_POINTER;
        CfgLock lock(m_data.cs);
        auto binding = platform::smtpbind::FindSinkBinding(kSmtpSinkBindingId);
        // Without a binding neither the caller's value nor the stored field is touched.
        if (!binding) return E_UNEXPECTED;
        DWORD v = binding->enabled ? 1 : 0;
        *pdw = v;
        m_data.root.Enabled.Set(v);
        return S_OK;
    }

    // Works in three steps: find the folder under the lock, run the program with the lock
    // released, then take the lock again to record the outcome. Nothing read in the first step may
    // be assumed unchanged in the last, except the local folder.
    HRESULT setEnabled(DWORD dw) override {
        std::string folder;
        {
            CfgLock lock(m_data.cs);
            std::string self = platform::ModuleHostPath(platform::ThisModule());
            std::size_t slash = self.rfind('/');
            if (self.empty() || slash == std::string::npos) {
                // Sets the error by hand so that the helper returns 0x8007007E for a library whose
                // path cannot be found.
                SetLastError(ERROR_MOD_NOT_FOUND);
                return HResultFromLastError();
            }
            // A library at /opt/cfg/a.so gives /opt/cfg, so the program started is
            // /opt/cfg/smtpreg.
            folder = self.substr(0, slash);
        }
        // The program runs without the object's lock, so other callers of this
        // object are not held up by it.
        platform::SpawnOptions options;
        options.workingDirectory = folder;
        DWORD pid = 0;
        HANDLE process = platform::SpawnProcess(folder + "/smtpreg", {dw ? "-enable" : "-disable"},
                                                &pid, options);
        if (!process) return HResultFromLastError();
        DWORD wait = WaitForSingleObject(process, kToolTimeoutMs);
        if (wait == WAIT_TIMEOUT) {
            TerminateProcess(process, 1);
            // Ending a process is not immediate. Waiting here makes sure the program can no longer
            // change the binding once the caller sees the timeout. The Enabled field keeps its old
            // value on this path.
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        DWORD code = 0;
        if (wait != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
            // The error is read before CloseHandle, which could replace it.
            HRESULT hr = HResultFromLastError();
            CloseHandle(process);
            // The last error may be 0, which would turn into S_OK; E_FAIL keeps the failure
            // visible.
            return FAILED(hr) ? hr : E_FAIL;
        }
        CloseHandle(process);

        CfgLock lock(m_data.cs);
        // Any non-zero exit code records 0, whichever way the switch was going; the next
        // getEnabled replaces it with the live state.
        m_data.root.Enabled.Set(code == 0 ? dw : 0);
        return code == 0 ? S_OK : ToolExitFailure(code);
    }

    HRESULT getFilteringFlags(DWORD* pdw) override {
        CfgLock lock(m_data.cs);
        if (!pdw) return E_POINTER;
        *pdw = m_data.root.FilteringFlags.Get();
        return S_OK;
    }
    HRESULT setFilteringFlags(DWORD dw) override {
        CfgLock lock(m_data.cs);
        m_data.root.FilteringFlags.Set(dw);
        return S_OK;
    }
    HRESULT getRBLChoice(ASRBLT* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = ::ASRBLT(m_data.root.ASRBLT.Get());
        return S_OK;
    }
    HRESULT setRBLChoice(::ASRBLT v) override {
        CfgLock lock(m_data.cs);
        m_data.root.ASRBLT.Set(v);
        return S_OK;
    }

    // An action with no entry is reported as E_INVALIDARG and leaves the caller's record as it
    // was.
    HRESULT getAction(ASActionForT asaf, ASActionT* out) override {
        CfgLock lock(m_data.cs);
        if (!out) return E_POINTER;
        ActionRecord* r = Find(asaf);
        if (!r) return E_INVALIDARG;
        std::memset(out, 0, sizeof *out);
        out->asat = ASActionTypeT(r->ASActionType.Get());
        out->dwSave = r->SaveCopy.Get();
        out->asmrk.dwInsertMark = r->ASMark.InsertMark.Get();
        // By COM convention a string returned inside an out record belongs to the caller, who
        // frees it.
        out->asmrk.bsMarkString = r->ASMark.MarkString.Copy();
        out->asmrk.asmp = ASMarkPlaceT(r->ASMark.ASMarkPlace.Get());
        out->asmrk.dwInsertXSpamStatus = r->ASMark.InsertXSpamStatus.Get();
        return S_OK;
    }

    // Updates the entry for this key, or adds one if there is none. The lock is held from the
    // search to the insertion, so two callers cannot both add the same key.
    HRESULT setAction(ASActionForT asaf, ASActionT act) override {
        CfgLock lock(m_data.cs);
        auto r = CCfgRecordList<ActionRecord>::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        // Checked on a record of its own first, so a refused text changes nothing.
        if (HRESULT hr = r->From(act); FAILED(hr)) return hr;
        // Runs before the range check, so an entry already in the list can be changed even if its
        // key lies outside the known range; the check guards only additions.
        if (ActionRecord* existing = Find(asaf)) return existing->From(act);
        if (asaf < asafSpam || asaf > asafObscene) return E_INVALIDARG;
        r->ASActionFor.Set(asaf);
        // Ownership of the record moves into the list.
        m_data.root.ActionsList.items().push_back(std::move(r));
        return S_OK;
    }

private:
    // The caller must hold the lock and use the pointer only while holding it, as the list owns
    // the record. If a loaded document has the same key twice, the first entry wins.
    ActionRecord* Find(ASActionForT asaf) {
        for (const auto& r : m_data.root.ActionsList.items())
            if (r->ASActionFor.Get() == LONG(asaf)) return r.get();
        return nullptr;
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_ASRulesCfg, &platform::NewFactory<CASRulesCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
