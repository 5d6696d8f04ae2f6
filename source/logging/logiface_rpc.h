// Cross-process table of ILogEventReport: the log client of a mail-plug-in process
// forwards its events to the service's log object through it. Included by every
// process that forwards or receives events.
//
// Thread-safety: declarations and process-wide registration at load time only.
#pragma once

#include "logging/logiface.h"
#include "platform/rpc.h"

namespace logclient::rpc {
using LogEventReportRpc =
    platform::rpc::Interface<ILogEventReport, platform::rpc::Method<&ILogEventReport::ReportEvent>>;
TVG_RPC_INTERFACE(LogEventReportRpc);
}  // namespace logclient::rpc
