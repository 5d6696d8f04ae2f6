// Cross-process table of ILogEventReport: the log client of a mail-plug-in process
// forwards its events to the service's log object through it. Included by every
// process that forwards or receives events.
//
// The proxy and stub are compiled once, into the table library tvgrpc_logging
// (source/logging/CMakeLists.txt).
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include "logging/logiface.h"
#include "platform/rpc.h"

namespace logclient::rpc {
using LogEventReportRpc =
    platform::rpc::Interface<ILogEventReport, platform::rpc::Method<&ILogEventReport::ReportEvent>>;
TVG_RPC_TABLE(LogEventReportRpc);
}  // namespace logclient::rpc
