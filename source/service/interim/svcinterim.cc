// Interim notifier, registered under the class of the real one until that library
// exists, so that the service can start and run. It writes event-log notifications
// as entries under "ZTR" and hands mail and Net send notifications to the debug
// output (there is no transport yet). Registering the real library replaces it.
#include <mutex>
#include <string>

#include "platform/comobj.h"
#include "platform/debugout.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "service/components.h"

namespace {

std::u16string S(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

class CInterimNotifier : public platform::ComObject<CInterimNotifier, INotifier> {
public:
    HRESULT Init(IUnknown* cfg) override {
        if (!cfg) return E_POINTER;
        std::lock_guard lock(m_mu);
        m_cfg = platform::ComPtr<IUnknown>(cfg);
        return S_OK;
    }
    HRESULT Term() override {
        std::lock_guard lock(m_mu);
        m_cfg.reset();
        return S_OK;
    }
    HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) override {
        {
            std::lock_guard lock(m_mu);
            if (!m_cfg && channel == kNotifyMail) return E_UNEXPECTED;
        }
        switch (channel) {
            case kNotifyEventLog: {
                HANDLE log = RegisterEventSourceW(nullptr, u"ZTR");
                if (!log) return HRESULT_FROM_WIN32(GetLastError());
                std::u16string text = S(subject) + u"\r\n" + S(body);
                LPCWSTR strings[1] = {text.c_str()};
                BOOL ok =
                    ReportEventW(log, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
                DeregisterEventSource(log);
                return ok ? S_OK : E_FAIL;
            }
            case kNotifyMail:
            case kNotifyNetSend: {
                std::u16string line = (channel == kNotifyMail ? u"mail to " : u"net send to ") +
                                      S(to) + u": " + S(subject) + u"\n";
                OutputDebugStringW(line.c_str());
                return S_OK;
            }
            default:
                return E_INVALIDARG;
        }
    }

private:
    std::mutex m_mu;
    platform::ComPtr<IUnknown> m_cfg;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_Notifier, &platform::NewFactory<CInterimNotifier>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
