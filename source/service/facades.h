// The facades the service hands to the console and the tools: the report facade
// (in front of the report manager), the notifier facade (test notifications: every
// request is logged with its caller, and their number per minute is bounded) and
// the log facade (reload of the logging settings). The updater facade lives with
// the updater's code.
//
// Thread-safety: the report and notifier facades serialise their methods on their
// own lock; the log facade takes none (its binding is fixed after start-up).
#pragma once

#include <vector>

#include "platform/comobj.h"
#include "platform/sync.h"
#include "service/components.h"
#include "service/svcifaces.h"

namespace svc {

class ServiceLog;

class CReportFacade : public platform::ComObject<CReportFacade, IReportFacade> {
public:
    CReportFacade();
    ~CReportFacade() override;

    // E_INVALIDARG for a null argument, E_UNEXPECTED when already initialised,
    // E_FAIL when either lacks its interface.
    HRESULT Init(IUnknown* reportMgr, IUnknown* tasker);
    HRESULT Term();

    HRESULT ReloadSettings() override;
    HRESULT StartReport(GUID reportId) override;
    HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) override;

private:
    CRITICAL_SECTION m_cs;
    platform::ComPtr<ITasker> m_tasker;
    platform::ComPtr<IReportMgr> m_reportMgr;
    bool m_initialised = false;
};

class CNotifierFacade : public platform::ComObject<CNotifierFacade, INotifierFacade> {
public:
    CNotifierFacade();
    ~CNotifierFacade() override;

    HRESULT Init(IUnknown* notifier) override;
    HRESULT Term() override;
    HRESULT SendTestMail(BSTR recipients, BSTR subject, BSTR body) override;
    HRESULT SendTestNetMessage(BSTR recipients, BSTR text) override;

    // Test messages a console may queue in one minute, all callers together: the
    // facade sends mail on a caller's word, so a caller cannot turn the service into
    // a mass mailer.
    static constexpr std::size_t kTestMessagesPerMinute = 30;

private:
    // Takes `count` messages from the minute's allowance; false (and nothing taken)
    // when they do not fit. Under m_cs.
    bool TakeAllowance(std::size_t count);
    CRITICAL_SECTION m_cs;
    platform::ComPtr<INotifier> m_notifier;
    std::vector<ULONGLONG> m_sent;  // tick of every message of the last minute
};

// Splits at every one of "; \t,", keeping no empty piece.
std::vector<std::u16string> SplitNetRecipients(std::u16string_view list);

// Embedded in the Watchdog: its references do not count.
class CLogFacade final : public ILogFacade {
public:
    void Bind(ServiceLog* log) { m_log = log; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT ReloadSettings() override;

private:
    ServiceLog* m_log = nullptr;
};

}  // namespace svc
