// tvgenginehost: the local-server form of the scanning engine host. Started by the
// component runtime ("-Embedding") when a caller creates CLSID_EngineHostLocal; each
// creation is a new host object in this process. "-RegServer" and "-UnregServer"
// write and remove the class's LocalServer32 registration.
//
// Exit code 0 on a normal end, 1 when the class cannot be served or registered.
#include <unistd.h>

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
    std::u16string self = platform::ToUtf16(platform::ModuleHostPath(platform::ThisModule()));
    LONG rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(self.c_str()),
                             DWORD((self.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 0 : 1;
}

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
    platform::ComPtr<IClassFactory> factory;
    platform::NewFactory<enginehost::CEngineHost<true>>(IID_IClassFactory, factory.put_void());
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_EngineHostLocal, factory.get(), CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    // The host serves until it is ended (the scanner manager ends a hung one) or the
    // process that started it is gone.
    const pid_t parent = getppid();
    while (getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
}
