// The owners that template sheets report back to: the template node or row that
// opened a sheet. Each owns an object registry with which the sheet's session
// registers; destroying the owner ends every registration, so a sheet still open on a
// row that a refresh replaced can no longer save or call it.
//
// Thread-safety: the callbacks run on the console's user-interface thread; the
// registry is locked.
#pragma once

#include "console/objregistry.h"
#include "outsidecfg/reportcfg.h"
#include "platform/ui/mmc.h"
#include "sections/noticecfg.h"

namespace console::templates {

class CTemplateOwner {
public:
    CTemplateOwner() = default;
    CTemplateOwner(const CTemplateOwner&) = delete;
    CTemplateOwner& operator=(const CTemplateOwner&) = delete;
    // The template of a sheet this owner opened was saved; every view shows it.
    virtual HRESULT OnTemplateChanged(IConsole2* console, const NotifyItemT& saved,
                                      BOOL fromComponentData) = 0;
    CObjectRegistry& OwnerRegistry() { return m_registry; }

protected:
    virtual ~CTemplateOwner() = default;
    // Ends the sessions' registrations before the owner's parts go.
    void ReleaseSessions() { m_registry.ReleaseAll(); }

private:
    CObjectRegistry m_registry;
};

class CReportTemplateOwner {
public:
    CReportTemplateOwner() = default;
    CReportTemplateOwner(const CReportTemplateOwner&) = delete;
    CReportTemplateOwner& operator=(const CReportTemplateOwner&) = delete;
    virtual HRESULT OnTemplateChanged(IConsole2* console, const ReportDescr& saved,
                                      BOOL fromComponentData) = 0;
    CObjectRegistry& OwnerRegistry() { return m_registry; }

protected:
    virtual ~CReportTemplateOwner() = default;
    void ReleaseSessions() { m_registry.ReleaseAll(); }

private:
    CObjectRegistry m_registry;
};

}  // namespace console::templates
