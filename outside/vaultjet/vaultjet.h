// VaultJet: the outside backup storage that the backup front end binds by ProgID.
// Records live in one SQLite database (WAL) at the configured path; each object's
// content lives in its own file in the configured folder, named by the record's GUID
// (folder 0700, file 0600), written under a temporary name, flushed and renamed
// before its record is inserted, so a record never points at a half-written file.
// A record is deleted before its file, so a crash can only leave a file without a
// record; Init sweeps such orphans once they are older than a minute.
//
// The record set is a live view: its indexes run over the records that match the
// query at the moment of each call, in the query's order (then by insertion).
// Query conditions become bound parameters and column names come from a fixed list.
//
// Thread-safety: free-threaded; one database connection per storage behind a mutex.
// A record set has one current position; CancelBlockDelete may come from another
// thread while DeleteBlocks runs.
#pragma once

#include "platform/guid.h"

inline constexpr CLSID CLSID_VaultJet = platform::MakeGuid("4b14f3f4-b1c1-4b64-ae12-c063c12e6a39");
// The content stream handed out by GetObjectStream; it crosses processes by value.
inline constexpr CLSID CLSID_VaultJetContent =
    platform::MakeGuid("d17509a0-6c9f-48f0-aa9f-02fc4564c8c5");
inline constexpr const char16_t* kVaultJetProgId = u"TVG4Exchange.VAULT.JET";

// A content up to this size crosses processes by value, in the one reply that hands
// the stream out; a larger one crosses by reference and is read call by call (at
// most platform::rpc::kMaxBytesPerCall a call), so an object of any size the storage
// took can be read back from another process in bounded memory.
inline constexpr unsigned long long kVaultJetByValueBytes = 4ull << 20;
