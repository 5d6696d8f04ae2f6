// The scanner administration component as the console and the scanner managers use it:
// managers register by client name, and the two settings reloads reach the managers
// that read those settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "scankeeper/iscankeeper.h"
#include "scanner/iscannermgr.h"
#include "testing/temp_root.h"

namespace {

using platform::ComPtr;

class Manager : public platform::ComObject<Manager, IScannerMgrControl> {
public:
    // The count goes up before the answer is returned, so a reload that fails is counted as well.
    HRESULT ReloadSettings() override {
        ++reloads;
        return answer;
    }
    HRESULT Init(BSTR) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    HRESULT GetClientName(BSTR*) override { return E_NOTIMPL; }
    HRESULT RestartEngines() override { return S_OK; }
    int reloads = 0;
    HRESULT answer = SCANMGR_S_RELOADED;
};

ComPtr<Manager> NewManager() {
    Manager* m = nullptr;
    Manager::CreateObject(&m);
    return ComPtr<Manager>(m, false);
}

class ScanKeeperTest : public ::testing::Test {
protected:
    // The order matters: COM is initialised first, then the library registers its class, and only
    // then can CoCreateInstance find it by CLSID. A failed ASSERT here ends SetUp and the test
    // body does not run.
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HMODULE lib = LoadLibraryW(
            platform::ToUtf16(platform::testing::BinDir() + "/libScanKeeper.so").c_str());
        ASSERT_NE(lib, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
        ASSERT_EQ(reg(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_ScanKeeper, nullptr, CLSCTX_ALL, IID_IScanKeeper,
                                   keeper.put_void()),
                  S_OK);
        // Both pointers lead to the same component, so managers registered through one interface
        // are those reloaded through the other.
        ASSERT_EQ(keeper.As(&registration), S_OK);
    }
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on.
    void Register(Manager* m, const char16_t* client) {
        platform::Bstr name(client);
        ASSERT_EQ(registration->RegisterScanner(m, name.get()), S_OK);
    }
    // Returns the result instead of asserting it, because the tests expect S_OK for a known
    // manager and S_FALSE for one already removed.
    HRESULT Unregister(Manager* m, const char16_t* client) {
        platform::Bstr name(client);
        return registration->UnregisterScanner(m, name.get());
    }

    ComPtr<IScanKeeper> keeper;
    ComPtr<IScannerRegistration> registration;
};

TEST_F(ScanKeeperTest, EachReloadReachesTheManagersThatReadThoseSettings) {
    // Nobody registered yet: nothing runs that could hold old settings.
    EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    EXPECT_EQ(keeper->ReloadSpamNetSettings(), S_OK);

    ComPtr<Manager> store = NewManager(), smtp = NewManager();
    Register(store.get(), kStoreClientName);
    Register(smtp.get(), kSmtpClientName);

    EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    EXPECT_EQ(store->reloads, 1);
    EXPECT_EQ(smtp->reloads, 1);

    // The anti-spam engine belongs to the SMTP client's manager alone.
    EXPECT_EQ(keeper->ReloadSpamNetSettings(), S_OK);
    EXPECT_EQ(store->reloads, 1);
    EXPECT_EQ(smtp->reloads, 2);

    EXPECT_EQ(Unregister(store.get(), kStoreClientName), S_OK);
    EXPECT_EQ(Unregister(store.get(), kStoreClientName), S_FALSE);
    EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    EXPECT_EQ(store->reloads, 1);
    // Three requests reached this manager: two scan manager reloads and one anti-spam reload. The
    // store manager missed the last one because it had been unregistered.
    EXPECT_EQ(smtp->reloads, 3);
}

TEST_F(ScanKeeperTest, AFailedReloadIsReportedAndTheOthersStillReload) {
    ComPtr<Manager> store = NewManager(), smtp = NewManager();
    Register(store.get(), kStoreClientName);
    Register(smtp.get(), kSmtpClientName);
    store->answer = SCANMGR_E_RELOAD;
    // The caller gets the general E_FAIL, not the manager's own SCANMGR_E_RELOAD.
    EXPECT_EQ(keeper->ReloadScanMgrSettings(), E_FAIL);
    EXPECT_EQ(smtp->reloads, 1);
    // A manager that failed stays registered: the next request asks it again.
    store->answer = SCANMGR_S_RELOADED;
    EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    // One failed and one successful request make two.
    EXPECT_EQ(store->reloads, 2);

    smtp->answer = SCANMGR_E_RELOAD;
    EXPECT_EQ(keeper->ReloadSpamNetSettings(), E_FAIL);
}

TEST_F(ScanKeeperTest, AManagerWhoseHostEndedIsForgottenAndAReturningOneReplacesIt) {
    ComPtr<Manager> gone = NewManager(), back = NewManager();
    Register(gone.get(), kSmtpClientName);
    gone->answer = RPC_E_DISCONNECTED;
    // A disconnected manager does not count as a failed reload, unlike SCANMGR_E_RELOAD.
    EXPECT_EQ(keeper->ReloadSpamNetSettings(), S_OK);
    EXPECT_EQ(keeper->ReloadSpamNetSettings(), S_OK);
    // Still one after two requests: the first reply removed the manager, so the second had nobody
    // to ask.
    EXPECT_EQ(gone->reloads, 1);

    // A host that restarts registers again under its client name.
    ComPtr<Manager> first = NewManager();
    Register(first.get(), kStoreClientName);
    Register(back.get(), kStoreClientName);
    EXPECT_EQ(keeper->ReloadScanMgrSettings(), S_OK);
    // Zero shows that the second registration under the same client name replaced the first rather
    // than joining it.
    EXPECT_EQ(first->reloads, 0);
    EXPECT_EQ(back->reloads, 1);
}

TEST_F(ScanKeeperTest, RegistrationRefusesANullManager) {
    platform::Bstr name(kStoreClientName);
    // The name is valid here, so the refusal comes from the null manager alone.
    EXPECT_EQ(registration->RegisterScanner(nullptr, name.get()), E_POINTER);
}

}  // namespace
