// What exchange_tvgif offers spamfilter beside the five functions the bridge binds:
// the HTTP exchange with the engine daemon (rspamd) over a pool of kept-alive
// connections, and the filter's log.
//
// Ownership: the caller owns every text and buffer it passes; the answer's bytes go
// to the caller's sink as they arrive.
//
// Thread-safety: any number of exchanges may run at once, each on its own pooled
// connection; ExchASIf_Release while exchanges run leaves them to finish on the pool
// they started with.
#pragma once

#include <cstddef>

#include "platform/hresult.h"
#include "platform/types.h"

// System error codes of the exchange's failures, as HRESULTs.
inline constexpr DWORD kErrorConnectionRefused = 1225;  // ERROR_CONNECTION_REFUSED
inline constexpr DWORD kErrorBadNetResponse = 58;       // ERROR_BAD_NET_RESP
inline constexpr HRESULT kHrRefused = HRESULT_FROM_WIN32(kErrorConnectionRefused);
inline constexpr HRESULT kHrBadAnswer = HRESULT_FROM_WIN32(kErrorBadNetResponse);
inline constexpr HRESULT kHrTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

// Receives the answer's body piece by piece; false stops the exchange.
using TvgifSink = bool (*)(void* context, const char* data, std::size_t size);

struct TvgifRequest {
    const char* url;  // "http://127.0.0.1:11333/checkv2"
    // The same daemon's Unix socket, or null: taken instead of the URL's address while
    // it is a socket of this process's user, which spares each check a TCP connection
    // (rspamd closes every connection after its answer).
    const char* unixSocket;
    const char* const* headers;  // "Name: value" lines, no line ends
    std::size_t headerCount;
    const void* body;  // POST when not null, else GET
    std::size_t bodySize;
    unsigned connectTimeoutMs;  // at least 1
    unsigned timeoutMs;         // the whole exchange; at least 1
    TvgifSink sink;
    void* sinkContext;
};

// The exchange: S_OK with the HTTP status in *httpStatus, or kHrRefused (nothing
// listens), kHrTimeout (no answer in time), E_ABORT (the sink said stop),
// E_UNEXPECTED (ExchASIf_Init not called or released), E_FAIL (any other failure).
extern "C" [[gnu::visibility("default")]] int ExchASIf_Exchange(const TvgifRequest* request,
                                                                long* httpStatus);

// Closes the kept connections (one of the five functions the bridge binds).
extern "C" [[gnu::visibility("default")]] int ExchASIf_ReloadPort();

// Log levels of ExchASIf_Log.
inline constexpr int kTvgifLogError = 3;
inline constexpr int kTvgifLogWarning = 4;
inline constexpr int kTvgifLogInfo = 6;

// One line to the system log (facility mail, prefix "tvg-spamfilter: "), while the
// log is open (ExchASIf_OpenSyslog more often than ExchASIf_CloseSyslog).
extern "C" [[gnu::visibility("default")]] void ExchASIf_Log(int level, const char* text);
