// The updater facade: binding and forwarding.
#include "supplement/updater/updaterfacade/updaterfacade.h"

#include "service/svcevents.h"

namespace svc {
namespace {
constexpr WCHAR kFacadeSourceName[] = u"source\\supplement\\updater\\updaterfacade\\updaterfacade";
// The line each step-failure event names. The numbers are part of what the events
// mean to their readers, so they never follow this file's own lines.
constexpr int kLineQueryUpdater = 37;
constexpr int kLineQueryTasker = 40;
}  // namespace

HRESULT CUpdaterFacade::Init(IUnknown* updater, IUnknown* tasker) {
    if (m_initialised) return E_ABORT;
    if (!updater || !tasker) return E_INVALIDARG;
    m_updater.reset();
    m_tasker.reset();
    HRESULT hr = updater->QueryInterface(IID_IUpdater, m_updater.put_void());
    if (FAILED(hr)) {
        m_updater.reset();
        ReportStepFailure(kFacadeSourceName, kLineQueryUpdater, hr);
        return hr;
    }
    hr = tasker->QueryInterface(IID_ITasker, m_tasker.put_void());
    if (FAILED(hr)) {
        m_tasker.reset();
        ReportStepFailure(kFacadeSourceName, kLineQueryTasker, hr);
        return hr;
    }
    m_initialised = true;
    return S_OK;
}

HRESULT CUpdaterFacade::Term() {
    if (!m_initialised) return E_ABORT;
    m_updater.reset();
    m_tasker.reset();
    m_initialised = false;
    return S_OK;
}

HRESULT CUpdaterFacade::RunUpdater() {
    if (!m_initialised) return E_ABORT;
    return m_updater->ReloadSettings();
}

HRESULT CUpdaterFacade::RunFirstTask() {
    if (!m_initialised) return E_ABORT;
    return m_tasker->RunTaskNow(kUpdateAvBasesTask);
}

HRESULT CUpdaterFacade::RunSecondTask() {
    if (!m_initialised) return E_ABORT;
    return m_tasker->RunTaskNow(kUpdateAsBasesTask);
}

HRESULT CUpdaterFacade::StartBackgroundScan() {
    // Not reachable uninitialised through the service; answered like the others.
    if (!m_initialised) return E_ABORT;
    return m_updater->StartBackgroundScan();
}

}  // namespace svc
