// The component runtime behind cfgrt.h.
#include "configuration/config2/cfgrt.h"

#include "platform/com.h"
#include "platform/thread.h"

namespace Config::rt {

// Forwards to COM and the platform's thread naming and hands each HRESULT back unchanged; a
// successful EnterMultithreadedApartment, S_FALSE included, needs one matching LeaveApartment on
// the same thread.
HRESULT CreateInproc(REFCLSID clsid, IUnknown** out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(out));
}

HRESULT EnterMultithreadedApartment() {
    return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void LeaveApartment() {
    CoUninitialize();
}

void NameCurrentThread(const char* name) {
    platform::SetCurrentThreadName(name);
}

}  // namespace Config::rt
