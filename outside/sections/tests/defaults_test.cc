// Every outside section class is created by the configuration manager from its
// subset id, takes the product's default values through its setters, is committed,
// and reads the same values back from the file after the manager restarts.
#include <functional>

#include "testing/temp_root.h"
#include "testutil.h"

namespace ostest {
namespace {

using platform::ComPtr;

constexpr GUID kIsClient = platform::MakeGuid("abdfd2ae-03a1-44f1-b6f6-2a8c81e2bda8");
constexpr GUID kTriggerId = platform::MakeGuid("1abb850a-6be2-41f3-98b9-5429f631ec12");
constexpr GUID kAvReport = platform::MakeGuid("965ac780-dddd-4121-a136-476cbb0ea3ce");
constexpr GUID kAsReport = platform::MakeGuid("1dd67263-dc80-456f-a8d0-c24e32731e1a");

// Cyrillic text with placeholders between percent signs. The section only has to store it: the
// check expects the same characters back, with %VIRUS_NAME% and the others left unexpanded.
const std::u16string kInfectedText =
    u"Обнаружен вредоносный объект %VIRUS_NAME%. Файл (%OBJECT_NAME%) удален приложением "
    u"%PRODUCT_NAME%";
// Holds CR LF pairs and a double space before %PERIOD_TYPE%, and the check compares the whole
// string. A standard XML parser turns a bare CR LF into LF, so the text matches only if the
// carriage returns are escaped on the way into the file.
const std::u16string kTriggerBody =
    u"%PRODUCT_NAME% зафиксировал начало вирусной эпидемии на сервере %SERVER_NAME%.\r\n\r\n"
    u"Обнаружено %OCCURRENCE_NUMBER% зараженных объектов за  %PERIOD_TYPE%: %PERIOD_LENGTH%\r\n";
// The columns are ObjType and Do. Rows such as {3, 5} and {4, 3} differ in the two columns, so
// fields swapped on the way through the file show up as a mismatch.
const ActionMatrixItem kMatrix[] = {{0, 1}, {1, 1}, {2, 2}, {3, 5}, {4, 3}, {5, 3}, {6, 6}};

// Gives a time of day as a count of 100-nanosecond units since midnight, split into the two halves
// of a FILETIME. For 12:15 that is 44100 seconds, so 441,000,000,000 units: high part 102, low
// part 2,913,335,808. The seconds are widened to 64 bits before the last multiplication, which
// would overflow a DWORD.
FILETIME TimeOfDay(DWORD h, DWORD m) {
    ULONGLONG v = ULONGLONG((h * 60 + m) * 60) * 10'000'000ULL;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// Queries the section for the interface a case needs. GoogleTest's ASSERT macros work only in
// functions returning void, so a failed query is recorded with EXPECT and the pointer is returned
// as it is.
template <class I>
ComPtr<I> As(const ComPtr<IUnknown>& u) {
    ComPtr<I> p;
    EXPECT_EQ(u.As(&p), S_OK);
    return p;
}

// Turns a getter with an out parameter into a value that fits inside EXPECT_EQ. The starting value
// is one that no case expects, so a getter that returns S_OK without writing its result still
// fails the comparison.
DWORD D(std::function<HRESULT(DWORD*)> get) {
    DWORD v = 0xDEADBEEF;
    EXPECT_EQ(get(&v), S_OK);
    return v;
}
// The string counterpart of D. The result is a std::u16string with its own storage, so it stays
// valid after the Bstr that received the text goes out of scope.
std::u16string S(std::function<HRESULT(BSTR*)> get) {
    Bstr b;
    EXPECT_EQ(get(b.put()), S_OK);
    return b.str();
}

// One section's pair of steps. write runs once, on the section that is then committed; check runs
// twice after the restart, on an object filled from the stored data and on the section the manager
// hands out. Both take a plain IUnknown and query for their own interface, so the test loop needs
// no knowledge of the section types.
struct SectionCase {
    IID id;
    std::function<void(const ComPtr<IUnknown>&)> write;
    std::function<void(const ComPtr<IUnknown>&)> check;
};

// Builds a report record from the values both default tasks share; id, name, type and start time
// come from the caller. The record only borrows its strings, and the same empty pointer goes into
// Desc, bsTo and bsCC, so the caller's Bstr objects must outlive the AddReport call and the record
// must not be treated as their owner.
ReportDescr DefaultTask(const GUID& id, BSTR name, DWORD type, FILETIME run, BSTR empty, BSTR dir) {
    ReportDescr r{};
    r.id = id;
    r.Name = name;
    r.Desc = empty;
    r.Enabled = 1;
    r.Type = type;
    r.ReportPeriod = 1;
    r.RecentCount = 30;
    r.ReportRecentType = 2;
    r.ReportFreq = 3;
    // A mask with a single bit set, 1 << 5. The check reads it back as the number 32.
    r.SpecifiedDayMask = 32;
    r.MonthlyDay = 1;
    r.runTime = run;
    r.Publish = 1;
    r.PublishDir = dir;
    r.bsTo = empty;
    r.bsCC = empty;
    return r;
}

// The cases must stand in the same order as Sections(): after the restart the test pairs cases[i]
// with Sections()[i] and fills an object of that class using the id from the case. An ASSERT
// inside one of these lambdas leaves only that lambda, so the loop goes on to the next section.
std::vector<SectionCase> Cases() {
    std::vector<SectionCase> c;
    c.push_back({IID_IASListsCfg,
                 [](const ComPtr<IUnknown>& u) {
                     Bstr a(u"spam@example.org"), b(u"*.example.net");
                     // items holds bare pointers into a and b, which own the strings until the
                     // lambda ends.
                     BSTR items[] = {a.get(), b.get()};
                     EXPECT_EQ(As<IASListsCfg>(u)->setList(3, 2, items), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     DWORD n = 0;
                     BSTR* items = nullptr;
                     ASSERT_EQ(As<IASListsCfg>(u)->getList(3, &n, &items), S_OK);
                     ASSERT_EQ(n, 2u);
                     EXPECT_EQ(std::u16string(items[1]), u"*.example.net");
                     FreeStringArray(items, n);
                     // List 0 was not written, only list 3. Reading it must still succeed and give
                     // zero entries, which also shows that the entries of list 3 do not turn up
                     // under another index.
                     ASSERT_EQ(As<IASListsCfg>(u)->getList(0, &n, &items), S_OK);
                     EXPECT_EQ(n, 0u);
                     FreeStringArray(items, n);
                 }});
    c.push_back({IID_IASScannerCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IASScannerCfg>(u);
                     // The four numbers differ from each other, so a setter wired to the wrong
                     // field is noticed. 200000 also needs more than 16 bits: cut to 16 it would
                     // read back as 3392.
                     EXPECT_EQ(s->setEngineNumber(9), S_OK);
                     EXPECT_EQ(s->setScanTimeout(200000), S_OK);
                     EXPECT_EQ(s->setBlockBoundary(6), S_OK);
                     EXPECT_EQ(s->setJunkBoundary(4), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IASScannerCfg>(u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getEngineNumber(v); }), 9u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getScanTimeout(v); }), 200000u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getBlockBoundary(v); }), 6u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getJunkBoundary(v); }), 4u);
                 }});
    c.push_back(
        {IID_IBr4vsapiCfg,
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IBr4vsapiCfg>(u);
             EXPECT_EQ(s->setScanTimeout(180), S_OK);
             // The switch is off, yet a type list is stored below. The check expects both back, so
             // turning the switch off must not drop the list.
             EXPECT_EQ(s->setNoScanTypeListEnabled(0), S_OK);
             EXPECT_EQ(s->setScanTimeoutEnable(1), S_OK);
             EXPECT_EQ(s->setBackupBeforeAction(1), S_OK);
             // The temporary Bstr ends with this statement, while the value is read for the commit
             // much later. The setter therefore has to keep its own copy of the text.
             EXPECT_EQ(s->setActionOnInfectedText(Bstr(kInfectedText).get()), S_OK);
             EXPECT_EQ(s->setActionOnSuspiciosText(Bstr(u"suspicious").get()), S_OK);
             // A line break inside a value: the check wants CR LF back, not the lone LF that XML
             // line-end handling would leave of an unescaped pair.
             EXPECT_EQ(s->setActionOnDamagedText(Bstr(u"line 1\r\nline 2").get()), S_OK);
             EXPECT_EQ(s->setTryToCure(1), S_OK);
             ActionMatrixItem m[7];
             // The setter is handed a writable copy, since kMatrix itself is const and also serves
             // as the expected result in the check.
             std::copy(std::begin(kMatrix), std::end(kMatrix), m);
             EXPECT_EQ(s->setActionMatrix(7, m), S_OK);
             // The second value has the top bit set. Read through a signed 32-bit number it would
             // be -2147483646, so this covers the upper half of the DWORD range in the file's
             // number format.
             DWORD types[] = {1, 0x80000002u};
             EXPECT_EQ(s->setNoScanTypeList(2, types), S_OK);
         },
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IBr4vsapiCfg>(u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getScanTimeout(v); }), 180u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getNoScanTypeListEnabled(v); }), 0u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getScanTimeoutEnable(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getBackupBeforeAction(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getTryToCure(v); }), 1u);
             EXPECT_EQ(S([&](BSTR* v) { return s->getActionOnInfectedText(v); }), kInfectedText);
             EXPECT_EQ(S([&](BSTR* v) { return s->getActionOnSuspiciosText(v); }), u"suspicious");
             EXPECT_EQ(S([&](BSTR* v) { return s->getActionOnDamagedText(v); }),
                       u"line 1\r\nline 2");
             DWORD n = 0;
             ActionMatrixItem* m = nullptr;
             ASSERT_EQ(s->getActionMatrix(&n, &m), S_OK);
             ASSERT_EQ(n, 7u);
             // Rows are compared by position, so the matrix must come back in the order it was
             // set, not merely with the same contents.
             for (DWORD i = 0; i < n; ++i) {
                 EXPECT_EQ(m[i].ObjType, kMatrix[i].ObjType);
                 EXPECT_EQ(m[i].Do, kMatrix[i].Do);
             }
             // The matrix is one flat block of numbers, so a single CoTaskMemFree releases it.
             // Arrays whose records hold strings go through helpers such as FreeOutbreakTriggers
             // instead.
             CoTaskMemFree(m);
             DWORD* types = nullptr;
             ASSERT_EQ(s->getNoScanTypeList(&n, &types), S_OK);
             ASSERT_EQ(n, 2u);
             EXPECT_EQ(types[1], 0x80000002u);
             CoTaskMemFree(types);
         }});
    c.push_back({IID_IBlobStoreCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IBlobStoreCfg>(u);
                     EXPECT_EQ(s->setStoreDir(Bstr(u"C:\\Program Files\\TVG\\store").get()), S_OK);
                     EXPECT_EQ(s->setMemoryTresholdEnabled(1), S_OK);
                     EXPECT_EQ(s->setMemoryTresholdSize(1024), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IBlobStoreCfg>(u);
                     EXPECT_EQ(S([&](BSTR* v) { return s->getStoreDir(v); }),
                               u"C:\\Program Files\\TVG\\store");
                     EXPECT_EQ(D([&](DWORD* v) { return s->getMemoryTresholdEnabled(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getMemoryTresholdSize(v); }), 1024u);
                 }});
    c.push_back({IID_IOutbreakCfg,
                 [](const ComPtr<IUnknown>& u) {
                     Bstr name(u"Счетчик вирусной эпидемии"),
                         subj(u"Обнаружено начало вирусной эпидемии"), body(kTriggerBody),
                         empty(u"");
                     // The initialiser is positional, so a field inserted or moved in
                     // OutbreakTriggerT shifts the values after it. The check reads by field name:
                     // the 5 must come back as Occurences and the 4 as PeriodType.
                     OutbreakTriggerT t{
                         kTriggerId, 1, name.get(),  empty.get(), 0, 5,           1, 4, subj.get(),
                         body.get(), 0, empty.get(), empty.get(), 0, empty.get(), 1};
                     EXPECT_EQ(As<IOutbreakCfg>(u)->AddTrigger(t), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     DWORD n = 0;
                     OutbreakTriggerT* t = nullptr;
                     ASSERT_EQ(As<IOutbreakCfg>(u)->GetTriggers(&n, &t), S_OK);
                     ASSERT_EQ(n, 1u);
                     EXPECT_EQ(t[0].id, kTriggerId);
                     EXPECT_EQ(t[0].type, 1u);
                     EXPECT_EQ(std::u16string(t[0].Name), u"Счетчик вирусной эпидемии");
                     EXPECT_EQ(std::u16string(t[0].Body), kTriggerBody);
                     // SysStringLen gives 0 for a null BSTR as well as for an empty one. The null
                     // comparison that follows is what proves that an empty description comes back
                     // as an allocated empty string.
                     EXPECT_EQ(SysStringLen(t[0].Desc), 0u);
                     EXPECT_NE(t[0].Desc, nullptr);
                     EXPECT_EQ(t[0].Occurences, 5u);
                     EXPECT_EQ(t[0].Period, 1u);
                     EXPECT_EQ(t[0].PeriodType, 4u);
                     EXPECT_EQ(t[0].Enabled, 0u);
                     EXPECT_EQ(t[0].EvtlogNotifyEnabled, 1u);
                     FreeOutbreakTriggers(t, n);
                 }});
    c.push_back({IID_IVaultCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IVaultCfg>(u);
                     EXPECT_EQ(s->setPhysStrgProgId(Bstr(u"TVG4Exchange.VAULT.JET").get()), S_OK);
                     EXPECT_EQ(s->setWorkingThreadCount(1), S_OK);
                     EXPECT_EQ(s->setMaxBufferSize(1000), S_OK);
                     EXPECT_EQ(s->setLimitType(1), S_OK);
                     EXPECT_EQ(s->setLimitSize(500), S_OK);
                     EXPECT_EQ(s->setLimitTime(30), S_OK);
                     EXPECT_EQ(s->setMdbPath(Bstr(u"C:\\TVG\\ztrvault.dat").get()), S_OK);
                     EXPECT_EQ(s->setVaultFolder(Bstr(u"C:\\TVG\\vault").get()), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IVaultCfg>(u);
                     EXPECT_EQ(S([&](BSTR* v) { return s->getPhysStrgProgId(v); }),
                               u"TVG4Exchange.VAULT.JET");
                     EXPECT_EQ(D([&](DWORD* v) { return s->getWorkingThreadCount(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getMaxBufferSize(v); }), 1000u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getLimitType(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getLimitSize(v); }), 500u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getLimitTime(v); }), 30u);
                     EXPECT_EQ(S([&](BSTR* v) { return s->getMdbPath(v); }),
                               u"C:\\TVG\\ztrvault.dat");
                     EXPECT_EQ(S([&](BSTR* v) { return s->getVaultFolder(v); }), u"C:\\TVG\\vault");
                 }});
    c.push_back({IID_IReportCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IReportCfg>(u);
                     Bstr av(u"Отчет об антивирусной проверке"), as(u"Отчет о проверке на спам"),
                         empty(u""), dir(u"C:\\TVG\\reports");
                     // The two tasks differ in id, name, type and start time, and the check reads
                     // these from the second one. The fields they share are read from the first.
                     ReportDescr a = DefaultTask(kAvReport, av.get(), 1, TimeOfDay(12, 0),
                                                 empty.get(), dir.get());
                     ReportDescr b = DefaultTask(kAsReport, as.get(), 2, TimeOfDay(12, 15),
                                                 empty.get(), dir.get());
                     EXPECT_EQ(s->AddReport(&a), S_OK);
                     EXPECT_EQ(s->AddReport(&b), S_OK);
                     EXPECT_EQ(s->SetDefaultReportFolder(dir.get()), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IReportCfg>(u);
                     ULONG n = 0;
                     ReportDescr* r = nullptr;
                     ASSERT_EQ(s->GetReports(&n, &r), S_OK);
                     ASSERT_EQ(n, 2u);
                     // The reports must come back in the order they were added, because the check
                     // addresses them by index.
                     EXPECT_EQ(r[0].id, kAvReport);
                     EXPECT_EQ(r[1].id, kAsReport);
                     EXPECT_EQ(std::u16string(r[1].Name), u"Отчет о проверке на спам");
                     EXPECT_EQ(r[1].Type, 2u);
                     FILETIME run = TimeOfDay(12, 15);
                     // FILETIME has no comparison operator, so the halves are compared one by one.
                     // Both matter: at 12:15 the high part is 102, not zero.
                     EXPECT_EQ(r[1].runTime.dwLowDateTime, run.dwLowDateTime);
                     EXPECT_EQ(r[1].runTime.dwHighDateTime, run.dwHighDateTime);
                     EXPECT_EQ(r[0].RecentCount, 30u);
                     EXPECT_EQ(r[0].SpecifiedDayMask, 32u);
                     EXPECT_EQ(r[0].ReportFreq, 3u);
                     EXPECT_EQ(std::u16string(r[0].PublishDir), u"C:\\TVG\\reports");
                     FreeReportDescrs(r, n);
                     // The default folder is a setting of its own beside each task's PublishDir,
                     // although both hold the same path here. It is read after the report array
                     // has been released.
                     EXPECT_EQ(S([&](BSTR* v) { return s->GetDefaultReportFolder(v); }),
                               u"C:\\TVG\\reports");
                 }});
    c.push_back({IID_IReportBuilderCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IReportBuilderCfg>(u);
                     EXPECT_EQ(s->setMaxLinesEnabled(1), S_OK);
                     // A negative count checks that the sign survives the file. Stored as unsigned
                     // it would become 4294967289.
                     EXPECT_EQ(s->setMaxLines(-7), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IReportBuilderCfg>(u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getMaxLinesEnabled(v); }), 1u);
                     // Called directly because this getter fills a LONG, while D passes a DWORD
                     // pointer.
                     LONG lines = 0;
                     EXPECT_EQ(s->getMaxLines(&lines), S_OK);
                     EXPECT_EQ(lines, -7);
                 }});
    c.push_back({IID_IScanMgrCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IScanMgrCfg>(u);
                     EXPECT_EQ(s->setScanDepthEnable(1), S_OK);
                     EXPECT_EQ(s->setScanDepth(32), S_OK);
                     EXPECT_EQ(s->setTaskQueue(5), S_OK);
                     EXPECT_EQ(s->setNotScanArchives(0), S_OK);
                     EXPECT_EQ(s->setNotScanNonInfectableFiles(1), S_OK);
                     EXPECT_EQ(s->setNoScanMaskListEnabled(0), S_OK);
                     EXPECT_EQ(s->setNoScanMaskList(Bstr(u"*.tmp;*.log").get()), S_OK);
                     EXPECT_EQ(s->setAuxMaskList(Bstr(u"").get()), S_OK);
                     Bstr is(u"ExchangeInformationStore"), smtp(u"ExchangeSmtpEvents"),
                         avDll(u"C:\\TVG\\ZimssAdapter.dll"),
                         asDll(u"C:\\TVG\\SpamEngineBridge.dll"), bases(u"C:\\TVG\\bases"),
                         tmp(u"C:\\TVG\\tmp"), backup(u"C:\\TVG\\backup"), date(u"30042004 1512");
                     // Both engines carry the same client id and differ by name, so the list must
                     // not merge entries with equal ids. The check finds the 4 of the first as
                     // OutProcCount and the 1 of the second as InProcCount. The folder strings are
                     // shared by both records and owned by the Bstr objects declared before them.
                     ClientEngineT e[2] = {
                         {kIsClient, is.get(), GUID_NULL, 0, 4, 14091264, avDll.get(), bases.get(),
                          tmp.get(), backup.get(), date.get()},
                         {kIsClient, smtp.get(), GUID_NULL, 1, 0, 0, asDll.get(), bases.get(),
                          tmp.get(), backup.get(), date.get()}};
                     EXPECT_EQ(s->setClientEngines(2, e), S_OK);
                     // The protection level is set through a second interface queried from the
                     // same object, so one commit has to store what was set through either of
                     // them.
                     ComPtr<IScanMgrCfg2> s2;
                     ASSERT_EQ(s.As(&s2), S_OK);
                     EXPECT_EQ(s2->setAvProtectionLevel(1), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     // Everything is read through IScanMgrCfg2, which offers the getters of the
                     // first interface as well.
                     auto s = As<IScanMgrCfg2>(u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getTaskQueue(v); }), 5u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getScanDepthEnable(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getScanDepth(v); }), 32u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getNotScanArchives(v); }), 0u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getNotScanNonInfectableFiles(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getNoScanMaskListEnabled(v); }), 0u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getAvProtectionLevel(v); }), 1u);
                     EXPECT_EQ(S([&](BSTR* v) { return s->getNoScanMaskList(v); }), u"*.tmp;*.log");
                     DWORD n = 0;
                     ClientEngineT* e = nullptr;
                     ASSERT_EQ(s->getClientEngines(&n, &e), S_OK);
                     ASSERT_EQ(n, 2u);
                     EXPECT_EQ(std::u16string(e[0].Name), u"ExchangeInformationStore");
                     EXPECT_EQ(e[0].OutProcCount, 4u);
                     EXPECT_EQ(e[0].Options, 14091264u);
                     EXPECT_EQ(std::u16string(e[1].Name), u"ExchangeSmtpEvents");
                     EXPECT_EQ(e[1].InProcCount, 1u);
                     EXPECT_EQ(std::u16string(e[1].EngineDll), u"C:\\TVG\\SpamEngineBridge.dll");
                     EXPECT_EQ(std::u16string(e[1].TempFolder), u"C:\\TVG\\tmp");
                     EXPECT_EQ(std::u16string(e[1].ReserveFolder), u"C:\\TVG\\backup");
                     EXPECT_EQ(std::u16string(e[1].BaseDate), u"30042004 1512");
                     EXPECT_EQ(e[1].guid, kIsClient);
                     // The records own their strings, so this must follow the last comparison that
                     // reads through e.
                     FreeClientEngines(e, n);
                 }});
    c.push_back(
        {IID_IStatMgrCfg,
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IStatMgrCfg>(u);
             EXPECT_EQ(s->setStorageRestrictionsEnabled(1), S_OK);
             EXPECT_EQ(s->setStoragePeriod(2), S_OK);
             EXPECT_EQ(s->setStoragePeriodCount(3), S_OK);
             EXPECT_EQ(s->setPath2Db(Bstr(u"C:\\TVG\\ztrstat.dat").get()), S_OK);
         },
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IStatMgrCfg>(u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getStorageRestrictionsEnabled(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getStoragePeriod(v); }), 2u);
             // Another LONG getter that does not fit D.
             LONG count = 0;
             EXPECT_EQ(s->getStoragePeriodCount(&count), S_OK);
             EXPECT_EQ(count, 3);
             EXPECT_EQ(S([&](BSTR* v) { return s->getPath2Db(v); }), u"C:\\TVG\\ztrstat.dat");
         }});
    c.push_back(
        {IID_IUpdaterCfg,
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IUpdaterCfg>(u);
             Bstr empty(u""), host(u"localhost");
             EXPECT_EQ(s->setUpdateSource(0), S_OK);
             EXPECT_EQ(s->setUpdatesDisplayPeriod(1), S_OK);
             EXPECT_EQ(s->setLANPath(empty.get()), S_OK);
             EXPECT_EQ(s->setAutomaticUpdates(1), S_OK);
             EXPECT_EQ(s->setAutoUpdatesFreq(60), S_OK);
             EXPECT_EQ(s->setUseProxy(0), S_OK);
             EXPECT_EQ(s->setUseIESettings(1), S_OK);
             EXPECT_EQ(s->setProxyAddress(host.get()), S_OK);
             EXPECT_EQ(s->setProxyPort(8080), S_OK);
             EXPECT_EQ(s->setProxyNeedAuth(0), S_OK);
             // Empty login and password: SealText gives empty text for an empty secret, as
             // sealing_test.cc checks, and the getter must then return an empty string with S_OK
             // rather than an unsealing error.
             EXPECT_EQ(s->setProxyLogin(empty.get()), S_OK);
             EXPECT_EQ(s->setProxyPwd(empty.get()), S_OK);
             EXPECT_EQ(s->setTimeout(20), S_OK);
             EXPECT_EQ(s->setUsePassiveFTP(1), S_OK);
             // Also positional: 2, 3, 1 and 24 are read back as Type, Freq, MonthlyDay and
             // StopAfterHours.
             EXPECT_EQ(s->setBgScanInfo(BgScanInfo{0, 2, 3, 0, 1, TimeOfDay(0, 0), 0, 24}), S_OK);
             EXPECT_EQ(s->setSourceMultipleMode(0), S_OK);
             EXPECT_EQ(s->setASUpdateSource(0), S_OK);
             EXPECT_EQ(s->setASLANPath(Bstr(u"\\\\srv\\asbases").get()), S_OK);
             EXPECT_EQ(s->setScheduleMultipleMode(1), S_OK);
             EXPECT_EQ(s->setASAutomaticUpdates(1), S_OK);
             EXPECT_EQ(s->setASAutoUpdatesFreq(20), S_OK);
             EXPECT_EQ(s->setASUpdatesDisplayPeriod(0), S_OK);
         },
         [](const ComPtr<IUnknown>& u) {
             auto s = As<IUpdaterCfg>(u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getUpdateSource(v); }), 0u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getUpdatesDisplayPeriod(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getAutoUpdatesFreq(v); }), 60u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getUseProxy(v); }), 0u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getProxyPort(v); }), 8080u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getTimeout(v); }), 20u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getUsePassiveFTP(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getScheduleMultipleMode(v); }), 1u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getASAutoUpdatesFreq(v); }), 20u);
             EXPECT_EQ(D([&](DWORD* v) { return s->getASUpdatesDisplayPeriod(v); }), 0u);
             EXPECT_EQ(S([&](BSTR* v) { return s->getProxyAddress(v); }), u"localhost");
             EXPECT_EQ(S([&](BSTR* v) { return s->getProxyPwd(v); }), u"");
             EXPECT_EQ(S([&](BSTR* v) { return s->getASLANPath(v); }), u"\\\\srv\\asbases");
             BgScanInfo bg{};
             ASSERT_EQ(s->getBgScanInfo(&bg), S_OK);
             EXPECT_EQ(bg.Type, 2u);
             EXPECT_EQ(bg.Freq, 3u);
             EXPECT_EQ(bg.MonthlyDay, 1u);
             EXPECT_EQ(bg.StopAfterHours, 24u);
         }});
    c.push_back({IID_IUpdaterStatusCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IUpdaterStatusCfg>(u);
                     // Different numbers for the two statuses, so that one stored in place of the
                     // other is noticed.
                     EXPECT_EQ(s->setUpdaterStatus(1), S_OK);
                     EXPECT_EQ(s->setASUpdaterStatus(3), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IUpdaterStatusCfg>(u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getUpdaterStatus(v); }), 1u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getASUpdaterStatus(v); }), 3u);
                 }});
    c.push_back({IID_IVersionInfoCfg,
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IVersionInfoCfg>(u);
                     EXPECT_EQ(s->setInstallTime(1700000000), S_OK);
                     EXPECT_EQ(s->setInterceptorVersion(2), S_OK);
                 },
                 [](const ComPtr<IUnknown>& u) {
                     auto s = As<IVersionInfoCfg>(u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getInstallTime(v); }), 1700000000u);
                     EXPECT_EQ(D([&](DWORD* v) { return s->getInterceptorVersion(v); }), 2u);
                 }});
    return c;
}

