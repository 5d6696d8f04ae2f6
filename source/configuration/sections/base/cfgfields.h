// The field tree of a configuration section: a record of typed fields that loads
// itself from a section element and saves itself into one. Every section library
// compiles this in and declares its fields as members of CCfgRecord subclasses:
//
//   struct RegionRecord : CCfgRecord {
//       RegionRecord() : CCfgRecord(u"item") {}
//       CCfgString bs{u"bs", this};
//   };
//
// A field joins its record at the front of the record's list, so a record writes
// its elements in the reverse of the order in which the fields are declared.
// Loading resets every field first; an element that names no field is skipped.
//
// Failures: a field whose text does not convert fails the record's load with the
// conversion's HRESULT (fields loaded before it keep their values, later ones their
// defaults); a checked string that fails its test fails with E_UNEXPECTED; a time
// stamp that does not parse loads as 0 without failing. DOM failures are returned.
//
// Thread-safety: none. The section object serialises every use through the lock of
// its CCfgSubsetData.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/xml.h"

class CCfgRecord;

class CCfgNode {
public:
    // `name` is the element name and must outlive the node (a literal).
    CCfgNode(const char16_t* name, CCfgRecord* owner);
    CCfgNode(const CCfgNode&) = delete;
    CCfgNode& operator=(const CCfgNode&) = delete;
    virtual ~CCfgNode() = default;

    virtual HRESULT Load(const platform::xml::Node& element) = 0;
    virtual HRESULT Save(const platform::xml::Node& element) = 0;
    virtual void Reset() = 0;

    const char16_t* Name() const { return m_name; }
    CCfgNode* Next() const { return m_next; }

    // Records kept by a record list are shared through this count; a node made with
    // `new` is deleted by the Release that drops the count to zero.
    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    friend class CCfgRecord;
    const char16_t* m_name;
    std::atomic<long> m_refs{1};
    CCfgNode* m_next = nullptr;
};

class CCfgRecord : public CCfgNode {
public:
    explicit CCfgRecord(const char16_t* name, CCfgRecord* owner = nullptr)
        : CCfgNode(name, owner) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override;
    virtual HRESULT AfterLoad() { return S_OK; }

    CCfgNode* First() const { return m_first; }

private:
    friend class CCfgNode;
    CCfgNode* m_first = nullptr;
};

// ---- Value fields -------------------------------------------------------------------

// The text of a value element: its text children concatenated in document order.
std::u16string CfgValueText(const platform::xml::Node& element);
// Appends one text node holding `text` to the element.
HRESULT CfgWriteValueText(const platform::xml::Node& element, std::u16string_view text);

// Numbers go through the automation conversions, so their texts and failures are
// those of VariantChangeType (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW).
template <class T, VARTYPE VT>
class CCfgNumber : public CCfgNode {
public:
    CCfgNumber(const char16_t* name, CCfgRecord* owner, T def = T{})
        : CCfgNode(name, owner), m_value(def), m_default(def) {}

    HRESULT Load(const platform::xml::Node& element) override {
        T v{};
        HRESULT hr = FromText(CfgValueText(element), &v);
        if (FAILED(hr)) return hr;
        m_value = v;
        return Validate();
    }
    HRESULT Save(const platform::xml::Node& element) override {
        std::u16string text;
        HRESULT hr = ToText(m_value, &text);
        if (FAILED(hr)) return hr;
        return CfgWriteValueText(element, text);
    }
    void Reset() override { m_value = m_default; }

    T Get() const { return m_value; }
    void Set(T v) { m_value = v; }
    T Default() const { return m_default; }

    static HRESULT FromText(std::u16string_view text, T* out);
    static HRESULT ToText(T v, std::u16string* out);

protected:
    virtual HRESULT Validate() { return S_OK; }

private:
    T m_value;
    T m_default;
};

using CCfgDword = CCfgNumber<DWORD, VT_UI4>;
using CCfgLong = CCfgNumber<LONG, VT_I4>;
using CCfgInt = CCfgNumber<INT, VT_INT>;

// A CCfgDword whose load fails with E_UNEXPECTED outside [lo, hi]; the value read
// stays in the field.
class CCfgCheckedDword : public CCfgDword {
public:
    CCfgCheckedDword(const char16_t* name, CCfgRecord* owner, DWORD def, DWORD lo, DWORD hi)
        : CCfgDword(name, owner, def), m_lo(lo), m_hi(hi) {}
    bool InRange(DWORD v) const { return v >= m_lo && v <= m_hi; }

protected:
    HRESULT Validate() override { return InRange(Get()) ? S_OK : E_UNEXPECTED; }

private:
    DWORD m_lo, m_hi;
};

// Line breaks of a loaded string come back as CR LF whatever the parser delivered.
std::u16string CfgNormaliseLineBreaks(std::u16string_view text);

// Whether the configuration file can hold the text: the characters of XML 1.0, so no
// control character but tab, line feed and carriage return, and surrogates only in
// pairs. Anything else would make the whole section unreadable once written.
bool CfgTextStorable(std::u16string_view text);

class CCfgString : public CCfgNode {
public:
    CCfgString(const char16_t* name, CCfgRecord* owner, std::u16string_view def = {})
        : CCfgNode(name, owner), m_value(def), m_default(def) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override { m_value = m_default; }

