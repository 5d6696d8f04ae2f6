// The register of the console's property pages: for each page class its dialog, the
// tab text (the dialog's caption), the help topic F1 opens, the node whose sheet
// holds it and its place there, and the limits of its numeric edits. The pages take
// their help topic and their range entries from here, and the sheets' builders their
// order, so the register is the one place these facts are written.
//
// Thread-safety: constant data.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/types.h"
#include "settingspage.h"

namespace console {

// Dialogs of the pages.
inline constexpr UINT IDD_SERVER_GENERAL_PAGE = 238;
inline constexpr UINT IDD_DIAGNOSTICS_PAGE = 419;
inline constexpr UINT IDD_NOTIFY_SENDER_PAGE = 427;
inline constexpr UINT IDD_AV_GENERAL_PAGE = 120;
inline constexpr UINT IDD_ATTACHMENTS_PAGE = 121;
inline constexpr UINT IDD_AV_ACTIONS_PAGE = 421;
inline constexpr UINT IDD_PROTECTED_MAIL_PAGE = 205;
inline constexpr UINT IDD_AV_ADVANCED_PAGE = 125;
inline constexpr UINT IDD_AS_GENERAL_PAGE = 423;
inline constexpr UINT IDD_AS_ACTIONS_PAGE = 424;
inline constexpr UINT IDD_AS_ADVANCED_PAGE = 426;
inline constexpr UINT IDD_UPDATE_STATUS_PAGE = 222;
inline constexpr UINT IDD_UPDATE_SOURCE_PAGE = 281;
inline constexpr UINT IDD_UPDATE_SCHEDULE_PAGE = 422;
inline constexpr UINT IDD_UPDATE_CONNECTION_PAGE = 223;
inline constexpr UINT IDD_UPDATE_ACCOUNT_PAGE = 286;
inline constexpr UINT IDD_NOTIFY_TEMPLATE_GENERAL_PAGE = 212;
inline constexpr UINT IDD_NOTIFY_TEMPLATE_TEXT_PAGE = 215;
inline constexpr UINT IDD_NOTIFY_TEMPLATE_ACTIONS_PAGE = 216;
inline constexpr UINT IDD_REPORT_GENERAL_PAGE = 225;
inline constexpr UINT IDD_REPORT_ACTIONS_PAGE = 227;
inline constexpr UINT IDD_REPORT_PARAMS_PAGE = 226;
inline constexpr UINT IDD_REPORT_STATS_PAGE = 228;
inline constexpr UINT IDD_BACKUP_GENERAL_PAGE = 211;
inline constexpr UINT IDD_FILTER_ADVANCED_PAGE = 428;
inline constexpr UINT IDD_FILTER_STATUS_PAGE = 232;
inline constexpr UINT IDD_OUTBREAK_GENERAL_PAGE = 235;
inline constexpr UINT IDD_OUTBREAK_TEXT_PAGE = 237;
inline constexpr UINT IDD_OUTBREAK_NOTIFY_PAGE = 236;

// The restore-defaults buttons: 292 on most pages, 426 on the sender and
// diagnostics pages.
inline constexpr int IDC_RESTORE_DEFAULTS = 292;
inline constexpr int IDC_RESTORE_DEFAULTS_SERVER = 426;

// Who builds the sheet that holds a page.
enum class PageOwner {
    ServerNode,
    NotifyTemplateItem,
    ReportTemplateItem,
    ReportTemplatesNode,
    BackupNode,
    BackupFilter,
    OutbreakCounter,
};

// The server node's sheets.
inline constexpr int kServerSheetGeneral = 0;
inline constexpr int kServerSheetAntiVirus = 1;
inline constexpr int kServerSheetAntiSpam = 2;
inline constexpr int kServerSheetUpdates = 7;

struct PageRangeEntry {
    UINT controlId;
    UpDownRange range;
};

struct PageCatalogueEntry {
    const char* className;
    UINT dialogId;
    const char16_t* tabText;
    const char16_t* helpTopic;
    PageOwner owner;
    int sheet;     // the server node's sheet; -1 for the other owners
    int position;  // 1-based place in the sheet; 0 where the owner's own Part orders them
    std::span<const PageRangeEntry> ranges;
};

// Every page, in the register's order.
std::span<const PageCatalogueEntry> PageCatalogue();
// The entry of a dialog; null for a dialog that is no page.
const PageCatalogueEntry* FindPage(UINT dialogId);
// The page's help topic; the guide's first page for a dialog that is no page.
std::u16string PageHelpTopic(UINT dialogId);
// Adds the page's range entries to a page's map (its constructor calls it).
void AddPageRanges(UINT dialogId, UpDownRangeMap& ranges);
// The pages of one of the server node's sheets, in their order.
std::vector<const PageCatalogueEntry*> ServerSheetPages(int sheet);

// A page whose help topic and range entries come from the register.
class CCataloguePage : public CSettingsPage {
public:
    CCataloguePage(CMutualPointHolder mutualPoint, UINT dialogId);
    std::u16string GetHelpTopic() override;
};

}  // namespace console
