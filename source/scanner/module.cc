// The Scanner library: the ScannerMgr class (one object per process, made by a
// singleton factory) and the four exports of an in-process server. Registration
// comes from Scanner.rgs (resource 201).
#include "scanner/scannermgr.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_ScannerMgr, &platform::SingletonFactory<scanner::CScannerMgr>},
};
}  // namespace

TVG_COM_SERVER(kClasses, 201)
