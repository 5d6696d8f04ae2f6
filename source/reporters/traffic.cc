// The traffic report generator: a placeholder class whose report has no pages.
// Its runs count on one counter of the process: a run takes further steps while
// fewer than a hundred steps were taken in the process so far.
#include <atomic>
#include <mutex>

#include "platform/comobj.h"
#include "reporter.h"

namespace reporters {
namespace {

std::atomic<long> g_trafficSteps{0};

class CExchTrafficReporter final
    : public platform::ComObject<CExchTrafficReporter, IReporter, IReporterInfo> {
public:
    HRESULT Init(IUnknown*) override { return S_OK; }
    HRESULT Start(ReportStartSettings) override { return S_OK; }
    HRESULT Run() override {
        std::lock_guard lock(m_mu);
        return g_trafficSteps.fetch_add(1) < 100 ? S_FALSE : S_OK;
    }
    HRESULT Cancel() override { return S_OK; }
    HRESULT GetStatus(LONG* status) override {
        *status = m_status;
        return S_OK;
    }
    // A method of the class's own that no caller uses.
    virtual HRESULT Reserved(LONG) { return E_NOTIMPL; }

    HRESULT GetClsid(CLSID*) override { return E_NOTIMPL; }
    HRESULT SetConfig(IUnknown* cfgMgr) override { return cfgMgr ? S_OK : E_INVALIDARG; }
    HRESULT ReloadSettings(LONG value) override { return value ? S_OK : E_INVALIDARG; }

private:
    std::mutex m_mu;
    LONG m_status = kReporterIdle;
};

}  // namespace

HRESULT CreateExchTrafficReporter(IReporter** out) {
    if (!out) return E_POINTER;
    CExchTrafficReporter* p = nullptr;
    HRESULT hr = CExchTrafficReporter::CreateObject(&p);
    *out = p;
    return hr;
}

}  // namespace reporters
