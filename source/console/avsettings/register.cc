// The makers of the anti-virus sheet's own pages, named to the server node's sheets.
#include "avsettings.h"
#include "console/serversheet.h"

namespace console::avsettings {

namespace {

template <class Page>
std::unique_ptr<CSettingsPage> Make(CMutualPointHolder session) {
    return std::make_unique<Page>(std::move(session));
}

}  // namespace

void RegisterAvSettingsPages() {
    SetServerPageMaker(IDD_AV_GENERAL_PAGE, &Make<CAvGeneralPage>);
    SetServerPageMaker(IDD_PROTECTED_MAIL_PAGE, &Make<CProtectedMailPage>);
    SetServerPageMaker(IDD_AV_ADVANCED_PAGE, &Make<CAvAdvancedPage>);
}

}  // namespace console::avsettings
