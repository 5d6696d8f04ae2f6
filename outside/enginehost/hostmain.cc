// tvgenginehost: the local-server form of the scanning engine host. Started by the
// component runtime ("-Embedding") when a caller creates CLSID_EngineHostLocal. The
// class is single use: each process serves exactly one host object, so that a
// time-out (which cancels process-wide in an engine library) or a kill touches only
// the one check of that worker; every other creation starts a process of its own.
// The process ends once its object is gone. "-RegServer" and "-UnregServer" write
// and remove the class's LocalServer32 registration (the path quoted, as install
// folders hold blanks).
//
// Exit code 0 on a normal end, 1 when the class cannot be served or registered.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "enginehost.h"
#include "enginehost/enginerpc.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

const std::u16string kKey = u"CLSID\\{ABB79760-2C4B-4608-B2EB-95B55CBE967D}";

int Register() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, (kKey + u"\\LocalServer32").c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return 1;
    std::u16string self =
        u"\"" + platform::ToUtf16(platform::ModuleHostPath(platform::ThisModule())) + u"\"";
    LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(self.c_str()),
                             DWORD((self.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : 1;
}

// Set once this process has made its one object; no second one is made.
std::atomic<bool> g_served{false};

class HostFactory : public platform::ComObject<HostFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (g_served.exchange(true)) return CO_E_SERVER_EXEC_FAILURE;
        return enginehost::CEngineHost<true>::Create(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            platform::ModuleLock();
        else
            platform::ModuleUnlock();
        return S_OK;
    }
};

int Unregister() {
    return RegDeleteTreeW(HKEY_CLASSES_ROOT, kKey.c_str()) == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (*a == '-' || *a == '/') ++a;
        if (strcasecmp(a, "RegServer") == 0) return Register();
        if (strcasecmp(a, "UnregServer") == 0) return Unregister();
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::ComPtr<HostFactory> factory;
    if (FAILED(HostFactory::CreateObject(factory.put()))) return 1;
    DWORD cookie = 0;
    auto* classObject = static_cast<IClassFactory*>(factory.get());
    if (FAILED(CoRegisterClassObject(CLSID_EngineHostLocal, classObject, CLSCTX_LOCAL_SERVER,
                                     REGCLS_SINGLEUSE, &cookie)))
        return 1;
    // The host serves until its one object is released, it is ended (the scanner
    // manager ends a hung one) or the process that started it is gone.
    const pid_t parent = getppid();
    bool revoked = false;
    while (getppid() == parent) {
        if (g_served.load() && !revoked) {
            CoRevokeClassObject(cookie);
            factory.reset();
            revoked = true;
        }
        if (revoked && platform::ModuleLockCount() == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Nothing is left to close down: the engine library was shut down by the
    // object's Stop, and the connection's end is all the caller needs to see.
    std::fflush(nullptr);
    std::_Exit(0);
}
