// What the road tests check through the installed service: the administrator's
// virus-found notice pointed at a capture server, and the backup storage's records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backup/backupvault.h"
#include "installed_root.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "sections/noticecfg.h"

namespace e2e {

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

// The backup storage's record set once it holds `count` records; empty when it does
// not within two minutes (the roads back up asynchronously of the test's client).
inline ComPtr<IVaultRecordset> BackupRecords(IWatchdog* watchdog, LONG count) {
    ComPtr<IUnknown> unk;
    ComPtr<IVaultGetter> getter;
    if (!watchdog || watchdog->GetBackup(unk.put()) != S_OK || unk.As(&getter) != S_OK) return {};
    for (int i = 0; i < 1200; ++i) {
        ComPtr<IVaultRecordset> set;
        LONG n = 0;
        if (getter->GetRecordset(nullptr, 0, nullptr, set.put()) != S_OK ||
            set->GetRecordCount(&n) != S_OK)
            return {};
        if (n >= count) return set;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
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

}  // namespace e2e
