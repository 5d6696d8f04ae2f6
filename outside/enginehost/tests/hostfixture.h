// Test support for the engine host and its callers: registers the object store
// (from a copy below the machine root, so its file objects stay private) and the
// in-process engine host (from the build folder, where the engine libraries are),
// and puts objects into the store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enginehost.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"

namespace hosttest {

inline void RegisterLibrary(const std::string& hostPath) {
    HMODULE m = LoadLibraryW(platform::FromHostPath(hostPath).c_str());
    ASSERT_NE(m, nullptr) << hostPath;
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
}

// Registers an engine library of the build folder as the installation does.
inline void RegisterEngine(const char16_t* fileName) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_LOCAL_MACHINE, enginehost::kRegisteredEnginesKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr));
    std::u16string value = fileName;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, fileName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD((value.size() + 1) * sizeof(char16_t))));
    RegCloseKey(key);
}

inline void RegisterStoreAndHost() {
    namespace fs = std::filesystem;
    fs::path dir = platform::ToHostPath(u"C:\\Program Files\\TVG");
    fs::create_directories(dir);
    // Never copied over itself: the library may already be mapped.
    if (!fs::exists(dir / "libBlobStore.so"))
        fs::copy_file(fs::path(platform::testing::BinDir()) / "libBlobStore.so",
                      dir / "libBlobStore.so");
    RegisterLibrary((dir / "libBlobStore.so").string());
    RegisterLibrary(platform::testing::BinDir() + "/libEngineHost.so");
    RegisterEngine(u"libScriptEngine.so");
    RegisterEngine(u"libZimssAdapter.so");
}

inline int RunProgram(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(program, args, &pid);
    if (!h) return -1;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

// A bases folder with the test signature set, signed with the build's key; its
// platform path.
inline std::u16string MakeBases() {
    const std::string bin = platform::testing::BinDir();
    std::string dir = platform::ToHostPath(u"C:\\Program Files\\TVG\\bases");
    EXPECT_EQ(0, RunProgram(bin + "/zimss_mkbases", {dir, bin + "/tvgsign", bin + "/tvgsign.key"}));
    return u"C:\\Program Files\\TVG\\bases";
}

inline platform::ComPtr<IBlobStore> Store() {
    platform::ComPtr<IBlobStore> store;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                                     store.put_void()));
    return store;
}

inline GUID PutObject(IBlobStore* store, const std::string& bytes) {
    platform::ComPtr<IBlobStream> blob;
    EXPECT_EQ(S_OK, store->CreateObject(0, DWORD(bytes.size()), blob.put()));
    if (!blob) return GUID{};
    platform::ComPtr<IStream> s;
    EXPECT_EQ(S_OK, blob.As(&s));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ULONG chunk = ULONG(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        ULONG wrote = 0;
        EXPECT_EQ(S_OK, s->Write(bytes.data() + done, chunk, &wrote));
        if (wrote == 0) break;
        done += wrote;
    }
    GUID id{};
    blob->GetId(&id);
    return id;
}

inline std::string ReadObject(IBlobStore* store, GUID id) {
    platform::ComPtr<IBlobStream> blob;
    if (FAILED(store->OpenObject(id, blob.put()))) return "<missing>";
    platform::ComPtr<IStream> s;
    blob.As(&s);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buf[4096];
    for (;;) {
        ULONG got = 0;
        if (FAILED(s->Read(buf, sizeof buf, &got)) || got == 0) break;
        out.append(buf, got);
    }
    return out;
}

}  // namespace hosttest