class OutsideSectionDefaults : public Libraries {};

// Works in three steps: one manager writes and commits the sections, the raw file is searched for
// expected elements, and a second manager reads the file back. Only the file links the two
// managers, so a value kept merely in memory does not pass.
TEST_F(OutsideSectionDefaults, EverySectionCommitsAndReadsBackAfterTheManagerRestarts) {
    const auto cases = Cases();
    // Fails when a section is added without a case, and keeps the later indexing by position
    // within both lists.
    ASSERT_EQ(cases.size(), Sections().size());
    {
        // The inner scope ends the first manager before the file is read and opened again.
        Manager m(TestConfPath());
        m.DefineSections();
        for (const auto& c : cases) {
            SCOPED_TRACE(platform::ToUtf8(platform::GuidToBracedUpper(c.id)));
            // This ASSERT is in the test body, so a missing section ends the whole test instead of
            // passing a null pointer to write.
            auto section = m.Request<IUnknown>(c.id, TRUE);
            ASSERT_TRUE(section);
            c.write(section);
            EXPECT_EQ(m.Commit(section.get()), S_OK);
        }
        m.Shutdown();
    }
    // One child element per field, under the names the product's documents use.
    std::string file = platform::testing::ReadFile(
        platform::testing::TestRoot() + "/c/conf/" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf");
    // The spellings Suspicios, Treshold and Occurences are part of the file format. Correcting one
    // in the code would leave the values in existing files under a name that is no longer read.
    // The nested strings also require that a parent and its first child are written without white
    // space between them.
    for (const char* element : {"<ActionOnSuspiciosText>", "<MemoryTresholdEnabled>1<",
                                "<Occurences>5<", "<ClientEngines><ClientEngine>",
                                "<ReportTasks><ReportTask>", "<StorageRestrictionsEnabled>1<",
                                "<ActionMatrix><Action><ObjType>0</ObjType>", "<NoScanType>1<"})
        EXPECT_NE(file.find(element), std::string::npos) << element;
    // DefineSections is not called this time: the second manager has to know the sections from the
    // file the first one wrote.
    Manager again(TestConfPath());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(platform::ToUtf8(Sections()[i].name));
        // The manager holds stored data for the section (not just a default object)...
        platform::ComPtr<IUnknown> own;
        // Created by class id, outside the manager, so the object starts with its defaults and the
        // values check looks for have to come from FillObject.
        ASSERT_EQ(CoCreateInstance(Sections()[i].clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   own.put_void()),
                  S_OK);
        EXPECT_EQ(again.mgr->FillObject(Bstr(u"local").get(), c.id, FALSE, own.get()), S_OK);
        c.check(own);
        // ...and hands out the same values through the section the components request.
        auto section = again.Request<IUnknown>(c.id, FALSE);
        ASSERT_TRUE(section);
        c.check(section);
    }
}

