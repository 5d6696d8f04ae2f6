// The statistics road inside the service: the scan-result and filter-result events,
// arriving as another process's log client sends them, pass the service's log and
// its statistics sink and become one row each in the statistics component's tables,
// with each argument in its column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "logging/logiface.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "reports/reporter.h"
#include "service/servicelog.h"
#include "testing/temp_root.h"
#include "tvgstat/adofacade.h"
#include "tvgstat/istatmgr.h"

namespace {

using platform::ComPtr;

// Has nothing but IUnknown. The test hands the one instance to IStatMgr::Init for both components
// it takes, so Init must succeed without any richer interface on them.
class Dummy : public platform::ComObject<Dummy, IUnknown> {};

// The test's way into the statistics database: ConnectReporter hands a connection to Init, and the
// test then runs its queries on it. The other calls answer success and do no work.
class Reporter : public platform::ComObject<Reporter, IReporter> {
public:
    // Asks the given object for _Connection and keeps the result in the member, so the connection
    // stays usable after the call. An object without that interface makes Init fail with the
    // query's own error.
    HRESULT Init(IUnknown* c) override { return ComPtr<IUnknown>(c).As(&connection); }
    HRESULT Start(ReportStartSettings) override { return S_OK; }
    HRESULT Run() override { return S_OK; }
    HRESULT Cancel() override { return S_OK; }
    HRESULT GetStatus(LONG* s) override {
        *s = kReporterIdle;
        return S_OK;
    }
    ComPtr<_Connection> connection;
};

HRESULT Send(ILogEventReport* log, DWORD id, std::vector<std::u16string> args) {
    // One BSTR element per argument with lower bound 0, so the loop index is also the array index.
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, ULONG(args.size()));
    for (LONG i = 0; i < LONG(args.size()); ++i) {
        BSTR b = SysAllocString(args[std::size_t(i)].c_str());
        // SafeArrayPutElement stores a copy of the string, so the local BSTR is still ours to
        // free.
        SafeArrayPutElement(sa, &i, b);
        SysFreeString(b);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    // From here the VARIANT owns the array: VariantClear below destroys it with its strings, and a
    // separate SafeArrayDestroy would free it twice.
    v.parray = sa;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The event carries the sender's time, split into the two 32-bit halves of the FILETIME.
    HRESULT hr = log->ReportEvent(id, now.dwLowDateTime, now.dwHighDateTime, &v, nullptr);
    VariantClear(&v);
    return hr;
}

// Runs a query and returns each value as UTF-8 text, so that numbers and strings compare alike: a
// stored 68 comes back as "68".
std::vector<std::vector<std::string>> Rows(_Connection* c, const char16_t* sql) {
    BSTR text = SysAllocString(sql);
    ComPtr<_Recordset> rs;
    EXPECT_EQ(c->Execute(text, nullptr, adCmdText, rs.put()), S_OK);
    SysFreeString(text);
    std::vector<std::vector<std::string>> rows;
    VARIANT_BOOL eof = VARIANT_TRUE;
    // A failed query leaves no recordset and gives an empty result; a failing get_EOF also ends
    // the loop. MoveNext at the end of the body is what brings the loop to its end.
    while (rs && SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
        ComPtr<Fields> fields;
        rs->get_Fields(fields.put());
        LONG n = 0;
        fields->get_Count(&n);
        std::vector<std::string> row;
        for (LONG i = 0; i < n; ++i) {
            VARIANT index, v, s;
            VariantInit(&index);
            VariantInit(&v);
            VariantInit(&s);
            // A VT_I4 index picks the field by position from 0, so a row's values stand in the
            // order of the SELECT list.
            index.vt = VT_I4;
            index.lVal = i;
            ComPtr<Field> f;
            fields->get_Item(index, f.put());
            f->get_Value(&v);
            VariantChangeType(&s, &v, 0, VT_BSTR);
            row.push_back(platform::ToUtf8(std::u16string(s.bstrVal, SysStringLen(s.bstrVal))));
            VariantClear(&v);
            VariantClear(&s);
        }
        rows.push_back(row);
        rs->MoveNext();
    }
    return rows;
}

TEST(StatisticsRoad, ScanAndFilterEventsBecomeOneRowEach) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    HMODULE lib =
        LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/libtvgstat.so").c_str());
    // The library registers itself first, as CoCreateInstance finds the component only through its
    // registered CLSID.
    ASSERT_NE(lib, nullptr);
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
    ComPtr<IStatMgr> stat;
    ASSERT_EQ(CoCreateInstance(CLSID_StatMgr, nullptr, CLSCTX_ALL, IID_IStatMgr, stat.put_void()),
              S_OK);
    Dummy* d = nullptr;
    Dummy::CreateObject(&d);
    // The false makes the pointer take over the reference from CreateObject instead of adding
    // another.
    ComPtr<IUnknown> any(static_cast<IUnknown*>(d), false);
    ASSERT_EQ(stat->Init(any.get(), any.get()), S_OK);

    auto log = svc::CreateBasicServiceLog();
    ASSERT_EQ(log->Start(), S_OK);
    // The sink is attached before the first event is sent, so no event can pass the log without
    // reaching it.
    ASSERT_EQ(log->AddStatisticsSink(stat.get()), S_OK);
    ComPtr<ILogEventReport> report;
    ASSERT_EQ(log->QueryReport(IID_ILogEventReport, report.put_void()), S_OK);
    // Store scan result: recipients, sender, name, status, backed up, -, size, -.
    ASSERT_EQ(Send(report.get(), 0x4C918029,
                   {u"r@x", u"s@x", u"EICAR-Test-File", u"3", u"1", u"0", u"68", u"0"}),
              S_OK);
    // Filter result: recipients, sender, category, size, action, backed up.
    ASSERT_EQ(Send(report.get(), 0x4C91602A, {u"r@y", u"s@y", u"9", u"1200", u"3", u"1"}), S_OK);
    // Too few arguments: no record.
    ASSERT_EQ(Send(report.get(), 0x4C91602A, {u"r@y", u"s@y"}), S_OK);
    ASSERT_EQ(log->Stop(), S_OK);  // delivers what is queued

    ComPtr<IStatConnectionSource> source;
    ASSERT_EQ(stat.As(&source), S_OK);
    Reporter* r = nullptr;
    Reporter::CreateObject(&r);
    ComPtr<Reporter> reporter(r, false);
    ASSERT_EQ(source->ConnectReporter(static_cast<IReporter*>(reporter.get())), S_OK);
    using R = std::vector<std::vector<std::string>>;
    EXPECT_EQ(Rows(reporter->connection.get(),
                   u"SELECT recipients, senderaddr, virusname, verdict, issaved, objsize FROM "
                   u"scanstat"),
              (R{{"r@x", "s@x", "EICAR-Test-File", "3", "1", "68"}}));
    EXPECT_EQ(Rows(reporter->connection.get(),
                   u"SELECT recipients, senderaddr, sclrate, msgsize, appliedaction, issaved "
                   u"FROM asscanstat"),
              (R{{"r@y", "s@y", "9", "1200", "3", "1"}}));
    // Stamped now, to the second.
    auto stamps = Rows(reporter->connection.get(),
                       u"SELECT Count(*) FROM scanstat WHERE abs(timestamper * 86400 - "
                       u"round(timestamper * 86400)) < 0.001");
    // The column counts days, so times 86400 gives seconds: 0.5 becomes 43200. The row is counted
    // only if that product lies within 0.001 of a whole number.
    EXPECT_EQ(stamps, (R{{"1"}}));
    EXPECT_EQ(stat->Term(), S_OK);
}

}  // namespace
