// Cross-process tables of the service's interfaces: the component broker
// (IWatchdog), the version query and the facades the console, the tools and the mail
// plug-ins reach from other processes. Every process that calls or serves them
// includes this header, so each registers the same tables.
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include <tuple>

#include "platform/rpc.h"
#include "service/components.h"
#include "service/svcifaces.h"

template <>
struct platform::rpc::RecordFields<ReportStatusEntry> {
    static constexpr auto value =
        std::make_tuple(&ReportStatusEntry::id, &ReportStatusEntry::status);
};

namespace svc::rpc {
using platform::rpc::Interface;
using platform::rpc::Method;
using platform::rpc::Out;
using platform::rpc::OutArray;

using WatchdogRpc =
    Interface<IWatchdog, Method<&IWatchdog::Reserved>, Method<&IWatchdog::GetScanKeeper>,
              Method<&IWatchdog::GetConfig>, Method<&IWatchdog::GetUpdaterFacade>,
              Method<&IWatchdog::GetServiceLog>, Method<&IWatchdog::GetLogFacade>,
              Method<&IWatchdog::GetStatMgr>, Method<&IWatchdog::GetReportMgr>,
              Method<&IWatchdog::GetReportFacade>, Method<&IWatchdog::GetBackup>,
              Method<&IWatchdog::GetUpdater>, Method<&IWatchdog::GetTasker>,
              Method<&IWatchdog::GetNotifierFacade>, Method<&IWatchdog::GetNotifier>,
              Method<&IWatchdog::GetOutbreakPreventer>, Method<&IWatchdog::GetEventBroker>,
              Method<&IWatchdog::NoOp>>;
using ProdVersionRpc =
    Interface<IProdVersion, Method<&IProdVersion::GetLevel>, Method<&IProdVersion::GetCompatLevel>,
              Method<&IProdVersion::GetProductVersion>>;
using UpdaterFacadeRpc =
    Interface<IUpdaterFacade, Method<&IUpdaterFacade::RunUpdater>,
              Method<&IUpdaterFacade::RunFirstTask>, Method<&IUpdaterFacade::RunSecondTask>,
              Method<&IUpdaterFacade::StartBackgroundScan>>;
using ReportFacadeRpc = Interface<IReportFacade, Method<&IReportFacade::ReloadSettings>,
                                  Method<&IReportFacade::StartReport>,
                                  Method<&IReportFacade::EnumReports, Out, OutArray<0>>>;
using NotifierFacadeRpc =
    Interface<INotifierFacade, Method<&INotifierFacade::Init>, Method<&INotifierFacade::Term>,
              Method<&INotifierFacade::SendTestMail>, Method<&INotifierFacade::SendTestNetMessage>>;
using LogFacadeRpc = Interface<ILogFacade, Method<&ILogFacade::ReloadSettings>>;
using OutbreakFacadeRpc =
    Interface<IOutbreakFacade, Method<&IOutbreakFacade::Reload>,
              Method<&IOutbreakFacade::Reserved1>, Method<&IOutbreakFacade::Reserved2>>;

TVG_RPC_INTERFACE(WatchdogRpc);
TVG_RPC_INTERFACE(ProdVersionRpc);
TVG_RPC_INTERFACE(UpdaterFacadeRpc);
TVG_RPC_INTERFACE(ReportFacadeRpc);
TVG_RPC_INTERFACE(NotifierFacadeRpc);
TVG_RPC_INTERFACE(LogFacadeRpc);
TVG_RPC_INTERFACE(OutbreakFacadeRpc);
}  // namespace svc::rpc