// A section whose file holds no replacement text gives the text the installation
// writes: the build makes the section's defaults from the install document, so the
// store plug-in, which has none of its own, replaces with the installed one.
TEST_F(OutsideSectionDefaults, TheReplacementTextsDefaultToTheInstalledOnes) {
    const std::string bytes = platform::testing::ReadFile(TVG_INSTALL_DOCUMENT);
    // Guarantees room for the two-byte mark; with fewer bytes the unsigned subtraction below would
    // wrap to a huge length.
    ASSERT_GE(bytes.size(), 2u);
    ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");  // UTF-16LE, as the installer embeds it
    // Two bytes make one code unit, the mark not counted: a 10-byte file gives 4 units.
    std::u16string document((bytes.size() - 2) / 2, u'\0');
    // Puts each unit together from its low and high byte, so the result does not depend on the
    // host's byte order: bytes 1E 04 become 0x041E. The casts to unsigned char matter where char
    // is signed, since a byte such as 0xB0 would otherwise extend to 0xFFB0 and spoil the upper
    // half.
    for (std::size_t i = 0; i < document.size(); ++i)
        document[i] = char16_t(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                               (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    // A fresh object with nothing set or loaded, so its getters can return only defaults.
    auto s = Make<IBr4vsapiCfg>(CLSID_Br4vsapiCfg);
    ASSERT_TRUE(s);
    // Ties an element name to the getter that should return its text. The getters capture s by
    // reference and are used only while it is alive.
    struct Text {
        const char16_t* element;
        std::function<HRESULT(BSTR*)> get;
    };
    for (const Text& t :
         {Text{u"ActionOnInfectedText", [&](BSTR* v) { return s->getActionOnInfectedText(v); }},
          Text{u"ActionOnSuspiciosText", [&](BSTR* v) { return s->getActionOnSuspiciosText(v); }},
          Text{u"ActionOnDamagedText", [&](BSTR* v) { return s->getActionOnDamagedText(v); }}}) {
        const std::u16string installed = ElementText(document, t.element);
        // Without this, an empty text in the document and an empty default would compare equal and
        // prove nothing.
        ASSERT_FALSE(installed.empty()) << platform::ToUtf8(t.element);
        EXPECT_EQ(S(t.get), installed) << platform::ToUtf8(t.element);
    }
}

}  // namespace
}  // namespace ostest
