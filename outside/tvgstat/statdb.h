// The statistics tables: one row per object scanned in the store (`scanstat`) and
// per message classified by the SMTP filter (`asscanstat`). `timestamper` is the
// record's local time as an OLE DATE number, whole seconds; the reports compare it
// with their period and group records of one second. Texts compare without regard
// to (ASCII) case, as the reports' Jet SQL compares them: "Bob@x" and "bob@x" are
// one sender, in one group and one place in the order.
#pragma once

namespace tvgstat {

inline constexpr const char kStatSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS scanstat(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamper DATETIME NOT NULL, recipients TEXT COLLATE NOCASE,"
    " senderaddr TEXT COLLATE NOCASE, virusname TEXT COLLATE NOCASE,"
    " verdict INTEGER, issaved INTEGER, objsize INTEGER);"
    "CREATE TABLE IF NOT EXISTS asscanstat(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamper DATETIME NOT NULL, recipients TEXT COLLATE NOCASE,"
    " senderaddr TEXT COLLATE NOCASE, sclrate INTEGER,"
    " msgsize INTEGER, appliedaction INTEGER, issaved INTEGER);"
    "CREATE INDEX IF NOT EXISTS scanstat_time ON scanstat(timestamper);"
    "CREATE INDEX IF NOT EXISTS asscanstat_time ON asscanstat(timestamper);";

}  // namespace tvgstat
