// The SMTP service's server-event binding manager (Event.Manager) over the binding
// store of platform/smtpbindings.h: the one source type of the SMTP service, its
// sources (the virtual servers the registry lists), their bindings per event type,
// and each binding's display name, sink class, switch and source properties.
//
// A binding's changes reach the store only on Save; Remove acts at once. The source
// properties the store keeps are "priority" (a number) and "rule" (a text); a bag
// refuses other names, as nothing would keep them.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/smtpevents.h"
#include "platform/text.h"

namespace platform::seo {
namespace {

namespace bind = platform::smtpbind;

// A client walks down from one creatable object: EventManager gives the source types, a type its
// sources, a source its binding manager, and that manager the bindings of one event type. Each
// step creates a new object and copies the source id and event type into it, so a child needs
// nothing from its parent afterwards. EventBindings asks the store on each call, whereas an
// EventBinding is a private copy, edited under a lock and written back by Save. Lookups that find
// nothing return S_FALSE with a null or empty result, so callers must test for more than
// SUCCEEDED.
constexpr char16_t kPriority[] = u"priority";
constexpr char16_t kRule[] = u"rule";

// Turns a registry-style status into an HRESULT: 0 gives S_OK, and 2 (ERROR_FILE_NOT_FOUND) gives
// 0x80070002.
HRESULT FromStatus(LSTATUS st) {
    return st == 0 ? S_OK : HRESULT_FROM_WIN32(DWORD(st));
}

// Passes the length explicitly, so the view needs no terminating null and embedded nulls survive.
// The null check on `out` also serves the getters that pass their out pointer straight through.
// The caller owns the string and frees it with SysFreeString.
HRESULT NewBstr(std::u16string_view s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), UINT(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The text of a variant naming something (an id, a property name).
bool TextOf(const VARIANT* v, std::u16string* out) {
    if (!v) return false;
    // The conversion goes into a local variant, so the caller's value stays as it was; a VT_I4 of
    // 5 yields the text "5".
    VARIANT s;
    VariantInit(&s);
    if (FAILED(VariantChangeType(&s, v, 0, VT_BSTR))) return false;
    // A null BSTR is a valid empty string: SysStringLen gives 0 for it, and the literal keeps
    // assign from receiving a null pointer.
    out->assign(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
    VariantClear(&s);
    return true;
}

// Refuses a name that is empty or holds a backslash, the separator of registry paths: "a\b" fails,
// "a/b" passes.
bool ValidName(std::u16string_view n) {
    return !n.empty() && n.find(u'\\') == std::u16string_view::npos;
}

// One binding as the caller edits it; shared by the binding and its property bag.
struct BindingState {
    // Guards `binding` for both the binding object and its bags, which callers may use from
    // different threads.
    std::mutex mu;
    bind::Binding binding;
};

// Edits the priority and rule of a binding in place. It has no storage of its own: a change made
// here is at once visible to the EventBinding sharing the state, and reaches the store with that
// object's Save.
class EventPropertyBag final : public ComObject<EventPropertyBag, IEventPropertyBag> {
public:
    explicit EventPropertyBag(std::shared_ptr<BindingState> state) : state_(std::move(state)) {}

    HRESULT Item(const VARIANT* name, VARIANT* value) override {
        if (!value) return E_POINTER;
        // Set to VT_EMPTY before anything can fail, so an unknown name returns S_FALSE with an
        // empty value and the caller can clear it in each case.
        VariantInit(value);
        std::u16string n;
        if (!TextOf(name, &n)) return E_INVALIDARG;
        std::lock_guard lock(state_->mu);
        if (EqualsNoCase(n, kPriority)) {
            value->vt = VT_I4;
            value->lVal = LONG(state_->binding.priority);
            return S_OK;
        }
        if (EqualsNoCase(n, kRule)) {
            value->vt = VT_BSTR;
            return NewBstr(state_->binding.rule, &value->bstrVal);
        }
        return S_FALSE;
    }
    // Sets the value whether or not one was there before, so adding "rule" twice keeps the second
    // text. Names compare without case.
    HRESULT Add(BSTR name, const VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        std::u16string_view n(name, SysStringLen(name));
        std::lock_guard lock(state_->mu);
        if (EqualsNoCase(n, kPriority)) {
            VARIANT v;
            VariantInit(&v);
            HRESULT hr = VariantChangeType(&v, value, 0, VT_I4);
            if (FAILED(hr)) return hr;
            // Checked while still signed: -1 would otherwise become a huge DWORD. 0 and 32767 are
            // accepted, 32768 is refused, and the old priority stays on refusal.
            if (v.lVal < 0 || v.lVal > 32767) return E_INVALIDARG;
            state_->binding.priority = DWORD(v.lVal);
            return S_OK;
        }
        if (EqualsNoCase(n, kRule)) {
            // Converted into a local first, so a value with no text form leaves the old rule
            // untouched.
            std::u16string text;
            if (!TextOf(value, &text)) return DISP_E_TYPEMISMATCH;
            state_->binding.rule = std::move(text);
            return S_OK;
        }
        return E_INVALIDARG;
    }
    // Resets rather than deletes: priority returns to its default and the rule becomes empty,
    // which is why the count stays the same afterwards.
    HRESULT Remove(const VARIANT* name) override {
        std::u16string n;
        if (!TextOf(name, &n)) return E_INVALIDARG;
        std::lock_guard lock(state_->mu);
        if (EqualsNoCase(n, kPriority))
            state_->binding.priority = bind::kDefaultPriority;
        else if (EqualsNoCase(n, kRule))
            state_->binding.rule.clear();
        else
            return S_FALSE;
        return S_OK;
    }
    HRESULT get_Count(long* count) override {
        if (!count) return E_POINTER;
        *count = 2;  // the two properties the store keeps always have a value
        return S_OK;
    }

private:
    std::shared_ptr<BindingState> state_;
};

// One binding as an editable copy. Setters change only the shared state in memory; two objects
// made for the same id do not see each other's edits, and each Save hands over its whole copy, not
// just the changed members.
class EventBinding final : public ComObject<EventBinding, IEventBinding> {
public:
    explicit EventBinding(bind::Binding b) : state_(std::make_shared<BindingState>()) {
        state_->binding = std::move(b);
    }

    HRESULT get_ID(BSTR* id) override {
        std::lock_guard lock(state_->mu);
        return NewBstr(state_->binding.id, id);
    }
    HRESULT get_DisplayName(BSTR* name) override {
        std::lock_guard lock(state_->mu);
        return NewBstr(state_->binding.displayName, name);
    }
    // A null name counts as the empty string and clears the display name.
    HRESULT put_DisplayName(BSTR name) override {
        std::lock_guard lock(state_->mu);
        state_->binding.displayName.assign(name ? name : u"", SysStringLen(name));
        return S_OK;
    }
    HRESULT get_SinkClass(BSTR* progId) override {
        std::lock_guard lock(state_->mu);
        return NewBstr(state_->binding.sinkClass, progId);
    }
    HRESULT put_SinkClass(BSTR progId) override {
        std::lock_guard lock(state_->mu);
        state_->binding.sinkClass.assign(progId ? progId : u"", SysStringLen(progId));
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (!enabled) return E_POINTER;
        std::lock_guard lock(state_->mu);
        *enabled = state_->binding.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_Enabled(VARIANT_BOOL enabled) override {
        std::lock_guard lock(state_->mu);
        // Any nonzero value switches the binding on, so a caller that puts 1 reads back
        // VARIANT_TRUE, which is -1.
        state_->binding.enabled = enabled != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_SourceProperties(IEventPropertyBag** properties) override {
        if (!properties) return E_POINTER;
        *properties = nullptr;
        EventPropertyBag* bag = nullptr;
        // Each call makes a new bag over the same state. The shared pointer keeps that state
        // alive, so a bag stays usable after the binding object is released.
        HRESULT hr = EventPropertyBag::CreateObject(&bag, state_);
        if (SUCCEEDED(hr)) *properties = bag;
        return hr;
    }
    HRESULT Save() override {
        // Held during the store call too, so a setter on another thread cannot change the binding
        // while it is being written.
        std::lock_guard lock(state_->mu);
        return FromStatus(bind::AddBinding(state_->binding));
    }

private:
    std::shared_ptr<BindingState> state_;
};

class EventBindings final : public ComObject<EventBindings, IEventBindings> {
public:
    EventBindings(std::u16string source, std::u16string eventType)
        : source_(std::move(source)), eventType_(std::move(eventType)) {}

    // Reads the binding from the store at the time of the call, so edits not yet saved through
    // another object do not show.
    HRESULT Item(const VARIANT* id, IEventBinding** binding) override {
        if (!binding) return E_POINTER;
        *binding = nullptr;
        std::u16string name;
        if (!TextOf(id, &name)) return E_INVALIDARG;
        std::optional<bind::Binding> b = bind::GetBinding(source_, eventType_, name);
        if (!b) return S_FALSE;
        return Make(std::move(*b), binding);
    }
    HRESULT Add(BSTR id, IEventBinding** binding) override {
        if (!binding) return E_POINTER;
        *binding = nullptr;
        std::u16string name(id ? id : u"", SysStringLen(id));
        if (!ValidName(name)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
        // Starts a fresh binding without looking in the store for the id. Nothing is written here:
        // if the caller drops the object before Save, no binding comes into being.
        bind::Binding b;
        b.source = source_;
        b.eventType = eventType_;
        b.id = std::move(name);
        b.enabled = true;
        return Make(std::move(b), binding);
    }
    HRESULT Remove(const VARIANT* id) override {
        std::u16string name;
        if (!TextOf(id, &name)) return E_INVALIDARG;
        // Looked up first so that an unknown id gets a definite "file not found" error, unlike
        // Item, which answers S_FALSE.
        if (!bind::GetBinding(source_, eventType_, name))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        return FromStatus(bind::RemoveBinding(source_, eventType_, name));
    }
    HRESULT get_Count(long* count) override {
        if (!count) return E_POINTER;
        long n = 0;
        // The store lists an event type's bindings across sources, so those of other sources are
        // filtered out: of three bindings for the type, two with this source give a count of 2.
        for (const auto& b : bind::ListBindings(eventType_))
            if (EqualsNoCase(b.source, source_)) ++n;
        *count = n;
        return S_OK;
    }

private:
    // Shared end of Item and Add. `out` is written only on success, so both must set it to null
    // beforehand.
    static HRESULT Make(bind::Binding b, IEventBinding** out) {
        EventBinding* p = nullptr;
        HRESULT hr = EventBinding::CreateObject(&p, std::move(b));
        if (SUCCEEDED(hr)) *out = p;
        return hr;
    }
    std::u16string source_;
    std::u16string eventType_;
};

class EventBindingManager final : public ComObject<EventBindingManager, IEventBindingManager> {
public:
    explicit EventBindingManager(std::u16string source) : source_(std::move(source)) {}
    HRESULT get_Bindings(BSTR eventType, IEventBindings** bindings) override {
        if (!bindings) return E_POINTER;
        *bindings = nullptr;
        std::u16string type(eventType ? eventType : u"", SysStringLen(eventType));
        // Only the form of the event type is checked; a well-formed type without bindings yields a
        // collection with count 0, not an error.
        if (!ValidName(type)) return E_INVALIDARG;
        EventBindings* p = nullptr;
        HRESULT hr = EventBindings::CreateObject(&p, source_, std::move(type));
        if (SUCCEEDED(hr)) *bindings = p;
        return hr;
    }

private:
    std::u16string source_;
};

class EventSource final : public ComObject<EventSource, IEventSource> {
public:
    explicit EventSource(std::u16string id) : id_(std::move(id)) {}
    HRESULT get_ID(BSTR* id) override { return NewBstr(id_, id); }
    HRESULT get_DisplayName(BSTR* name) override {
        std::u16string path = std::u16string(bind::kVirtualServersRoot) + u"\\" + id_;
        // Read from the registry on each call, so a renamed server shows its new name; a server
        // without a DisplayName value is shown by its id.
        return NewBstr(reg::GetString(HKEY_LOCAL_MACHINE, path, u"DisplayName").value_or(id_),
                       name);
    }
    HRESULT get_BindingManager(IEventBindingManager** manager) override {
        if (!manager) return E_POINTER;
        *manager = nullptr;
        EventBindingManager* p = nullptr;
        HRESULT hr = EventBindingManager::CreateObject(&p, id_);
        if (SUCCEEDED(hr)) *manager = p;
        return hr;
    }

private:
    std::u16string id_;
};

// The virtual servers as they were when the collection was taken.
class EventSources final : public ComObject<EventSources, IEventSources> {
public:
    explicit EventSources(std::vector<std::u16string> ids) : ids_(std::move(ids)) {}
    HRESULT Item(const VARIANT* index, IEventSource** source) override {
        if (!source) return E_POINTER;
        *source = nullptr;
        if (!index) return E_INVALIDARG;
        VARIANT i;
        VariantInit(&i);
        if (FAILED(VariantChangeType(&i, index, 0, VT_I4))) return E_INVALIDARG;
        // Indexes start at 1: with three servers, 1 to 3 are found and 4 gives S_FALSE. Zero must
        // be refused here, since the subtraction below would wrap around.
        if (i.lVal < 1 || std::size_t(i.lVal) > ids_.size()) return S_FALSE;
        EventSource* p = nullptr;
        HRESULT hr = EventSource::CreateObject(&p, ids_[std::size_t(i.lVal) - 1]);
        if (SUCCEEDED(hr)) *source = p;
        return hr;
    }
    HRESULT get_Count(long* count) override {
        if (!count) return E_POINTER;
        *count = long(ids_.size());
        return S_OK;
    }

private:
    std::vector<std::u16string> ids_;
};

class EventSourceType final : public ComObject<EventSourceType, IEventSourceType> {
public:
    HRESULT get_ID(BSTR* id) override { return NewBstr(bind::kSmtpSourceType, id); }
    HRESULT get_Sources(IEventSources** sources) override {
        if (!sources) return E_POINTER;
        *sources = nullptr;
        EventSources* p = nullptr;
        // The server list is taken here, once per collection, so a caller must ask for the sources
        // again to see servers added or removed since.
        HRESULT hr = EventSources::CreateObject(&p, bind::ListVirtualServers());
        if (SUCCEEDED(hr)) *sources = p;
        return hr;
    }
};

class EventSourceTypes final : public ComObject<EventSourceTypes, IEventSourceTypes> {
public:
    HRESULT Item(const VARIANT* id, IEventSourceType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        std::u16string name;
        if (!TextOf(id, &name)) return E_INVALIDARG;
        // The collection holds a single type, looked up by its id without regard to case; a
        // numeric index is turned into text and does not match by position.
        if (!EqualsNoCase(name, bind::kSmtpSourceType)) return S_FALSE;
        EventSourceType* p = nullptr;
        HRESULT hr = EventSourceType::CreateObject(&p);
        if (SUCCEEDED(hr)) *type = p;
        return hr;
    }
    HRESULT get_Count(long* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
};

class EventManager final : public ComObject<EventManager, IEventManager> {
public:
    HRESULT get_SourceTypes(IEventSourceTypes** types) override {
        if (!types) return E_POINTER;
        *types = nullptr;
        EventSourceTypes* p = nullptr;
        HRESULT hr = EventSourceTypes::CreateObject(&p);
        if (SUCCEEDED(hr)) *types = p;
        return hr;
    }
};

// Only the manager can be created by class id; the other objects are reached through it, because
// they need a source, an event type or a binding to start from.
const ClassEntry kClasses[] = {
    {&CLSID_CEventManager, &NewFactory<EventManager>},
};

}  // namespace
}  // namespace platform::seo

TVG_COM_SERVER(platform::seo::kClasses, 101)
