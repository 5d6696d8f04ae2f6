// The marshalling tables of the service's interfaces, so that other processes (the
// mail plug-ins, the log clients, the console, the tools) reach the Watchdog, its
// facades, the event broker and the outbreak preventer. service/svcifaces.h includes
// it, so every module that reaches the service registers them; the proxies and stubs
// are compiled once, into the table library tvgrpc_service (CMakeLists.txt), which such a
// module links through the target svc_headers.
//
// Thread-safety: the tables are constant; registration happens at load time.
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
using platform::rpc::In;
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
              Method<&INotifierFacade::SendTestMail, In, In, In>,
              Method<&INotifierFacade::SendTestNetMessage, In, In>>;
using LogFacadeRpc = Interface<ILogFacade, Method<&ILogFacade::ReloadSettings>>;
using EventBrokerRpc =
    Interface<IEventBroker, Method<&IEventBroker::Start>, Method<&IEventBroker::Stop>,
              Method<&IEventBroker::Subscribe>, Method<&IEventBroker::Unsubscribe>,
              Method<&IEventBroker::Deliver, In, In, In, In, In>>;
using EventSubscriberRpc =
    Interface<IEventSubscriber, Method<&IEventSubscriber::OnEvent, In, In, In, In, In>>;
using LogEventSinkRpc =
    Interface<ILogEventSink, Method<&ILogEventSink::Init>, Method<&ILogEventSink::Term>,
              Method<&ILogEventSink::Reload>, Method<&ILogEventSink::OnLogEvent, In, In>>;
using OutbreakFacadeRpc =
    Interface<IOutbreakFacade, Method<&IOutbreakFacade::Reload>,
              Method<&IOutbreakFacade::Reserved1>, Method<&IOutbreakFacade::Reserved2>>;

TVG_RPC_TABLE(WatchdogRpc);
TVG_RPC_TABLE(ProdVersionRpc);
TVG_RPC_TABLE(UpdaterFacadeRpc);
TVG_RPC_TABLE(ReportFacadeRpc);
TVG_RPC_TABLE(NotifierFacadeRpc);
TVG_RPC_TABLE(LogFacadeRpc);
TVG_RPC_TABLE(EventBrokerRpc);
TVG_RPC_TABLE(EventSubscriberRpc);
TVG_RPC_TABLE(LogEventSinkRpc);
TVG_RPC_TABLE(OutbreakFacadeRpc);

}  // namespace svc::rpc
