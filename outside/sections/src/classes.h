// The class objects of the OutsideSections library, one per section class, for the
// library's class table.
//
// Thread-safety: each call makes a new class factory; any thread may call.
#pragma once

#include "platform/com.h"

namespace outsidecfg {
HRESULT ASListsFactory(REFIID riid, void** ppv);
HRESULT ASScannerFactory(REFIID riid, void** ppv);
HRESULT Br4vsapiFactory(REFIID riid, void** ppv);
HRESULT BlobStoreFactory(REFIID riid, void** ppv);
HRESULT OutbreakFactory(REFIID riid, void** ppv);
HRESULT VaultFactory(REFIID riid, void** ppv);
HRESULT ReportFactory(REFIID riid, void** ppv);
HRESULT ReportBuilderFactory(REFIID riid, void** ppv);
HRESULT ScanMgrFactory(REFIID riid, void** ppv);
HRESULT StatMgrFactory(REFIID riid, void** ppv);
HRESULT UpdaterFactory(REFIID riid, void** ppv);
HRESULT UpdaterStatusFactory(REFIID riid, void** ppv);
HRESULT VersionInfoFactory(REFIID riid, void** ppv);
}  // namespace outsidecfg
