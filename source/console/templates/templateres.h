// Resource identifiers of the notification and report template views: strings,
// dialogs, toolbars and images of TVGAdmin.res.
#pragma once

#include "platform/types.h"

namespace console::templates {

// Strings.
inline constexpr UINT IDS_ENABLED = 111;
inline constexpr UINT IDS_DISABLED = 112;
inline constexpr UINT IDS_STATUS = 114;
inline constexpr UINT IDS_REPORT_OFF = 143;
inline constexpr UINT IDS_UNKNOWN_MACROS = 157;
// Refusal of a blank report template name, such as a single space; a name already taken is refused
// with IDS_REPORT_NAME_EXISTS instead.
inline constexpr UINT IDS_BAD_REPORT_NAME = 159;
inline constexpr UINT IDS_DELETE_STATISTICS = 167;
inline constexpr UINT IDS_DELETE_STATISTICS_STATUS = 168;
inline constexpr UINT IDS_DELETE_STATISTICS_QUESTION = 169;
inline constexpr UINT IDS_NOTIFY_TEMPLATES = 40033;
inline constexpr UINT IDS_SHOW_NOTIFY_LIST_FAILED = 40075;
// NotifyTypeText gives this for type 0 and for a type that its second argument rules out: type 5
// has a text of its own with 2 but gets this one with 1.
inline constexpr UINT IDS_UNKNOWN_TYPE = 40077;
inline constexpr UINT IDS_TYPE_VIRUS_FOUND = 40078;
inline constexpr UINT IDS_TYPE_VIRUS_SUSPECTED = 40079;
inline constexpr UINT IDS_COLUMN_NAME = 40080;
inline constexpr UINT IDS_COLUMN_TYPE = 40081;
inline constexpr UINT IDS_NEW_NOTIFY_MENU = 40082;
inline constexpr UINT IDS_NEW_NOTIFY_MENU_STATUS = 40083;
inline constexpr UINT IDS_EMPTY_LEAD = 40084;
inline constexpr UINT IDS_NEW_NOTIFY_TITLE = 40087;
inline constexpr UINT IDS_NEW_NOTIFY_NAME = 40088;
inline constexpr UINT IDS_CANNOT_DO = 40092;
inline constexpr UINT IDS_REPORT_TEMPLATES = 40104;
inline constexpr UINT IDS_REPORT_COLUMN_NAME = 40105;
inline constexpr UINT IDS_REPORT_COLUMN_TYPE = 40106;
inline constexpr UINT IDS_NEW_REPORT_MENU = 40107;
inline constexpr UINT IDS_NEW_REPORT_MENU_STATUS = 40108;
inline constexpr UINT IDS_NO_REPORT_TYPE = 40109;
inline constexpr UINT IDS_REPORT_ANTIVIRUS = 40110;
inline constexpr UINT IDS_REPORT_ANTISPAM = 40111;
inline constexpr UINT IDS_NEW_REPORT_NAME = 40113;
inline constexpr UINT IDS_NEW_REPORT_TITLE = 40114;
// The run takes the five ids 40115 to 40119 and the next run begins at 40120, so there is no room
// for a further unit at its end.
inline constexpr UINT IDS_UNIT_HOURS = 40115;      // to 40119 years
// Four ids, one fewer than the run before it, because this run starts at days and has no hours.
inline constexpr UINT IDS_STAT_UNIT_DAYS = 40120;  // to 40123 years
// CheckReportDelivery answers this when neither Publish nor SendByEmail is set, even if a folder
// or an address is filled in; its answer 0 means that nothing is refused.
inline constexpr UINT IDS_NO_DELIVERY = 40132;
inline constexpr UINT IDS_TEST_MAIL_SUBJECT = 40133;
inline constexpr UINT IDS_TEST_MAIL_TEXT = 40134;
inline constexpr UINT IDS_TEST_NETSEND_TEXT = 40135;
inline constexpr UINT IDS_BAD_ADDRESS = 40136;
inline constexpr UINT IDS_MESSAGE_SENT = 40137;
// Shown when StartReport answers REPORTMGR_E_BUSY; the row's command then returns S_OK, as the
// user has been told.
inline constexpr UINT IDS_REPORT_BUSY = 40138;
inline constexpr UINT IDS_DATE_ORDER = 40139;
inline constexpr UINT IDS_REPORT_STATUS = 40164;
inline constexpr UINT IDS_STATUS_GENERATING = 40165;
inline constexpr UINT IDS_STATUS_WAITING = 40166;
inline constexpr UINT IDS_STATUS_NEVER = 40167;
inline constexpr UINT IDS_START_REPORT = 40168;
inline constexpr UINT IDS_START_REPORT_STATUS = 40169;
inline constexpr UINT IDS_REPORT_STATUS_COLUMN = 40203;
inline constexpr UINT IDS_NO_FOLDER_PATH = 40206;
inline constexpr UINT IDS_TYPE_OBJECT_CORRUPTED = 40217;
// Shown for REPORTMGR_E_UNKNOWN_REPORT, again with S_OK from the command and the row's status left
// as it was.
inline constexpr UINT IDS_REPORT_DISABLED = 40218;
inline constexpr UINT IDS_STATUS_UNKNOWN = 40231;
inline constexpr UINT IDS_FOLDER_MISSING = 40267;
// Needs both bsTo and bsCC to be empty: with mail switched on, a copy address alone is enough.
inline constexpr UINT IDS_ADDRESS_MISSING = 40268;
inline constexpr UINT IDS_REPORT_CHANGED_ELSEWHERE = 40269;
inline constexpr UINT IDS_NO_NOTIFY_WAY = 40275;
inline constexpr UINT IDS_NO_NOTIFY_ADDRESS = 40276;
inline constexpr UINT IDS_NO_NETSEND_ADDRESS = 40277;
// These four and the three types found, suspected and corrupted make the seven kinds of
// NotifyTypeTexts(2); NotifyTypeTexts(1) has three.
inline constexpr UINT IDS_TYPE_SPAM = 40281;  // to 40284
inline constexpr UINT IDS_REPORT_NAME_EXISTS = 40296;
// Refusals of a notification template's name; the section itself takes any name.
inline constexpr UINT IDS_NOTIFY_NAME_EXISTS = 40310;
// Covers the empty name and one made of spaces alone; the stored names stay as they were.
inline constexpr UINT IDS_BAD_NOTIFY_NAME = 40311;
// The report viewer: a row's command that shows the template's newest report.
inline constexpr UINT IDS_OPEN_REPORT = 41200;
inline constexpr UINT IDS_OPEN_REPORT_STATUS = 41201;
inline constexpr UINT IDS_REPORT_NOT_PUBLISHED = 41202;
inline constexpr UINT IDS_REPORT_NOT_MADE = 41203;
inline constexpr UINT IDS_REPORT_ON_SERVER = 41204;
inline constexpr UINT IDS_REPORT_PAGE_TOO_LARGE = 41205;

// Toolbars (resource type 241, each with a bitmap of the same id) and their buttons.
inline constexpr UINT IDR_NOTIFY_TOOLBAR = 138;
inline constexpr UINT IDR_REPORT_TOOLBAR = 248;
inline constexpr LONG kNewNotifyButton = 32769;
inline constexpr LONG kNewReportButton = 32770;

// Images of the strip.
inline constexpr int kNotifyNodeImage = 5;
inline constexpr int kNotifyItemImage = 6;
inline constexpr int kReportNodeImage = 7;
// The index jumps from 7 to 10, so the images are not a dense run and one index can't be had by
// counting on from another.
inline constexpr int kReportItemImage = 10;

}  // namespace console::templates
