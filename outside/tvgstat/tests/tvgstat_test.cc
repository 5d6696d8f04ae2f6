// The statistics stand-in: records created, filled and submitted the way the
// service's statistics sink does it land in their tables; tables are counted by
// time range; only the two known tables can be named.
#include <gtest/gtest.h>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "testing/temp_root.h"
#include "tvgstat/istatmgr.h"

namespace {

using platform::ComPtr;

class Dummy : public platform::ComObject<Dummy, IUnknown> {};

TEST(StatisticsStandIn, SubmittedRecordsAreCountedByTable) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HMODULE lib =
        LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/libtvgstat.so").c_str());
    ASSERT_NE(lib, nullptr);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    {
        ComPtr<IStatMgr> stat;
        ASSERT_EQ(
            CoCreateInstance(CLSID_StatMgr, nullptr, CLSCTX_ALL, IID_IStatMgr, stat.put_void()),
            S_OK);
        Dummy* d = nullptr;
        Dummy::CreateObject(&d);
        ComPtr<IUnknown> any(static_cast<IUnknown*>(d), false);
        EXPECT_EQ(stat->Init(nullptr, any.get()), E_POINTER);
        ASSERT_EQ(stat->Init(any.get(), any.get()), S_OK);
        EXPECT_EQ(stat->Init(any.get(), any.get()), E_UNEXPECTED);

        ComPtr<IStatCollector> collector;
        ASSERT_EQ(stat.As(&collector), S_OK);
        FILETIME before;
        GetSystemTimeAsFileTime(&before);
        for (LONG kind : {1, 1, 2}) {
            ComPtr<IUnknown> rec;
            ASSERT_EQ(collector->CreateRecord(kind, rec.put()), S_OK);
            BSTR text = SysAllocString(u"x'; DROP TABLE scanstat; --");
            if (kind == 1) {
                ComPtr<IScanStatRecord> r;
                ASSERT_EQ(rec.As(&r), S_OK);
                r->SetObjectName(text);
                r->SetStatus(3);
            } else {
                ComPtr<ISpamStatRecord> r;
                ASSERT_EQ(rec.As(&r), S_OK);
                r->SetSubject(text);
                r->SetCategory(4);
            }
            SysFreeString(text);
            ASSERT_EQ(collector->Submit(rec.get()), S_OK);
        }
        ComPtr<IUnknown> bad;
        EXPECT_EQ(collector->CreateRecord(3, bad.put()), E_INVALIDARG);

        ULONGLONG from = (ULONGLONG(before.dwHighDateTime) << 32) | before.dwLowDateTime;
        DWORD n = 0;
        BSTR scan = SysAllocString(u"scanstat"), spam = SysAllocString(u"asscanstat"),
             other = SysAllocString(u"sqlite_master");
        EXPECT_EQ(stat->CountRows(scan, from, ~0ULL >> 1, &n), S_OK);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(stat->CountRows(spam, from, ~0ULL >> 1, &n), S_OK);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(stat->CountRows(scan, 0, from, &n), S_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(stat->CountRows(other, 0, 1, &n), E_INVALIDARG);
        SysFreeString(scan);
        SysFreeString(spam);
        SysFreeString(other);

        ComPtr<IStatDatabase> db;
        ASSERT_EQ(stat.As(&db), S_OK);
        BSTR path = nullptr;
        ASSERT_EQ(db->GetDatabasePath(&path), S_OK);
        EXPECT_NE(std::u16string(path).find(u"tvgstat.db"), std::u16string::npos);
        SysFreeString(path);
        EXPECT_EQ(stat->Term(), S_OK);
        EXPECT_EQ(stat->Term(), S_FALSE);
    }
    FreeLibrary(lib);
    CoUninitialize();
}

}  // namespace
