// The anti-spam lists section (ASLists): nine string lists, kind 0 to 8: a configuration
// section of an outside component. Its subset id is the IID of its interface; the class
// lives in OutsideSections.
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

// Number of string lists of the ASLists section (kinds 0 to 8).
inline constexpr DWORD kASListKinds = 9;
inline constexpr IID IID_IASListsCfg = platform::MakeGuid("7d74afc0-c1d0-402e-ad75-3bb32acf324c");
inline constexpr CLSID CLSID_ASListsCfg =
    platform::MakeGuid("0869efc9-bc67-49dc-9a70-0ae354c665e3");

struct IASListsCfg : IDispatch {
    virtual HRESULT getList(DWORD kind, DWORD* count, BSTR** items) = 0;  // 7
    virtual HRESULT setList(DWORD kind, DWORD count, BSTR* items) = 0;    // 8

protected:
    ~IASListsCfg() = default;
};

TVG_DECLARE_IID(IASListsCfg, IID_IASListsCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using ASListsCfgRpc =
    DualInterface<IASListsCfg, Method<&IASListsCfg::getList, In, Out, OutArray<1>>,
                  Method<&IASListsCfg::setList, In, In, InArray<1>>>;
TVG_RPC_TABLE(ASListsCfgRpc);
}  // namespace outsidecfg::rpc
