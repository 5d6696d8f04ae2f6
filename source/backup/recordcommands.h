// The front end's record set: the storage's record set, handed to the console with two
// commands of the system's own. Every other call goes to the storage's record set as
// it is.
//
// - ResendToRecipients: a whole message that the anti-spam filter stopped (status 32,
//   64, 128 or 256, item type 0) goes, as it was stored, through the product's mail
//   transport (the relay of the MailRelay setting, common/notify/mailrelay.h) from its
//   sender to its envelope recipients (`msg_to`). Each attempt is logged:
//   kEvtMessageResent, or kEvtResendFailed with the HRESULT.
// - SendForAnalysis: the stored object goes as the attachment of a mail to the
//   address of the setting kAnalysisAddressValue (key kBackupSettingsKey), from
//   kAnalysisSenderValue (default "tvg4exchange@<this computer>"). While no address is
//   set it fails with kErrorNoAnalysisAddress and says so. Logged as
//   kEvtSentForAnalysis or kEvtAnalysisFailed.
//
// Failures carry an error description (IErrorInfo) for the console's message box.
//
// Thread-safety: as the storage's record set (one current position); the two commands
// read the current record, then work on their own copy of it.
#pragma once

#include "backup/backupvault.h"
#include "platform/com.h"
#include "platform/comobj.h"

namespace backup {

inline constexpr char16_t kBackupSettingsKey[] = u"Software\\QuorvantaLab\\TVG4Exchange\\Backup";
inline constexpr char16_t kAnalysisAddressValue[] = u"AnalysisAddress";
inline constexpr char16_t kAnalysisSenderValue[] = u"AnalysisSender";

// No address for analysis is set (ERROR_NOT_FOUND as an HRESULT).
inline constexpr HRESULT kErrorNoAnalysisAddress = HRESULT(0x80070490);
// The largest stored message ResendToRecipients hands to the relay: it is composed in
// memory (larger: ERROR_FILE_TOO_LARGE, said so).
inline constexpr unsigned long long kMaxResendBytes = 64ull << 20;

// Events (facility 0xCA1): object name, sender, recipients (and the HRESULT).
inline constexpr DWORD kEvtMessageResent = 0x4CA11013;
inline constexpr DWORD kEvtResendFailed = 0xCCA15014;
// Object name, analysis address (and the HRESULT).
inline constexpr DWORD kEvtSentForAnalysis = 0x4CA11015;
inline constexpr DWORD kEvtAnalysisFailed = 0xCCA15016;

// Wraps the storage's record set; E_POINTER for null arguments.
HRESULT WrapRecordset(IVaultRecordset* storage, IVaultRecordset** out);

}  // namespace backup
