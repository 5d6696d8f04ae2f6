// What the configuration manager asks of the component runtime: creating a section
// object by its class, joining the multithreaded apartment on its own threads, and
// naming those threads.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include "platform/guid.h"
#include "platform/unknown.h"

namespace Config::rt {
HRESULT CreateInproc(REFCLSID clsid, IUnknown** out);
HRESULT EnterMultithreadedApartment();
void LeaveApartment();
void NameCurrentThread(const char* name);
}  // namespace Config::rt
