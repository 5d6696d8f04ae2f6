// The makers of the anti-virus sheet's own pages, named to the server node's sheets.
#include "avsettings.h"
#include "console/serversheet.h"

namespace console::avsettings {

void RegisterAvSettingsPages() {
    SetServerPageMaker(IDD_AV_GENERAL_PAGE, &MakeServerPage<CAvGeneralPage>);
    SetServerPageMaker(IDD_PROTECTED_MAIL_PAGE, &MakeServerPage<CProtectedMailPage>);
    SetServerPageMaker(IDD_AV_ADVANCED_PAGE, &MakeServerPage<CAvAdvancedPage>);
}

}  // namespace console::avsettings
