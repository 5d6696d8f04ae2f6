// What every outside section header shares: the platform types and the cross-process
// table vocabulary they use, and freeing a string list a getter returned.
//
// Thread-safety: declarations only.
#pragma once

#include <tuple>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/rpc.h"
#include "platform/types.h"
#include "platform/unknown.h"

namespace outsidecfg::rpc {
using platform::rpc::DualInterface;
using platform::rpc::In;
using platform::rpc::InArray;
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;
using platform::rpc::OutArray;
}  // namespace outsidecfg::rpc

// A getter/setter pair of table rows.
#define OCFG_RPC_PAIR(I, a, b) ::platform::rpc::Method<&I::a>, ::platform::rpc::Method<&I::b>

inline void FreeStringArray(BSTR* items, DWORD count) {
    if (!items) return;
    for (DWORD i = 0; i < count; ++i) SysFreeString(items[i]);
    CoTaskMemFree(items);
}
