// Interim task manager and notifier, registered under the classes of the real
// ones until those libraries exist, so that the service can start and run. The
// notifier writes event-log notifications as entries under "ZTR" and hands mail
// and Net send notifications to the debug output (there is no transport yet);
// the task manager holds no tasks and accepts run-now requests only while started.
// Registering the real libraries replaces these classes.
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

class CInterimTasker : public platform::ComObject<CInterimTasker, ITasker> {
public:
    HRESULT Start() override {
        std::lock_guard lock(m_mu);
        if (m_running) return E_UNEXPECTED;
        m_running = true;
        return S_OK;
    }
    HRESULT Stop() override {
        std::lock_guard lock(m_mu);
        if (!m_running) return E_UNEXPECTED;
        m_running = false;
        return S_OK;
    }
    HRESULT CreateTask(IUnknown**) override { return E_NOTIMPL; }
    HRESULT AddTask(IUnknown*) override { return E_NOTIMPL; }
    HRESULT RemoveTask(REFGUID) override { return E_NOTIMPL; }
    HRESULT RunTaskNow(GUID) override {
        std::lock_guard lock(m_mu);
        return m_running ? S_OK : E_UNEXPECTED;
    }
    HRESULT UpdateTask(IUnknown*) override { return E_NOTIMPL; }

private:
    std::mutex m_mu;
    bool m_running = false;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_Notifier, &platform::NewFactory<CInterimNotifier>},
    {&CLSID_Tasker, &platform::NewFactory<CInterimTasker>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
