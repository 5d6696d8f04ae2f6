// The page register of pagecatalogue.h.
#include "pagecatalogue.h"

namespace console {

namespace {

// Holds one fixed table of the console's property pages and answers lookups on it by dialog number
// or by server sheet. Pages built on CCataloguePage draw on it twice: the constructor copies the
// edit limits of its dialog into the page's map, and each help request looks the topic up again.
// Both go through FindPage, so a dialog without a row still gets a working page, with no limits
// added and the guide's first page as help. Pointers handed out lead into the table itself, which
// is never changed or freed.
constexpr char16_t kFirstGuidePage[] = u"GuideZtr.chm::guide1.html";

// In these lists the third number is the count of decimal digits in the second, as with 1024 and 4
// or 900 and 3; keep the two in step when a limit changes.
constexpr PageRangeEntry kAttachmentsRanges[] = {{228, {1, 1024, 4}}, {229, {1, 900, 3}}};
constexpr PageRangeEntry kAvAdvancedRanges[] = {
    {416, {1, 48, 2}}, {283, {1, 35, 2}}, {285, {1, 9, 1}}, {278, {1, 1024, 4}}};
constexpr PageRangeEntry kAsAdvancedRanges[] = {
    {505, {1, 9, 1}}, {229, {1, 900, 3}}, {352, {1, 65535, 5}}};
// Control 355 has the one triple of the register that starts at 5 and not at 1.
constexpr PageRangeEntry kUpdateConnectionRanges[] = {{352, {1, 65535, 5}}, {355, {5, 600, 3}}};
constexpr PageRangeEntry kDiagnosticsRanges[] = {{425, {1, 365, 3}}};
constexpr PageRangeEntry kBackupGeneralRanges[] = {{308, {1, 5000, 4}}, {304, {1, 365, 3}}};
constexpr PageRangeEntry kReportParamsRanges[] = {{383, {1, 50, 2}}};
// Control numbers are unique only within a dialog: 383 runs to 365 here but to 50 in the list
// above, so a range must be looked up through its page and never by control number alone.
constexpr PageRangeEntry kReportStatsRanges[] = {{383, {1, 365, 3}}, {429, {1, 65535, 5}}};
constexpr PageRangeEntry kOutbreakGeneralRanges[] = {{419, {1, 99, 2}}, {420, {1, 99, 2}}};

using O = PageOwner;
// Row order matters: ServerSheetPages returns rows as they stand and does not sort by the position
// field, so a new server page must be put in the row that matches its position. Dialog numbers
// must stay unique, as a second row with the same number would never be found. Rows of other
// owners carry sheet -1 and position 0.
const PageCatalogueEntry kPages[] = {
    {"CServerGeneralPage",
     IDD_SERVER_GENERAL_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide70.html",
     O::ServerNode,
     kServerSheetGeneral,
     1,
     {}},
    {"CDiagnosticsPage", IDD_DIAGNOSTICS_PAGE, u"Диагностика", u"GuideZtr.chm::guide67.html",
     O::ServerNode, kServerSheetGeneral, 2, kDiagnosticsRanges},
    {"CNotifySenderPage",
     IDD_NOTIFY_SENDER_PAGE,
     u"Дополнительно",
     u"GuideZtr.chm::guide101.html",
     O::ServerNode,
     kServerSheetGeneral,
     3,
     {}},
    {"CAvGeneralPage",
     IDD_AV_GENERAL_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide36.html",
     O::ServerNode,
     kServerSheetAntiVirus,
     1,
     {}},
    {"CAttachmentsPage", IDD_ATTACHMENTS_PAGE, u"Проверка вложений", u"GuideZtr.chm::guide37.html",
     O::ServerNode, kServerSheetAntiVirus, 2, kAttachmentsRanges},
    {"CAvActionsPage",
     IDD_AV_ACTIONS_PAGE,
     u"Действия",
     u"GuideZtr.chm::guide39.html",
     O::ServerNode,
     kServerSheetAntiVirus,
     3,
     {}},
    {"CProtectedMailPage",
     IDD_PROTECTED_MAIL_PAGE,
     u"Защищаемая почта",
     u"GuideZtr.chm::guide38.html",
     O::ServerNode,
     kServerSheetAntiVirus,
     4,
     {}},
    {"CAvAdvancedPage", IDD_AV_ADVANCED_PAGE, u"Дополнительно", u"GuideZtr.chm::guide40.html",
     O::ServerNode, kServerSheetAntiVirus, 5, kAvAdvancedRanges},
    {"CAsGeneralPage",
     IDD_AS_GENERAL_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide42.html",
     O::ServerNode,
     kServerSheetAntiSpam,
     1,
     {}},
    {"CAsActionsPage",
     IDD_AS_ACTIONS_PAGE,
     u"Действия",
     u"GuideZtr.chm::guide43.html",
     O::ServerNode,
     kServerSheetAntiSpam,
     2,
     {}},
    {"CAsAdvancedPage", IDD_AS_ADVANCED_PAGE, u"Дополнительно", u"GuideZtr.chm::guide44.html",
     O::ServerNode, kServerSheetAntiSpam, 3, kAsAdvancedRanges},
    {"CUpdateStatusPage",
     IDD_UPDATE_STATUS_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide30.html",
     O::ServerNode,
     kServerSheetUpdates,
     1,
     {}},
    {"CUpdateSourcePage",
     IDD_UPDATE_SOURCE_PAGE,
     u"Источник обновления",
     u"GuideZtr.chm::guide32.html",
     O::ServerNode,
     kServerSheetUpdates,
     2,
     {}},
    {"CUpdateSchedulePage",
     IDD_UPDATE_SCHEDULE_PAGE,
     u"Расписание",
     u"GuideZtr.chm::guide31.html",
     O::ServerNode,
     kServerSheetUpdates,
     3,
     {}},
    {"CUpdateConnectionPage", IDD_UPDATE_CONNECTION_PAGE, u"Параметры соединения",
     u"GuideZtr.chm::guide33.html", O::ServerNode, kServerSheetUpdates, 4, kUpdateConnectionRanges},
    {"CUpdateAccountPage",
     IDD_UPDATE_ACCOUNT_PAGE,
     u"Параметры запуска",
     u"GuideZtr.chm::guide102.html",
     O::ServerNode,
     kServerSheetUpdates,
     5,
     {}},
    {"CNotifyTemplateGeneralPage",
     IDD_NOTIFY_TEMPLATE_GENERAL_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide56.html",
     O::NotifyTemplateItem,
     -1,
     0,
     {}},
    {"CNotifyTemplateTextPage",
     IDD_NOTIFY_TEMPLATE_TEXT_PAGE,
     u"Текст",
     u"GuideZtr.chm::guide56.html",
     O::NotifyTemplateItem,
     -1,
     0,
     {}},
    {"CNotifyTemplateActionsPage",
     IDD_NOTIFY_TEMPLATE_ACTIONS_PAGE,
     u"Действия",
     u"GuideZtr.chm::guide56.html",
     O::NotifyTemplateItem,
     -1,
     0,
     {}},
    {"CReportGeneralPage",
     IDD_REPORT_GENERAL_PAGE,
     u"Общие",
     u"GuideZtr.chm::guide63.html",
     O::ReportTemplateItem,
     -1,
     0,
     {}},
    {"CReportActionsPage",
     IDD_REPORT_ACTIONS_PAGE,
     u"Действия",
     u"GuideZtr.chm::guide63.html",
     O::ReportTemplateItem,
     -1,
     0,
     {}},
    {"CReportParamsPage", IDD_REPORT_PARAMS_PAGE, u"Параметры", u"GuideZtr.chm::guide63.html",
     O::ReportTemplateItem, -1, 0, kReportParamsRanges},
    {"CReportStatsPage", IDD_REPORT_STATS_PAGE, u"Общие", u"GuideZtr.chm::guide62.html",
     O::ReportTemplatesNode, -1, 0, kReportStatsRanges},
    {"CBackupGeneralPage", IDD_BACKUP_GENERAL_PAGE, u"Общие", u"GuideZtr.chm::guide54.html",
     O::BackupNode, -1, 0, kBackupGeneralRanges},
    {"CFilterAdvancedPage",
     IDD_FILTER_ADVANCED_PAGE,
     u"Дополнительно",
     u"GuideZtr.chm::guide50.html",
     O::BackupFilter,
     -1,
     0,
     {}},
    {"CFilterStatusPage",
     IDD_FILTER_STATUS_PAGE,
     u"Фильтр",
     u"GuideZtr.chm::guide50.html",
     O::BackupFilter,
     -1,
     0,
     {}},
    {"COutbreakGeneralPage", IDD_OUTBREAK_GENERAL_PAGE, u"Общие", u"GuideZtr.chm::guide59.html",
     O::OutbreakCounter, -1, 0, kOutbreakGeneralRanges},
    {"COutbreakTextPage",
     IDD_OUTBREAK_TEXT_PAGE,
     u"Текст",
     u"GuideZtr.chm::guide59.html",
     O::OutbreakCounter,
     -1,
     0,
     {}},
    {"COutbreakNotifyPage",
     IDD_OUTBREAK_NOTIFY_PAGE,
     u"Уведомления",
     u"GuideZtr.chm::guide59.html",
     O::OutbreakCounter,
     -1,
     0,
     {}},
};

}  // namespace

// Gives a view of the table without copying it, so it may be kept for the life of the program.
std::span<const PageCatalogueEntry> PageCatalogue() {
    return kPages;
}

// Walks the rows from the top and stops at the first match: 419 passes the row of 238 and ends at
// the second row.
const PageCatalogueEntry* FindPage(UINT dialogId) {
    for (const PageCatalogueEntry& page : kPages)
        if (page.dialogId == dialogId) return &page;
    return nullptr;
}

std::u16string PageHelpTopic(UINT dialogId) {
    const PageCatalogueEntry* page = FindPage(dialogId);
    // The chosen literal is copied into a new string: 238 gives the topic with guide70, while a
    // number without a row gives guide1.
    return page ? page->helpTopic : kFirstGuidePage;
}

// An entry already in the map under the same control number is replaced, and other entries stay.
// Dialog 223, for example, sets 352 to {1, 65535, 5} and 355 to {5, 600, 3}.
void AddPageRanges(UINT dialogId, UpDownRangeMap& ranges) {
    if (const PageCatalogueEntry* page = FindPage(dialogId))
        for (const PageRangeEntry& entry : page->ranges) ranges[entry.controlId] = entry.range;
}

// Sheet 7 gives the five update pages, from status to account; a number that no server row
// carries, such as 3, gives an empty vector.
std::vector<const PageCatalogueEntry*> ServerSheetPages(int sheet) {
    std::vector<const PageCatalogueEntry*> pages;
    // The owner test keeps out rows of other owners, which share sheet -1; without it, asking for
    // -1 would return all of them.
    for (const PageCatalogueEntry& page : kPages)
        if (page.owner == PageOwner::ServerNode && page.sheet == sheet) pages.push_back(&page);
    return pages;
}

CCataloguePage::CCataloguePage(CMutualPointHolder mutualPoint, UINT dialogId)
    : CSettingsPage(std::move(mutualPoint), dialogId) {
    // The map is inherited, so it can be filled only here, once the base is built.
    AddPageRanges(dialogId, m_ranges);
}

std::u16string CCataloguePage::GetHelpTopic() {
    return PageHelpTopic(DialogId());
}

}  // namespace console
