// Update sets of the bases: what an update source offers and how a set reaches the
// bases folder.
//
// A set is a folder (on an HTTP or FTP server, or a local or network folder) holding
// "master.xml", signed as every bases information file is (tvgsign), which lists the
// set's files with their SHA-256 digests:
//   <UpdateFiles UpdateDate="ddMMyyyy HHmm">
//     <File Name="zimss.hdb" SHA256="<64 hex digits>"/> ...
//   </UpdateFiles>
// The anti-virus set also holds "zimset.xml", signed too, with the record count
// (UpdateSettings Name="Updater/av_records"). A source holds the anti-virus set in
// its folder "av/" and the content-filtering set in "as/".
//
// The download (fetch.h) writes what the source offers into a download folder, in
// the account updates run under; nothing of it is trusted. StageSet checks it: the
// signatures of the information files, every listed file against its digest, and
// copies exactly the checked bytes into a staging folder of the service's own beside
// the bases folder; PublishSet then swaps the staging folder and the bases folder in
// one step (the set in use is kept as "<bases>.previous"). A set that fails any check
// is refused whole and the bases folder stays as it was.
//
// Thread-safety: the functions keep no state; two updates of one bases folder must
// not run at once (the updater runs one per kind).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "setnames.h"

namespace updater {

struct ListedFile {
    std::string name;
    std::string sha256;  // lower-case hex
};

struct SetInfo {
    FILETIME date{};    // UpdateDate, as written (no time-zone conversion)
    DWORD records = 0;  // anti-virus sets only
    std::vector<ListedFile> files;
};

// Parses the payload of a master.xml (its signature already checked). False with a
// reason (for the updater's status) on anything outside the format above.
bool ParseMasterList(SetKind kind, std::string_view payload, SetInfo* info, std::string* why);
// The payload of a signed information file; false when the signature does not verify.
bool SignedPayload(std::string_view bytes, std::string_view* payload);
// The record count of a zimset.xml payload.
bool ParseRecordCount(std::string_view payload, DWORD* count);

// Checks the set in `download` and copies it into a new staging folder beside
// `basesFolder` (its path in *staging). False with a reason; nothing is left then.
bool StageSet(SetKind kind, const std::string& download, const std::string& basesFolder,
              std::string* staging, SetInfo* info, std::string* why);
// Puts the staged set in the place of the bases folder in one rename; the set it
// replaces becomes "<bases>.previous". False with a reason; the bases stay then.
bool PublishSet(const std::string& staging, const std::string& basesFolder, std::string* why);
// Removes a folder this module made (staging, download), with what it holds.
void RemoveTree(const std::string& folder);

}  // namespace updater
