// Cross-process tables of the configuration manager and of what it hands out: the
// manager itself (ICfgMgr), namespaces (ICfgNamespaces, ICfgNamespace), subset
// definitions (ICfgSubsetDefs), the common section interface (ICfgSubset) and the
// change sinks registered with RegNotification (ICfgChangeSink). Every process that
// calls or serves the manager across processes includes this header.
//
// Change sinks: the manager calls the slot after IUnknown of whatever it was given.
// A sink from another process therefore reaches the manager as its ICfgChangeSink
// proxy, so that this slot is OnCfgChange; such a sink must answer QueryInterface
// for IID_ICfgChangeSink, or the registration fails with E_NOINTERFACE.
//
// The manager's control interface (start on a file, shut down) stays in-process: only
// the process that owns the manager starts and stops it.
//
// The proxies and stubs are compiled once, into the table library tvgrpc_config
// (config2/CMakeLists.txt), which every module including this header links through
// the target config_headers.
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include <tuple>

#include "config/cfgmgr.h"
#include "platform/rpc.h"

template <>
struct platform::rpc::RecordFields<SubsetDefT> {
    static constexpr auto value =
        std::make_tuple(&SubsetDefT::bsName, &SubsetDefT::id, &SubsetDefT::clsid);
};

namespace cfgrpc {
// An in-parameter declared as IUnknown* that the callee calls as interface I: the
// stub hands the callee the proxy of I (QueryInterface on the caller's object).
template <class I>
struct InAs {};
}  // namespace cfgrpc

namespace platform::rpc::detail {
template <class A, class I>
struct Param<A, cfgrpc::InAs<I>> {
    template <class Tuple>
    static HRESULT Encode(const Tuple&, const A& a, Val* v) {
        return ObjectToVal(a, v);
    }
    template <class Tuple>
    static HRESULT Decode(const Tuple&, A&, const Val&) {
        return S_OK;
    }
    template <class Tuple>
    static void Clear(const Tuple&, A&) {}
    struct Store {
        I* value = nullptr;
        HRESULT Load(const Val& v) {
            return ObjectFromVal(v, InterfaceId<I>::value(), reinterpret_cast<void**>(&value));
        }
        A Arg() { return value; }
        template <class Stores>
        HRESULT Save(const Stores&, Val*) {
            return S_OK;
        }
        ~Store() {
            if (value) value->Release();
        }
    };
};
}  // namespace platform::rpc::detail

namespace cfgrpc {
using platform::rpc::In;
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;
using platform::rpc::OutArray;

using CfgMgrRpc =
    Interface<ICfgMgr, Method<&ICfgMgr::RequestObject, In, In, In, Out, Out>,
              Method<&ICfgMgr::FillObject>, Method<&ICfgMgr::CommitObject, In, In, Out>,
              Method<&ICfgMgr::CopyObject>,
              Method<&ICfgMgr::RegNotification, In, In, InAs<ICfgChangeSink>, Out>,
              Method<&ICfgMgr::UnregNotification>>;
using CfgChangeSinkRpc = Interface<ICfgChangeSink, Method<&ICfgChangeSink::OnCfgChange>>;
using CfgNamespacesRpc =
    Interface<ICfgNamespaces, Method<&ICfgNamespaces::CreateNamespace>,
              Method<&ICfgNamespaces::DeleteNamespace>, Method<&ICfgNamespaces::OpenNamespace>,
              Method<&ICfgNamespaces::CreateAlias>>;
using CfgNamespaceRpc =
    Interface<ICfgNamespace, Method<&ICfgNamespace::GetName>, Method<&ICfgNamespace::GetParent>,
              Method<&ICfgNamespace::SetParent>,
              Method<&ICfgNamespace::GetBindings, OutArray<1>, Out>,
              Method<&ICfgNamespace::BindSubset>, Method<&ICfgNamespace::UnbindSubset>>;
using CfgSubsetRpc =
    Interface<ICfgSubset, Method<&ICfgSubset::SetFlags>, Method<&ICfgSubset::GetSubsetId>,
              Method<&ICfgSubset::GetReadOnly>, Method<&ICfgSubset::GetCreated>,
              Method<&ICfgSubset::LoadXml>, Method<&ICfgSubset::SaveXml>>;
using CfgSubsetDefsRpc =
    Interface<ICfgSubsetDefs, Method<&ICfgSubsetDefs::GetSubsetDefs, OutArray<1>, Out>,
              Method<&ICfgSubsetDefs::SetSubsetDef, In>, Method<&ICfgSubsetDefs::RemoveSubset>>;

TVG_RPC_TABLE(CfgMgrRpc);
TVG_RPC_TABLE(CfgChangeSinkRpc);
TVG_RPC_TABLE(CfgNamespacesRpc);
TVG_RPC_TABLE(CfgNamespaceRpc);
TVG_RPC_TABLE(CfgSubsetRpc);
TVG_RPC_TABLE(CfgSubsetDefsRpc);
}  // namespace cfgrpc
