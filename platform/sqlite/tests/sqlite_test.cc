// The SQLite layer: kept statements, checked steps and binds, transactions that roll
// back unless committed, connections that finalize what they kept.
#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Keep;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;

Connection Memory() {
    Connection c;
    EXPECT_EQ(c.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000), SQLITE_OK);
    EXPECT_EQ(platform::sqlite::Exec(c.get(), "CREATE TABLE t(x INTEGER UNIQUE NOT NULL);"),
              SQLITE_OK);
    return c;
}

long long Count(sqlite3* db) {
    Statement st(db, "SELECT COUNT(*) FROM t");
    return st.Step() == SQLITE_ROW ? st.Int(0) : -1;
}

// A statement's text used twice at once gets two statements; the connection keeps a
// bounded number of them whatever texts it is given.
TEST(Sqlite, KeptStatementsAreLentOnceAndBounded) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1),(2),(3);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    const char* sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
    {
        platform::sqlite::Statement outer(db, sql);
        outer.Bind(1, 1);
        ASSERT_EQ(outer.Step(), SQLITE_ROW);
        EXPECT_EQ(outer.Int(0), 1);
        platform::sqlite::Statement inner(db, sql);
        inner.Bind(1, 3);
        ASSERT_EQ(inner.Step(), SQLITE_ROW);
        EXPECT_EQ(inner.Int(0), 3);
        ASSERT_EQ(outer.Step(), SQLITE_ROW);
        EXPECT_EQ(outer.Int(0), 2);
    }
    {
        // Returned reset and without bindings: the next borrower starts afresh.
        platform::sqlite::Statement again(db, sql);
        ASSERT_EQ(again.Step(), SQLITE_DONE);  // ?1 is NULL now
    }
    for (int i = 0; i < 1000; ++i) {
        std::string text = "SELECT " + std::to_string(i);
        platform::sqlite::Statement st(db, text.c_str());
        ASSERT_EQ(st.Step(), SQLITE_ROW);
        EXPECT_EQ(st.Int(0), i);
    }
    EXPECT_LE(platform::sqlite::KeptStatementCount(db), 128u);
    platform::sqlite::DropKeptStatements(db, true);
    EXPECT_EQ(platform::sqlite::KeptStatementCount(db), 0u);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing left open on it
}

// A step that fails is reported, not taken for the end of the statement, and a bind
// that fails makes the next step fail instead of running with a missing value.
TEST(Sqlite, FailedStepsAndBindsAreReported) {
    Connection c = Memory();
    Statement ins(c.get(), "INSERT INTO t VALUES(?1)");
    EXPECT_EQ(ins.Bind(1, 7).Run(), SQLITE_OK);
    ins.Reset();
    EXPECT_EQ(ins.Bind(1, 7).Run(), SQLITE_CONSTRAINT);
    ins.Reset();
    EXPECT_EQ(ins.Bind(2, 8).Step(), SQLITE_RANGE);
    ins.Reset();
    EXPECT_EQ(ins.BindNull(1).Run(), SQLITE_CONSTRAINT);
    EXPECT_EQ(Count(c.get()), 1);

    Statement bad(c.get(), "SELECT nothing FROM nowhere");
    EXPECT_NE(bad.Prepared(), SQLITE_OK);
    EXPECT_NE(bad.Step(), SQLITE_DONE);
    Statement empty(c.get(), "  -- a comment only\n");
    EXPECT_EQ(empty.Prepared(), SQLITE_MISUSE);
    EXPECT_EQ(empty.Run(), SQLITE_MISUSE);
}

TEST(Sqlite, SingleStatementAndReadOnlyAreTold) {
    Connection c = Memory();
    const struct {
        const char* sql;
        bool single, readOnly;
    } cases[] = {
        {"SELECT x FROM t", true, true},
        {"SELECT x FROM t;  \n", true, true},
        {"SELECT x FROM t; DELETE FROM t", false, true},
        {"DELETE FROM t", true, false},
    };
    for (const auto& k : cases) {
        for (Keep keep : {Keep::Yes, Keep::No}) {
            // Twice: the second borrows the kept statement and must tell the same.
            for (int round = 0; round < 2; ++round) {
                Statement st(c.get(), k.sql, keep);
                ASSERT_EQ(st.Prepared(), SQLITE_OK) << k.sql;
                EXPECT_EQ(st.Single(), k.single) << k.sql;
                EXPECT_EQ(st.ReadOnly(), k.readOnly) << k.sql;
            }
        }
    }
}

// A transaction left without Commit (an early return after a failed step) undoes its
// writes; a committed one keeps them.
TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    Connection c = Memory();
    for (bool commit : {false, true}) {
        Transaction tx(c.get(), true);
        ASSERT_EQ(tx.Begun(), SQLITE_OK);
        Statement ins(c.get(), "INSERT INTO t VALUES(?1)");
        ASSERT_EQ(ins.Bind(1, commit ? 2 : 1).Run(), SQLITE_OK);
        if (commit) {
            EXPECT_EQ(tx.Commit(), SQLITE_OK);
        }
    }
    Statement st(c.get(), "SELECT x FROM t");
    ASSERT_EQ(st.Step(), SQLITE_ROW);
    EXPECT_EQ(st.Int(0), 2);
    EXPECT_EQ(st.Step(), SQLITE_DONE);
}

TEST(Sqlite, ConnectionFinalizesWhatItKept) {
    Connection c = Memory();
    sqlite3* raw = c.get();
    for (int i = 0; i < 5; ++i) {
        Statement st(raw, "SELECT " + std::to_string(i));
        ASSERT_EQ(st.Step(), SQLITE_ROW);
    }
    EXPECT_GE(platform::sqlite::KeptStatementCount(raw), 5u);
    Connection moved = std::move(c);
    EXPECT_FALSE(c);
    moved.Close();
    EXPECT_EQ(platform::sqlite::KeptStatementCount(raw), 0u);
    EXPECT_NE(moved.Open("/nonexistent-folder/x.db", SQLITE_OPEN_READWRITE, 10), SQLITE_OK);
    EXPECT_FALSE(moved);
}

}  // namespace