    const std::u16string& Get() const { return m_value; }
    // E_INVALIDARG, and the value unchanged, for a text the file cannot hold.
    [[nodiscard]] HRESULT Set(std::u16string_view v) {
        if (!CfgTextStorable(v)) return E_INVALIDARG;
        m_value.assign(v.data(), v.size());
        return S_OK;
    }
    // A null BSTR is the empty string.
    [[nodiscard]] HRESULT SetBstr(BSTR v) { return Set(platform::BstrView(v)); }
    // A new BSTR copy; null when it cannot be allocated.
    BSTR Copy() const { return SysAllocStringLen(m_value.data(), UINT(m_value.size())); }

protected:
    virtual HRESULT Validate() { return S_OK; }

private:
    std::u16string m_value;
    std::u16string m_default;
};

// A string with a test named by its section; a loaded text that fails the test
// fails the load with E_UNEXPECTED.
class CCfgCheckedString : public CCfgString {
public:
    using Test = bool (*)(std::u16string_view);
    CCfgCheckedString(const char16_t* name, CCfgRecord* owner, Test test,
                      std::u16string_view def = {})
        : CCfgString(name, owner, def), m_test(test) {}
    bool Accepts(std::u16string_view v) const { return m_test(v); }

protected:
    HRESULT Validate() override { return m_test(Get()) ? S_OK : E_UNEXPECTED; }

private:
    Test m_test;
};

// "dd/MM/yyyy hh:mm:ss:mmm:tttt", UTC; the empty text when the time has no calendar
// form.
std::u16string FileTimeToCfgText(const FILETIME& ft);
// 3, 5, 6, 7 or 8 numbers are accepted; anything else (or a date that does not
// exist) gives the zero FILETIME.
FILETIME CfgTextToFileTime(std::u16string_view text);

class CCfgFileTime : public CCfgNode {
public:
    CCfgFileTime(const char16_t* name, CCfgRecord* owner, FILETIME def = {})
        : CCfgNode(name, owner), m_value(def), m_default(def) {}

    HRESULT Load(const platform::xml::Node& element) override {
        m_value = CfgTextToFileTime(CfgValueText(element));
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        return CfgWriteValueText(element, FileTimeToCfgText(m_value));
    }
    void Reset() override { m_value = m_default; }

    FILETIME Get() const { return m_value; }
    void Set(const FILETIME& v) { m_value = v; }

private:
    FILETIME m_value;
    FILETIME m_default;
};

class CCfgGuid : public CCfgNode {
public:
    CCfgGuid(const char16_t* name, CCfgRecord* owner, const GUID& def = GUID_NULL)
        : CCfgNode(name, owner), m_value(def), m_default(def) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override { m_value = m_default; }

    const GUID& Get() const { return m_value; }
    void Set(const GUID& v) { m_value = v; }

private:
    GUID m_value;
    GUID m_default;
};

// ---- Record lists -------------------------------------------------------------------

// A shared reference to a record held by a list.
template <class R>
class CCfgRecordRef {
public:
    CCfgRecordRef() = default;
    // Takes over the reference of a record made with `new`.
    static CCfgRecordRef Adopt(R* r) {
        CCfgRecordRef ref;
        ref.m_p = r;
        return ref;
    }
    CCfgRecordRef(const CCfgRecordRef& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    CCfgRecordRef(CCfgRecordRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CCfgRecordRef& operator=(CCfgRecordRef o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CCfgRecordRef() {
        if (m_p) m_p->Release();
    }
    R* get() const { return m_p; }
    R* operator->() const { return m_p; }
    R& operator*() const { return *m_p; }

private:
    R* m_p = nullptr;
};

// Base of every record list: knows its item elements and how to make a record.
class CCfgRecordListBase : public CCfgNode {
public:
    using CCfgNode::CCfgNode;
    static constexpr const char16_t* kItemName = u"item";
};

template <class R>
class CCfgRecordList : public CCfgRecordListBase {
public:
    using Record = R;
    using Items = std::vector<CCfgRecordRef<R>>;

    CCfgRecordList(const char16_t* name, CCfgRecord* owner) : CCfgRecordListBase(name, owner) {}

    // A new record of the list's type with that type's defaults; null when memory
    // runs out.
    static CCfgRecordRef<R> NewRecord() { return CCfgRecordRef<R>::Adopt(new (std::nothrow) R()); }

    HRESULT Load(const platform::xml::Node& element) override {
        m_items.clear();
        for (platform::xml::Node child = element.firstChild(); child; child = child.nextSibling()) {
            CCfgRecordRef<R> r = NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            HRESULT hr = r->Load(child);
            if (FAILED(hr)) return hr;
            m_items.push_back(std::move(r));
        }
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        platform::xml::Document doc = element.ownerDocument();
        for (const auto& r : m_items) {
            platform::xml::Node item = doc.createElement(kItemName);
            if (!item) return E_OUTOFMEMORY;
            HRESULT hr = element.appendChild(item);
            if (FAILED(hr)) return hr;
            hr = r->Save(item);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void Reset() override { m_items.clear(); }

    const Items& items() const { return m_items; }
    Items& items() { return m_items; }
    // Replaces the whole list in one step.
    void Replace(Items next) { m_items = std::move(next); }

private:
    Items m_items;
};

// ---- Helpers for the typed methods -------------------------------------------------

// An array of `count` elements from the COM task allocator (an allocation of 0
// bytes for an empty list). Null when it cannot be made.
template <class T>
T* CfgTaskAllocArray(std::size_t count) {
    return static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
}
