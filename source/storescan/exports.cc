// The plug-in's three exports, and the log library's allocation entry points that it
// answers itself.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/logevent.h"
#include "common/logstub.h"
#include "storescan.h"

#define VSAPI_EXPORT extern "C" __attribute__((visibility("default")))

// Creates the context without connecting; the first scan does that through EnsureConnected. The
// host version is tested before the pointers, so a host that is too old is reported whatever else
// it passed.
VSAPI_EXPORT HRESULT VirusScanInit2(ULONG, ULONG hostVersion, vsapi::HostAllocator* allocator,
                                    ULONG vendorSize, char* vendor, ULONG* productVersion,
                                    void** context) {
    if (hostVersion < kLowestHostVersion) {
        ReportStatusToEventLog(evs::kHostTooOld);
        return CLASS_E_NOAGGREGATION;
    }
    if (!allocator || !context || !productVersion) return E_INVALIDARG;
    void* memory = allocator->Allocate(sizeof(CVsapiContext));
    if (!memory) return E_OUTOFMEMORY;
    // Built in memory of the host's allocator, so plain delete must not be used on it:
    // VirusScanTerm2 runs the destructor and gives the memory back through the same allocator.
    auto* ctx = new (memory) CVsapiContext(allocator);
    *context = ctx;
    *productVersion = ctx->GetProductVersion();
    if (vendor && vendorSize > 0) {
        // Leaves room for the closing zero: with vendorSize 5 at most 4 characters are copied and
        // vendor[4] ends the text. The test for a size above 0 keeps the subtraction from
        // wrapping.
        size_t n = std::min<size_t>(vendorSize - 1, std::strlen(kVendorText));
        std::memcpy(vendor, kVendorText, n);
        vendor[n] = 0;
    }
    ReportStatusToEventLog(evs::kInitialised);
    return S_OK;
}

VSAPI_EXPORT HRESULT VirusScanAndClean2(void* context, vsapi::HostObject* object, LONG* result,
                                        ULONG hostValue1, ULONG hostValue2) {
    if (!context) return E_INVALIDARG;
    auto* ctx = static_cast<CVsapiContext*>(context);
    HRESULT hr = ctx->EnsureConnected();
    if (FAILED(hr)) {
        // Connect returns plug-in codes such as evs::kTooSoon as HRESULTs; cast back, they select
        // the matching event in ReportStatusToEventLog.
        ReportStatusToEventLog(DWORD(hr));
        return hr;
    }
    logevent::Report(evs::kScanStarts);
    CVsapiScanJob job;
    // A separate check, since another thread may have lost the connection after EnsureConnected
    // returned.
    hr = job.Attach(ctx);
    if (FAILED(hr)) {
        logevent::Report(evs::kJobNotAttached);
        return hr;
    }
    VsapiScanRequest request;
    request.hostObject = object;
    request.allocator = ctx->allocator();
    request.result = result;
    request.hostValue1 = hostValue1;
    request.hostValue2 = hostValue2;
    hr = job.Run(request);
    if (FAILED(hr))
        logevent::Report(evs::kScanCallFailed, {hr}, evs::kScanExportSource, evs::kScanExportLine);
    else
        logevent::Report(evs::kScanEnds);
    return hr;
}

VSAPI_EXPORT HRESULT VirusScanTerm2(void* context) {
    if (context) {
        auto* ctx = static_cast<CVsapiContext*>(context);
        // Fetched before the destructor runs, because the context must not be read afterwards. The
        // host must have no scan running on this context.
        vsapi::HostAllocator* allocator = ctx->allocator();
        ctx->Disconnect();
        ctx->~CVsapiContext();
        allocator->Free(ctx);
    }
    ReportStatusToEventLog(evs::kTerminated);
    // Comes after the disconnect, when COM may unload component libraries whose last objects were
    // released.
    CoFreeUnusedLibraries();
    return S_OK;
}

// The plug-in answers the log library's allocation entry points itself, through the
// bound table, so shared code that allocates event blocks works without importing it.
namespace Log {
__attribute__((visibility("default"))) void* AllocateMemory(UINT size) noexcept {
    return CallAllocateMemory(size);
}
__attribute__((visibility("default"))) void DeallocateMemory(void* p) noexcept {
    CallDeallocateMemory(p);
}
}  // namespace Log
