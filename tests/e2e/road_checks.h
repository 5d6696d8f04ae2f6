// What the road tests set and check through the installed service: sections of the
// configuration edited as a console edits them (a client's engine, the anti-spam
// rules, the administrator's notices), the backup storage's records, and the rows of
// the statistics database.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backup/backupvault.h"
// The tables of the interfaces these helpers ask the service's objects for: a process
// registers a table only by including its header (a library linked for it alone is
// dropped by the linker's --as-needed, which GCC passes only without the sanitizers).
#include "backup/backupvault_rpc.h"
#include "common/notify/mailrelay.h"
#include "installed_root.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sections/asrulescfg.h"
#include "sections/noticecfg.h"
#include "tvgstat/istatmgr.h"
#include "tvgstat/tvgstat_rpc.h"

namespace e2e {

// One section of the local configuration requested for writing, edited and committed;
// what the commit answered (a failure to reach the section fails the test).
template <class Section, class Edit>
HRESULT EditSection(ICfgMgr* cfg, REFIID iid, Edit edit) {
    platform::Bstr ns(u"local");
    ComPtr<IUnknown> obj;
    HRESULT hr = cfg->RequestObject(ns.get(), iid, TRUE, obj.put(), nullptr);
    EXPECT_EQ(hr, S_OK);
    if (hr != S_OK) return hr;
    ComPtr<Section> section;
    hr = obj.As(&section);
    EXPECT_EQ(hr, S_OK);
    if (hr != S_OK) return hr;
    edit(section.get());
    if (::testing::Test::HasFatalFailure()) return E_ABORT;
    return cfg->CommitObject(ns.get(), obj.get(), nullptr);
}

// The engine entry of one scanning client edited in place.
template <class Edit>
void EditClientEngine(IScanMgrCfg* section, const char16_t* client, Edit edit) {
    DWORD count = 0;
    ClientEngineT* engines = nullptr;
    ASSERT_EQ(section->getClientEngines(&count, &engines), S_OK);
    bool found = false;
    for (DWORD i = 0; i < count; ++i)
        if (engines[i].Name && std::u16string(engines[i].Name) == client) {
            edit(engines[i]);
            found = true;
        }
    EXPECT_TRUE(found) << platform::ToUtf8(client);
    EXPECT_EQ(section->setClientEngines(count, engines), S_OK);
    FreeClientEngines(engines, count);
}

// The four anti-spam rules as a console writes them, each keeping a copy of what it
// stops; formal mail passes with `formalMark` in front of its subject.
inline void SetSpamRules(IASRulesCfg* rules, ASActionTypeT spam, ASActionTypeT suspicious,
                         ASActionTypeT obscene, const char16_t* formalMark) {
    platform::Bstr none(u""), mark(formalMark);
    ASSERT_EQ(rules->setAction(asafSpam, {spam, 1, {0, none.get(), asmpAtTheBeginning, 0}}), S_OK);
    ASSERT_EQ(
        rules->setAction(asafSuspicious, {suspicious, 1, {0, none.get(), asmpAtTheBeginning, 0}}),
        S_OK);
    ASSERT_EQ(rules->setAction(asafFormal, {asatPass, 1, {1, mark.get(), asmpAtTheBeginning, 0}}),
              S_OK);
    ASSERT_EQ(rules->setAction(asafObscene, {obscene, 1, {0, none.get(), asmpAtTheBeginning, 0}}),
              S_OK);
}

// A notice of one type added, enabled, with its subject and body: mailed to `mailTo`
// when one is named, else written to the event log.
inline void AddNotice(INoticeCfg* notice, NotifyTypeT type, const char16_t* name,
                      const char16_t* subject, const char16_t* body, const char16_t* mailTo) {
    NotifyItemT item{};
    CoCreateGuid(&item.id);
    item.type = type;
    platform::Bstr n(name), subj(subject), text(body), to(mailTo ? mailTo : u""), empty(u"");
    item.bsName = n.get();
    item.bsDesc = empty.get();
    item.dwEnabled = 1;
    item.bsSubj = subj.get();
    item.bsBody = text.get();
    item.dwEmailNotifyEnabled = mailTo ? 1 : 0;
    item.bsEmailNotifyTo = to.get();
    item.bsEmailNotifyCc = empty.get();
    item.bsNetsendNotifyTo = empty.get();
    item.dwEvtlogNotifyEnabled = mailTo ? 0 : 1;
    ASSERT_EQ(notice->addNotification(item), S_OK);
}

// The notifier's mail sent through a relay on a loopback port (a capture server's).
inline void RelayNoticesTo(int port) {
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        0);
    ASSERT_EQ(
        platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port", DWORD(port)),
        0);
}

