// Resource identifiers of the backup storage view: strings, dialogs and animations of
// TVGAdmin.res.
#pragma once

#include "platform/types.h"

namespace console::backup {

// Strings.
inline constexpr UINT IDS_BACKUP_ROOT = 40056;
// String ids are resource numbers with gaps and jumps between them, so a text is chosen by its own
// constant and not by adding an index to the first one of a group.
inline constexpr UINT IDS_SHOW_BACKUP_FAILED = 40059;
inline constexpr UINT IDS_COL_STATUS = 40060;
inline constexpr UINT IDS_COL_PUT_TIME = 40061;
inline constexpr UINT IDS_COL_REASON = 40062;
inline constexpr UINT IDS_COL_TYPE = 40063;
inline constexpr UINT IDS_COL_FROM = 40064;
inline constexpr UINT IDS_COL_TO = 40065;
inline constexpr UINT IDS_COL_CC = 40066;
inline constexpr UINT IDS_COL_SUBJECT = 40068;
inline constexpr UINT IDS_COL_MESSAGE_TIME = 40069;
inline constexpr UINT IDS_COL_NAME = 40070;
inline constexpr UINT IDS_COL_FOLDER = 40280;
// Shown at the folder edit when Apply finds it empty or holding a character such as * or ?, before
// anything is written.
inline constexpr UINT IDS_BAD_FIELD = 40072;
// Lead of the error box when Apply throws; loading the settings page and browsing for a folder use
// IDS_OPERATION_LEAD instead.
inline constexpr UINT IDS_VAULT_SETTINGS_FAILED = 40074;
inline constexpr UINT IDS_OPERATION_LEAD = 40085;

inline constexpr UINT IDS_STATUS_INFECTED = 40262;
inline constexpr UINT IDS_STATUS_DAMAGED = 40263;
inline constexpr UINT IDS_STATUS_SUSPICIOUS = 40264;
inline constexpr UINT IDS_STATUS_CURED = 40265;
// The status texts do not form one range: four lie at 40262 to 40265 and the rest at 152 to 156.
inline constexpr UINT IDS_STATUS_SPAM = 152;
inline constexpr UINT IDS_STATUS_PROBABLE_SPAM = 153;
inline constexpr UINT IDS_STATUS_FORMAL = 154;
inline constexpr UINT IDS_STATUS_OBSCENE = 155;
inline constexpr UINT IDS_STATUS_UNKNOWN = 156;
inline constexpr UINT IDS_REASON_VIRUS = 149;
inline constexpr UINT IDS_REASON_SPAM = 150;
inline constexpr UINT IDS_TYPE_MESSAGE = 40140;
inline constexpr UINT IDS_TYPE_ATTACHMENT = 40141;
inline constexpr UINT IDS_TYPE_BODY = 40142;
inline constexpr UINT IDS_NAME_BODY = 40266;
inline constexpr UINT IDS_NAME_MESSAGE = 151;

inline constexpr UINT IDS_GET_FILE = 40171;
inline constexpr UINT IDS_GET_FILE_STATUS = 40172;
inline constexpr UINT IDS_SAVED_TO_FILE = 40173;
inline constexpr UINT IDS_SEND_ANALYSIS = 40174;
inline constexpr UINT IDS_SEND_ANALYSIS_STATUS = 40175;
inline constexpr UINT IDS_SENT_FOR_ANALYSIS = 40176;
inline constexpr UINT IDS_SEND_RECIPIENTS = 40302;
inline constexpr UINT IDS_SEND_RECIPIENTS_STATUS = 40303;
inline constexpr UINT IDS_SENT_TO_RECIPIENTS = 40304;
inline constexpr UINT IDS_GET_FILE_WARNING = 40207;
inline constexpr UINT IDS_FILTER_ALL_FILES = 162;
inline constexpr UINT IDS_FILTER_MAIL = 160;

inline constexpr UINT IDS_DELETE_PREPARING = 40209;
inline constexpr UINT IDS_RESTORE_TO = 40210;
inline constexpr UINT IDS_RESTORE_TITLE = 40211;
inline constexpr UINT IDS_DELETE_TITLE = 40212;
inline constexpr UINT IDS_DELETE_FROM_VAULT = 40214;

// Shown after Apply when the session reports changes. IDS_VAULT_FOLDER_NOTICE follows it after an
// empty line if the folder edit was changed too.
inline constexpr UINT IDS_VAULT_NOTICE = 40278;
inline constexpr UINT IDS_VAULT_FOLDER_NOTICE = 40279;
// Apply adds a space and the system's error text after this string, so it has to read as the start
// of a sentence.
inline constexpr UINT IDS_VAULT_FOLDER_FAILED = 40301;

// Dialogs.
inline constexpr UINT IDD_PROGRESS = 244;

// Animations (AVI).
inline constexpr UINT IDR_RESTORE_ANIMATION = 242;
// Resource ids are separate for each resource type, so this number may also be used by a dialog or
// a string.
inline constexpr UINT IDR_DELETE_ANIMATION = 245;

// Controls of the progress dialog.
inline constexpr int IDC_PROGRESS_ANIMATION = 456;
inline constexpr int IDC_PROGRESS_LINE1 = 439;
inline constexpr int IDC_PROGRESS_LINE2 = 457;
inline constexpr int IDC_PROGRESS_BAR = 440;

// Controls of the storage settings page.
inline constexpr int IDC_VAULT_FOLDER = 303;
// The folder picker behind this button writes its result into IDC_VAULT_FOLDER, which then reports
// the change like typed text.
inline constexpr int IDC_VAULT_BROWSE = 434;
// Master switch of the limit controls: while it is clear, both radio buttons and both number
// groups are disabled and Apply stores limit type 0.
inline constexpr int IDC_VAULT_AUTODELETE = 530;
inline constexpr int IDC_VAULT_BY_SIZE = 306;
inline constexpr int IDC_VAULT_BY_AGE = 307;
// The edit, spin and unit label of a limit are enabled and disabled together, so a control added
// to the group also belongs in UpdateControls.
inline constexpr int IDC_VAULT_SIZE = 308;
inline constexpr int IDC_VAULT_SIZE_SPIN = 313;
inline constexpr int IDC_VAULT_SIZE_UNIT = 334;
inline constexpr int IDC_VAULT_AGE = 304;
inline constexpr int IDC_VAULT_AGE_SPIN = 314;
inline constexpr int IDC_VAULT_AGE_UNIT = 335;

}  // namespace console::backup
