// The store scan's processing rules: the Br4vsapi section (the scanner manager's is in
// scanning.cc, each a debug object under 2 MB).
#include <algorithm>
#include <utility>

#include "br4vsapitexts.h"
#include "classes.h"
#include "outsidecfg/outsidecfg.h"
#include "outsidefields.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace outsidecfg {
namespace {

using platform::ComObject;
using platform::DispatchImpl;
using platform::DispMember;

// ---- Br4vsapi -------------------------------------------------------------------------
inline constexpr char16_t kNoScanType[] = u"NoScanType";
// A named array is needed because a string literal cannot be a template argument of CfgItemList.
// The text is the same name that ActionRecord passes to its base.
inline constexpr char16_t kAction[] = u"Action";

// One row of the action matrix: the action Do for the object type ObjType. Neither field is given
// a default here, so setActionMatrix sets both on every record it builds.
struct ActionRecord : CCfgRecord {
    ActionRecord() : CCfgRecord(u"Action") {}
    CCfgDword Do{u"Do", this};
    CCfgDword ObjType{u"ObjType", this};
};

// Declared in the reverse of the written order.
struct Br4vsapiRoot : CCfgRecord {
    // The base is constructed before the members, so each field below can be handed this record.
    // Fields are constructed in declaration order, so moving a declaration changes the order in
    // which they reach the record.
    Br4vsapiRoot() : CCfgRecord(u"subset") {}
    CCfgDword TryToCure{u"TryToCure", this, 1};
    CfgItemList<ActionRecord, kAction> ActionMatrix{u"ActionMatrix", this};
    CCfgDword BackupBeforeAction{u"BackupBeforeAction", this, 1};
    // The replacement texts' defaults are the install document's (br4vsapitexts.h is
    // made from it by the build).
    CCfgString ActionOnDamagedText{u"ActionOnDamagedText", this, kInstalledActionOnDamagedText};
    CCfgString ActionOnSuspiciosText{u"ActionOnSuspiciosText", this,
                                     kInstalledActionOnSuspiciosText};
    CCfgString ActionOnInfectedText{u"ActionOnInfectedText", this, kInstalledActionOnInfectedText};
    CfgDwordList<kNoScanType> NoScanTypeList{u"NoScanTypeList", this};
    // Separate from the list itself: setNoScanTypeList fills the list without touching this
    // switch, which starts at 0.
    CCfgDword NoScanTypeListEnabled{u"NoScanTypeListEnabled", this, 0};
    CCfgDword ScanTimeout{u"ScanTimeout", this, 180};
    CCfgDword ScanTimeoutEnable{u"ScanTimeoutEnable", this, 1};
};

// The scalar and text accessors come from the OCFG macros, while the two lists have handwritten
// methods that hold m_data.cs whenever they touch m_data.root.
class CBr4vsapiCfg : public ComObject<CBr4vsapiCfg, DispatchImpl<CBr4vsapiCfg, IBr4vsapiCfg>,
                                      CCfgSubsetImpl<CBr4vsapiCfg, Br4vsapiRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IBr4vsapiCfg;
    static std::span<const DispMember<CBr4vsapiCfg>> DispatchMembers() {
        // Static because the returned span only points at the table. Ids advance by two, one step
        // per getter and setter pair. The two list properties have no entry, so they are not in
        // this dispatch table.
        static const DispMember<CBr4vsapiCfg> k[] = {
            OCFG_DISP_PAIR(CBr4vsapiCfg, getScanTimeout, setScanTimeout, 1),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getNoScanTypeListEnabled, setNoScanTypeListEnabled, 3),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getTryToCure, setTryToCure, 5),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getActionOnInfectedText, setActionOnInfectedText, 7),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getActionOnSuspiciosText, setActionOnSuspiciosText, 9),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getActionOnDamagedText, setActionOnDamagedText, 11),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getScanTimeoutEnable, setScanTimeoutEnable, 13),
            OCFG_DISP_PAIR(CBr4vsapiCfg, getBackupBeforeAction, setBackupBeforeAction, 15),
        };
        return k;
    }
    OCFG_DWORD(getScanTimeout, setScanTimeout, ScanTimeout)
    OCFG_DWORD(getNoScanTypeListEnabled, setNoScanTypeListEnabled, NoScanTypeListEnabled)
    OCFG_DWORD(getTryToCure, setTryToCure, TryToCure)
    OCFG_STRING(getActionOnInfectedText, setActionOnInfectedText, ActionOnInfectedText)
    OCFG_STRING(getActionOnSuspiciosText, setActionOnSuspiciosText, ActionOnSuspiciosText)
    OCFG_STRING(getActionOnDamagedText, setActionOnDamagedText, ActionOnDamagedText)
    OCFG_DWORD(getScanTimeoutEnable, setScanTimeoutEnable, ScanTimeoutEnable)
    OCFG_DWORD(getBackupBeforeAction, setBackupBeforeAction, BackupBeforeAction)

    HRESULT getNoScanTypeList(DWORD* count, DWORD** types) override {
        // Checked before anything is written, so a failing call leaves both outputs as they were.
        if (!count || !types) return E_POINTER;
        CfgLock lock(m_data.cs);
        const auto& v = m_data.root.NoScanTypeList.values();
        // The caller gets its own array, which later setter calls do not change. A null result is
        // always reported as out of memory, so an empty list succeeds only if the helper returns a
        // block for zero elements.
        DWORD* out = CfgTaskAllocArray<DWORD>(v.size());
        if (!out) return E_OUTOFMEMORY;
        std::copy(v.begin(), v.end(), out);
        *count = DWORD(v.size());
        *types = out;
        return S_OK;
    }
    HRESULT setNoScanTypeList(DWORD count, DWORD* types) override {
        // A null pointer is accepted with count 0, which empties the list.
        if (count && !types) return E_POINTER;
        CfgLock lock(m_data.cs);
        // Replaces rather than appends: passing 4 and 7 with count 2 leaves exactly those two, in
        // that order, duplicates included.
        m_data.root.NoScanTypeList.values().assign(types, types + count);
        return S_OK;
    }
    HRESULT getActionMatrix(DWORD* count, ActionMatrixItem** items) override {
        if (!count || !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        const auto& v = m_data.root.ActionMatrix.items();
        ActionMatrixItem* out = CfgTaskAllocArray<ActionMatrixItem>(v.size());
        if (!out) return E_OUTOFMEMORY;
        // The initializer is positional and relies on ActionMatrixItem declaring ObjType before
        // Do, the opposite of ActionRecord.
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = {v[i]->ObjType.Get(), v[i]->Do.Get()};
        *count = DWORD(v.size());
        *items = out;
        return S_OK;
    }
    HRESULT setActionMatrix(DWORD count, ActionMatrixItem* items) override {
        if (count && !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        // The new matrix is built aside, so running out of records halfway leaves the stored one
        // unchanged.
        CCfgRecordList<ActionRecord>::Items next;
        next.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            auto r = CCfgRecordList<ActionRecord>::NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            r->ObjType.Set(items[i].ObjType);
            r->Do.Set(items[i].Do);
            next.push_back(std::move(r));
        }
        // Swaps in the whole matrix at once; count 0 clears it. Rows keep the caller's order, and
        // repeated object types are not merged.
        m_data.root.ActionMatrix.Replace(std::move(next));
        return S_OK;
    }
};

}  // namespace

// The class is local to this source file, so other code creates it through this factory function.
HRESULT Br4vsapiFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CBr4vsapiCfg>(riid, ppv);
}

}  // namespace outsidecfg