// The administrator's virus-found notice as a console sets it: enabled, mailed to one
// address, with a subject made of macros; the body stays the installed one.
inline void MailVirusFoundNoticeTo(ICfgMgr* cfg, const char16_t* address, const char16_t* subject) {
    platform::Bstr ns(u"local");
    ComPtr<IUnknown> obj;
    ASSERT_EQ(cfg->RequestObject(ns.get(), IID_INoticeCfg, TRUE, obj.put(), nullptr), S_OK);
    ComPtr<INoticeCfg> notice;
    ASSERT_EQ(obj.As(&notice), S_OK);
    UINT count = 0;
    NotifyItemT* items = nullptr;
    ASSERT_EQ(notice->getNotificationsByType(nttVirusFound, &count, &items), S_OK);
    ASSERT_GE(count, 1u);
    NotifyItemT& item = items[0];
    item.dwEnabled = 1;
    item.dwEmailNotifyEnabled = 1;
    SysFreeString(item.bsEmailNotifyTo);
    item.bsEmailNotifyTo = SysAllocString(address);
    SysFreeString(item.bsSubj);
    item.bsSubj = SysAllocString(subject);
    EXPECT_EQ(notice->setNotification(item.id, item), S_OK);
    for (UINT i = 0; i < count; ++i) NotifyItemClear(items[i]);
    CoTaskMemFree(items);
    EXPECT_EQ(cfg->CommitObject(ns.get(), obj.get(), nullptr), S_OK);
}

// The backup storage's record set once `ready` holds for it and its record count;
// empty when it does not within two minutes (the roads back up asynchronously of the
// test's client).
template <class Ready>
ComPtr<IVaultRecordset> BackupWhen(IWatchdog* watchdog, Ready ready) {
    ComPtr<IUnknown> unk;
    ComPtr<IVaultGetter> getter;
    if (!watchdog || watchdog->GetBackup(unk.put()) != S_OK || unk.As(&getter) != S_OK) return {};
    for (int i = 0; i < 1200; ++i) {
        ComPtr<IVaultRecordset> set;
        LONG n = 0;
        if (getter->GetRecordset(nullptr, 0, nullptr, set.put()) != S_OK ||
            set->GetRecordCount(&n) != S_OK)
            return {};
        if (ready(set.get(), n)) return set;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// The backup storage's record set once it holds `count` records.
inline ComPtr<IVaultRecordset> BackupRecords(IWatchdog* watchdog, LONG count) {
    return BackupWhen(watchdog, [count](IVaultRecordset*, LONG n) { return n >= count; });
}

// One field of the current record as text ("" when it has none).
inline std::string BackupField(IVaultRecordset* set, const char16_t* name) {
    VARIANT v, text;
    VariantInit(&v);
    VariantInit(&text);
    platform::Bstr n(name);
    std::string out;
    if (set->GetFieldValue(n.get(), &v) == S_OK && VariantChangeType(&text, &v, 0, VT_BSTR) == S_OK)
        out = platform::ToUtf8(std::u16string(text.bstrVal, SysStringLen(text.bstrVal)));
    VariantClear(&v);
    VariantClear(&text);
    return out;
}

// The current record's backed-up bytes.
inline std::string BackupContent(IVaultRecordset* set) {
    ComPtr<IStream> stream;
    std::string bytes;
    if (set->GetObjectStream(stream.put()) != S_OK) return bytes;
    char buf[4096];
    ULONG n = 0;
    while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n) bytes.append(buf, n);
    return bytes;
}

// The backup storage's record set at the first record whose field reads `value`.
inline ComPtr<IVaultRecordset> BackupRecordWith(IWatchdog* watchdog, const char16_t* field,
                                                const std::string& value) {
    return BackupWhen(watchdog, [&](IVaultRecordset* set, LONG n) {
        for (LONG r = 0; r < n; ++r)
            if (set->MoveTo(r) == S_OK && BackupField(set, field) == value) return true;
        return false;
    });
}

// The statistics database the service's statistics component keeps.
inline std::string StatDatabase(IWatchdog* watchdog) {
    ComPtr<IUnknown> unk;
    ComPtr<IStatMgr> stat;
    BSTR path = nullptr;
    EXPECT_TRUE(watchdog && watchdog->GetStatMgr(unk.put()) == S_OK && unk.As(&stat) == S_OK &&
                stat->GetDatabasePath(&path) == S_OK);
    if (!path) return {};
    std::string file = platform::ToHostPath(std::u16string_view(path, SysStringLen(path)));
    SysFreeString(path);
    return file;
}

using StatRow = std::vector<std::string>;

// The rows a query of the statistics database gives now, each column as text ("" for
// none), as the reports read them.
inline std::vector<StatRow> StatRows(const std::string& database, const char* query, int columns) {
    std::vector<StatRow> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                StatRow row;
                for (int i = 0; i < columns; ++i) {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
                }
                rows.push_back(std::move(row));
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

// The rows of the query once `ready` holds for them; the last rows read when it does
// not within two minutes (the services count asynchronously of the test's client).
template <class Ready>
std::vector<StatRow> StatRowsWhen(const std::string& database, const char* query, int columns,
                                  Ready ready) {
    std::vector<StatRow> rows;
    for (int i = 0; i < 1200; ++i) {
        rows = StatRows(database, query, columns);
        if (ready(rows)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return rows;
}

}  // namespace e2e
