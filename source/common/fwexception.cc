// Mapping of the exception in flight to a boundary's HRESULT.
#include "common/fwexception.h"

namespace FW {

HRESULT HResultFromCurrentException(HRESULT defaultFailure) noexcept {
    try {
        throw;
    } catch (const Exception& e) {
        return FAILED(e.GetHResult()) ? e.GetHResult() : defaultFailure;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return defaultFailure;
    }
}

}  // namespace FW
