// The updater facade: binding and forwarding.
#include "supplement/updater/updaterfacade/updaterfacade.h"

#include "service/svcevents.h"

namespace svc {
namespace {
constexpr WCHAR kSourceName[] = u"source\\supplement\\updater\\updaterfacade\\updaterfacade";
}

CUpdaterFacade::~CUpdaterFacade() {
    if (m_updater) m_updater->Release();
    if (m_tasker) m_tasker->Release();
}

HRESULT CUpdaterFacade::Init(IUnknown* updater, IUnknown* tasker) {
    if (m_initialised) return E_ABORT;
    if (!updater || !tasker) return E_INVALIDARG;
    if (m_updater) m_updater->Release();
    m_updater = nullptr;
    HRESULT hr = updater->QueryInterface(IID_IUpdater, reinterpret_cast<void**>(&m_updater));
    if (FAILED(hr)) {
        m_updater = nullptr;
        ReportStepFailure(kSourceName, 37, hr);
        return hr;
    }
    if (m_tasker) m_tasker->Release();
    m_tasker = nullptr;
    hr = tasker->QueryInterface(IID_ITasker, reinterpret_cast<void**>(&m_tasker));
    if (FAILED(hr)) {
        m_tasker = nullptr;
        ReportStepFailure(kSourceName, 40, hr);
        return hr;
    }
    m_initialised = true;
    return S_OK;
}

HRESULT CUpdaterFacade::Term() {
    if (!m_initialised) return E_ABORT;
    m_updater->Release();
    m_updater = nullptr;
    m_tasker->Release();
    m_tasker = nullptr;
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
