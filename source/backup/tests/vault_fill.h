// 100,000 backup records written straight into a VaultJet database, for the tests and
// the benchmark of the console's screens (their content files do not matter to a
// fetch, and 100,000 puts would take minutes). Record i (id i + 1): status
// 1 << (i % 9), item type i % 3, name "file<i>.bin", sender "sender<i % 100>@example.org"
// except one in a hundred (i % 100 == 7) from "x-ray@example.org", put and sending
// time t0 - ((i * 7919) % 100000) seconds, out of insertion order.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace backuptest {

inline constexpr int kFillCount = 100000;

inline std::int64_t FillTime(std::int64_t t0, int i) {
    return t0 - std::int64_t((std::int64_t(i) * 7919) % 100000) * 10000000;
}
inline std::string FillSender(int i) {
    return i % 100 == 7 ? "x-ray@example.org" : "sender" + std::to_string(i % 100) + "@example.org";
}

// t0: FILETIME ticks. False when the database could not be written.
inline bool FillRecords(const std::string& dbPath, std::int64_t t0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(
                   db,
                   "INSERT INTO records(file_guid, source_file_name, status, put_ts, reason,"
                   " item_type, msg_from, msg_to, msg_subject, msg_ts, physical_folder, size)"
                   " VALUES(printf('%08x-0000-4000-8000-000000000000', ?1),"
                   " printf('file%d.bin', ?1), ?2, ?3, 0, ?1 % 3, ?4, 'rcpt@example.org',"
                   " 'subject', ?3, 'C:\\fill', 10240)",
                   -1, &st, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kFillCount; ++i) {
        const std::string from = FillSender(i);
        sqlite3_bind_int(st, 1, i);
        sqlite3_bind_int(st, 2, 1 << (i % 9));
        sqlite3_bind_int64(st, 3, FillTime(t0, i));
        sqlite3_bind_text(st, 4, from.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

}  // namespace backuptest
