// The updater facade (CUpdaterFacade): the service's object in front of the
// outside updater and the task manager, handed to the console through
// IWatchdog::GetUpdaterFacade. It checks that it has been initialised and
// forwards; nothing more.
//
// Thread-safety: Init runs once, before the facade is handed out; the forwarding
// methods take no lock (the bound pointers do not change after Init) and may be
// called from any thread.
#pragma once

#include "platform/comobj.h"
#include "service/components.h"
#include "service/svcifaces.h"
#include "updater/iupdater.h"

namespace svc {

class CUpdaterFacade : public platform::ComObject<CUpdaterFacade, IUpdaterFacade> {
public:
    // E_ABORT when already initialised, E_INVALIDARG for a null argument, the
    // query's failure when the updater or the task manager lacks its interface.
    HRESULT Init(IUnknown* updater, IUnknown* tasker);
    HRESULT Term();

    HRESULT RunUpdater() override;
    HRESULT RunFirstTask() override;
    HRESULT RunSecondTask() override;
    HRESULT StartBackgroundScan() override;

private:
    platform::ComPtr<IUpdater> m_updater;
    platform::ComPtr<ITasker> m_tasker;
    bool m_initialised = false;
};

}  // namespace svc
