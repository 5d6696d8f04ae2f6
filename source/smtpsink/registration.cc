// The sink's binding on every SMTP virtual server, made and removed through the SMTP
// service's server-event binding manager.
#include <functional>
#include <string>

#include "common/macrotext.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/smtpbindings.h"
#include "smtpsink.h"

namespace {

using platform::ComPtr;

constexpr DWORD kAnyContext = 0x17;
constexpr char16_t kInboundCommandRule[] = u"_EOD";  // called at the end of the DATA phase

using platform::Bstr;

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

using PerServer = std::function<HRESULT(IEventBindings*)>;

// Hands the inbound-command bindings of every SMTP virtual server to `act`, in order;
// with stopAtFailure the first failing server ends the walk, otherwise every server
// is visited and the first failure is returned at the end.
HRESULT ForEachServer(const PerServer& act, bool stopAtFailure) {
    ComPtr<IEventManager> manager;
    HRESULT hr = CoCreateInstance(CLSID_CEventManager, nullptr, kAnyContext, IID_IEventManager,
                                  manager.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IEventSourceTypes> types;
    if (FAILED(hr = manager->get_SourceTypes(types.put()))) return hr;
    Variant typeId;
    typeId.v.vt = VT_BSTR;
    typeId.v.bstrVal = SysAllocString(platform::smtpbind::kSmtpSourceType);
    ComPtr<IEventSourceType> type;
    hr = types->Item(&typeId.v, type.put());
    if (FAILED(hr)) return hr;
    if (!type) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    ComPtr<IEventSources> sources;
    if (FAILED(hr = type->get_Sources(sources.put()))) return hr;
    long count = 0;
    if (FAILED(hr = sources->get_Count(&count))) return hr;
    HRESULT first = S_OK;
    for (long i = 1; i <= count; ++i) {
        Variant index;
        index.v.vt = VT_I4;
        index.v.lVal = i;
        ComPtr<IEventSource> source;
        ComPtr<IEventBindingManager> bindingManager;
        ComPtr<IEventBindings> bindings;
        hr = sources->Item(&index.v, source.put());
        if (SUCCEEDED(hr) && !source) hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        if (SUCCEEDED(hr)) hr = source->get_BindingManager(bindingManager.put());
        if (SUCCEEDED(hr)) {
            const Bstr event = Bstr::Copy(platform::smtpbind::kInboundCommandEvent);
            hr = bindingManager->get_Bindings(event.get(), bindings.put());
        }
        if (SUCCEEDED(hr)) hr = act(bindings.get());
        if (FAILED(hr)) {
            if (stopAtFailure) return hr;
            if (SUCCEEDED(first)) first = hr;
        }
    }
    return first;
}

HRESULT Bind(IEventBindings* bindings) {
    Variant id;
    id.v.vt = VT_BSTR;
    id.v.bstrVal = SysAllocString(kSmtpSinkBindingId);
    ComPtr<IEventBinding> binding;
    HRESULT hr = bindings->Item(&id.v, binding.put());
    if (FAILED(hr)) return hr;
    if (!binding) {
        const Bstr newId = Bstr::Copy(kSmtpSinkBindingId);
        if (FAILED(hr = bindings->Add(newId.get(), binding.put()))) return hr;
    }
    const Bstr name = Bstr::Copy(std::u16string(kProductDisplayName) + u" filter");
    const Bstr sinkClass = Bstr::Copy(kSmtpEvtFilterProgId);
    if (FAILED(hr = binding->put_DisplayName(name.get()))) return hr;
    if (FAILED(hr = binding->put_SinkClass(sinkClass.get()))) return hr;
    ComPtr<IEventPropertyBag> properties;
    if (FAILED(hr = binding->get_SourceProperties(properties.put()))) return hr;
    Variant priority;
    priority.v.vt = VT_I4;
    priority.v.lVal = 0;
    const Bstr priorityName = Bstr::Copy(u"priority");
    if (FAILED(hr = properties->Add(priorityName.get(), &priority.v))) return hr;
    Variant rule;
    rule.v.vt = VT_BSTR;
    rule.v.bstrVal = SysAllocString(kInboundCommandRule);
    const Bstr ruleName = Bstr::Copy(u"rule");
    if (FAILED(hr = properties->Add(ruleName.get(), &rule.v))) return hr;
    return binding->Save();
}

HRESULT Unbind(IEventBindings* bindings) {
    Variant id;
    id.v.vt = VT_BSTR;
    id.v.bstrVal = SysAllocString(kSmtpSinkBindingId);
    HRESULT hr = bindings->Remove(&id.v);
    // A server without the binding is already as asked.
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}

}  // namespace

extern "C" HRESULT DllRegInterceptor() {
    return ForEachServer(&Bind, true);
}

// Every server is visited: one that cannot be unbound does not keep the others bound.
// The first failure is returned.
extern "C" HRESULT DllUnregInterceptor() {
    return ForEachServer(&Unbind, false);
}
