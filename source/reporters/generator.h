// The COM face shared by the anti-virus and anti-spam generators: both interfaces
// over the shared object, with no exception ever leaving a method.
//
// Thread-safety: as CReporterCore.
#pragma once

#include <memory>
#include <span>

#include "common/fwexception.h"
#include "pipeline.h"
#include "platform/comobj.h"
#include "reporter.h"

namespace reporters {

// Implements the COM methods by forwarding them to the matching Impl calls of CReporterCore inside
// a guard whose fallback result is E_FAIL. The concrete class passes itself as Impl and supplies
// kClsid and Spec(), while RunController is the controller type made for the core. A new method
// that can throw needs the same guard.
template <class Impl, class RunController>
class [[gnu::visibility("hidden")]] CExchReporter
    : public platform::ComObject<Impl, IReporter, IReporterInfo>,
      public CReporterCore{public : HRESULT Init(IUnknown * connection) override{
          return FW::GuardedCall(E_FAIL, [&] { return InitImpl(connection); });
}
HRESULT Start(ReportStartSettings settings) override {
    return FW::GuardedCall(E_FAIL, [&] { return StartImpl(settings); });
}
HRESULT Run() override {
    return FW::GuardedCall(E_FAIL, [&] { return RunImpl(); });
}
HRESULT Cancel() override {
    return FW::GuardedCall(E_FAIL, [&] { return CancelImpl(); });
}
HRESULT GetStatus(LONG* status) override {
    return FW::GuardedCall(E_FAIL, [&] { return GetStatusImpl(status); });
}
HRESULT GetClsid(CLSID* clsid) override {
    *clsid = Impl::kClsid;
    return S_OK;
}
HRESULT SetConfig(IUnknown* cfgMgr) override {
    return FW::GuardedCall(E_FAIL, [&] { return SetConfigImpl(cfgMgr); });
}
HRESULT ReloadSettings(LONG) override {
    return FW::GuardedCall(E_FAIL, [&] { return ReloadSettingsImpl(); });
}

// A number outside the table gives an empty name; the negative test comes first because the cast
// would turn -1 into a huge index.
std::u16string StepName(int number) const override {
    const auto names = Impl::Spec().names;
    if (number < 0 || std::size_t(number) >= names.size()) return {};
    return names[std::size_t(number)];
}

protected:
std::unique_ptr<CReportController> NewController() override {
    return std::make_unique<RunController>(this);
}
}
;

}  // namespace reporters
