// Cross-process tables of ILogEventReport and ILogEventBatchReport: the log client of
// a mail-plug-in process forwards its events to the service's log object through them.
// Included by every process that forwards or receives events.
//
// The proxies and stubs are compiled once, into the table library tvgrpc_logging
// (source/logging/CMakeLists.txt).
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include <tuple>

#include "logging/logiface.h"
#include "platform/rpc.h"

template <>
struct platform::rpc::RecordFields<LogEventItem> {
    static constexpr auto value =
        std::make_tuple(&LogEventItem::eventId, &LogEventItem::timeLow, &LogEventItem::timeHigh,
                        &LogEventItem::args, &LogEventItem::sourceText);
};

namespace logclient::rpc {
using LogEventReportRpc =
    platform::rpc::Interface<ILogEventReport, platform::rpc::Method<&ILogEventReport::ReportEvent>>;
using LogEventBatchReportRpc =
    platform::rpc::Interface<ILogEventBatchReport,
                             platform::rpc::Method<&ILogEventBatchReport::ReportEvents,
                                                   platform::rpc::In, platform::rpc::InArray<0>>>;
TVG_RPC_TABLE(LogEventReportRpc);
TVG_RPC_TABLE(LogEventBatchReportRpc);
}  // namespace logclient::rpc
