// A library that creates classes through the runtime from inside another module,
// the way the system's components create each other.
#include "platform/com.h"
#include "testiface.h"

extern "C" [[gnu::visibility("default")]] HRESULT ClientCreate(const char16_t* progId, REFIID riid,
                                                               void** ppv) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(progId, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
}
