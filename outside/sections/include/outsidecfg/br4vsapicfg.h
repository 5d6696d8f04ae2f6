// The store-scan rules section (Br4vsapi): a configuration section of an outside
// component. Its subset id is the IID of its interface; the class lives in
// OutsideSections.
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

inline constexpr IID IID_IBr4vsapiCfg = platform::MakeGuid("73db822a-4116-4265-bc66-04c903bcdf6a");
inline constexpr CLSID CLSID_Br4vsapiCfg =
    platform::MakeGuid("58e1a0db-66e3-4337-88dc-84a1cf89d45b");

// What a processing rule is for: the object's state after its scan.
enum ActionObjectType : DWORD {
    aotNone = 0,
    aotClean = 1,
    aotCurred = 2,
    aotInfected = 3,
    aotSuspitious = 4,
    aotDamaged = 5,  // also password-protected, changed, not scanned or timed out
    aotInterceptorError = 6,
};

// What a processing rule does with the object.
enum ActionType : DWORD {
    atNone = 0,
    atJustSkip = 1,
    atCurred = 2,
    atRenameAndSkip = 3,
    atDropMessage = 4,
    atReplaceWithText = 5,
    atBlock = 6,
};

// One processing rule of the store scan: object kind -> action. The fields stay plain
// 32-bit values (the section's format and the cross-process record): ObjType holds an
// ActionObjectType, Do an ActionType, and other values may stand in them.
struct ActionMatrixItem {
    DWORD ObjType;
    DWORD Do;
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

TVG_DECLARE_IID(IBr4vsapiCfg, IID_IBr4vsapiCfg);

// ---- Cross-process table -------------------------------------------------------------
template <>
struct platform::rpc::RecordFields<ActionMatrixItem> {
    static constexpr auto value =
        std::make_tuple(&ActionMatrixItem::ObjType, &ActionMatrixItem::Do);
};
namespace outsidecfg::rpc {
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
TVG_RPC_TABLE(Br4vsapiCfgRpc);
}  // namespace outsidecfg::rpc
