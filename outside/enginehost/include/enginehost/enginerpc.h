// The engine host's interfaces as they cross to a local-server engine host: one
// table per interface (both sides include this header), and the result record,
// which crosses as a copy in a block from the task allocator on the caller's side.
//
// enginehost/enginehost.h includes it; the proxies and stubs are compiled once, into the
// table library tvgrpc_enginehost, linked through enginehost_headers.
//
// Thread-safety: the tables are registered once per module at load time.
#pragma once

#include "enginehost/enginehost.h"
#include "platform/rpc.h"

template <>
struct platform::rpc::RecordFields<ScanResultT> {
    static constexpr auto value =
        std::make_tuple(&ScanResultT::dwContext, &ScanResultT::dwStatus, &ScanResultT::dwVerdict,
                        &ScanResultT::bsObjectName);
};

// ScanResultT** out-parameters: the callee's block is sent as a record (and freed
// there); the caller gets its own block.
template <>
struct platform::rpc::Codec<ScanResultT*> {
    static HRESULT ToVal(ScanResultT* const& r, Val* v) {
        if (!r) {
            v->v = std::monostate{};
            return S_OK;
        }
        return Codec<ScanResultT>::ToVal(*r, v);
    }
    static HRESULT FromVal(const Val& v, ScanResultT** out) {
        *out = nullptr;
        if (v.IsNone()) return S_OK;
        auto* r = static_cast<ScanResultT*>(CoTaskMemAlloc(sizeof(ScanResultT)));
        if (!r) return E_OUTOFMEMORY;
        HRESULT hr = Codec<ScanResultT>::FromVal(v, r);
        if (FAILED(hr)) {
            CoTaskMemFree(r);
            return hr;
        }
        *out = r;
        return S_OK;
    }
    static void Free(ScanResultT*& r) {
        if (!r) return;
        Codec<ScanResultT>::Free(*r);
        CoTaskMemFree(r);
        r = nullptr;
    }
};

namespace enginerpc {
namespace rpc = platform::rpc;
using EngineHostRpc =
    rpc::Interface<IEngineHost, rpc::Method<&IEngineHost::Reload>,
                   rpc::Method<&IEngineHost::GetProperty>, rpc::Method<&IEngineHost::SetProperty>,
                   rpc::Method<&IEngineHost::GetSubset>, rpc::Method<&IEngineHost::SetSubset>,
                   rpc::Method<&IEngineHost::GetSubsets, rpc::Out, rpc::OutArray<0>>,
                   rpc::Method<&IEngineHost::Stop>>;
using EngineScanRpc =
    rpc::Interface<IEngineScan, rpc::Method<&IEngineScan::Reserved3>,
                   rpc::Method<&IEngineScan::Reserved4>, rpc::Method<&IEngineScan::Reserved5>,
                   rpc::Method<&IEngineScan::ScanObject>>;
using EngineProcessRpc = rpc::Interface<IEngineProcess, rpc::Method<&IEngineProcess::GetProcessId>>;
using AvEngineSubsetRpc = rpc::Interface<IAvEngineSubset, rpc::Method<&IAvEngineSubset::Reserved>,
                                         rpc::Method<&IAvEngineSubset::getBasesFolder>>;
TVG_RPC_TABLE(EngineHostRpc);
TVG_RPC_TABLE(EngineScanRpc);
TVG_RPC_TABLE(EngineProcessRpc);
using AvEngineSubset2Rpc =
    rpc::Interface<IAvEngineSubset2, rpc::Method<&IAvEngineSubset2::Reserved>,
                   rpc::Method<&IAvEngineSubset2::getBasesFolder>,
                   rpc::Method<&IAvEngineSubset2::getProtectionLevel>>;
TVG_RPC_TABLE(AvEngineSubsetRpc);
TVG_RPC_TABLE(AvEngineSubset2Rpc);
}  // namespace enginerpc
