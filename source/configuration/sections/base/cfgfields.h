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

    const char16_t* Name() const { return name_; }
    CCfgNode* Next() const { return next_; }

    // Records kept by a record list are shared through this count; a node made with
    // `new` is deleted by the Release that drops the count to zero.
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    friend class CCfgRecord;
    const char16_t* name_;
    std::atomic<long> refs_{1};
    CCfgNode* next_ = nullptr;
};

class CCfgRecord : public CCfgNode {
public:
    explicit CCfgRecord(const char16_t* name, CCfgRecord* owner = nullptr)
        : CCfgNode(name, owner) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override;
    virtual HRESULT AfterLoad() { return S_OK; }

    CCfgNode* First() const { return first_; }

private:
    friend class CCfgNode;
    CCfgNode* first_ = nullptr;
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
        : CCfgNode(name, owner), value_(def), default_(def) {}

    HRESULT Load(const platform::xml::Node& element) override {
        T v{};
        HRESULT hr = FromText(CfgValueText(element), &v);
        if (FAILED(hr)) return hr;
        value_ = v;
        return Validate();
    }
    HRESULT Save(const platform::xml::Node& element) override {
        std::u16string text;
        HRESULT hr = ToText(value_, &text);
        if (FAILED(hr)) return hr;
        return CfgWriteValueText(element, text);
    }
    void Reset() override { value_ = default_; }

    T Get() const { return value_; }
    void Set(T v) { value_ = v; }
    T Default() const { return default_; }

    static HRESULT FromText(std::u16string_view text, T* out);
    static HRESULT ToText(T v, std::u16string* out);

protected:
    virtual HRESULT Validate() { return S_OK; }

private:
    T value_;
    T default_;
};

using CCfgDword = CCfgNumber<DWORD, VT_UI4>;
using CCfgLong = CCfgNumber<LONG, VT_I4>;
using CCfgInt = CCfgNumber<INT, VT_INT>;

// A CCfgDword whose load fails with E_UNEXPECTED outside [lo, hi]; the value read
// stays in the field.
class CCfgCheckedDword : public CCfgDword {
public:
    CCfgCheckedDword(const char16_t* name, CCfgRecord* owner, DWORD def, DWORD lo, DWORD hi)
        : CCfgDword(name, owner, def), lo_(lo), hi_(hi) {}
    bool InRange(DWORD v) const { return v >= lo_ && v <= hi_; }

protected:
    HRESULT Validate() override { return InRange(Get()) ? S_OK : E_UNEXPECTED; }

private:
    DWORD lo_, hi_;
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
        : CCfgNode(name, owner), value_(def), default_(def) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override { value_ = default_; }

    const std::u16string& Get() const { return value_; }
    // E_INVALIDARG, and the value unchanged, for a text the file cannot hold.
    [[nodiscard]] HRESULT Set(std::u16string_view v) {
        if (!CfgTextStorable(v)) return E_INVALIDARG;
        value_.assign(v.data(), v.size());
        return S_OK;
    }
    // A null BSTR is the empty string.
    [[nodiscard]] HRESULT SetBstr(BSTR v) { return Set(platform::BstrView(v)); }
    // A new BSTR copy; null when it cannot be allocated.
    BSTR Copy() const { return SysAllocStringLen(value_.data(), UINT(value_.size())); }

protected:
    virtual HRESULT Validate() { return S_OK; }

private:
    std::u16string value_;
    std::u16string default_;
};

// A string with a test named by its section; a loaded text that fails the test
// fails the load with E_UNEXPECTED.
class CCfgCheckedString : public CCfgString {
public:
    using Test = bool (*)(std::u16string_view);
    CCfgCheckedString(const char16_t* name, CCfgRecord* owner, Test test,
                      std::u16string_view def = {})
        : CCfgString(name, owner, def), test_(test) {}
    bool Accepts(std::u16string_view v) const { return test_(v); }

protected:
    HRESULT Validate() override { return test_(Get()) ? S_OK : E_UNEXPECTED; }

private:
    Test test_;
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
        : CCfgNode(name, owner), value_(def), default_(def) {}

    HRESULT Load(const platform::xml::Node& element) override {
        value_ = CfgTextToFileTime(CfgValueText(element));
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        return CfgWriteValueText(element, FileTimeToCfgText(value_));
    }
    void Reset() override { value_ = default_; }

    FILETIME Get() const { return value_; }
    void Set(const FILETIME& v) { value_ = v; }

private:
    FILETIME value_;
    FILETIME default_;
};

class CCfgGuid : public CCfgNode {
public:
    CCfgGuid(const char16_t* name, CCfgRecord* owner, const GUID& def = GUID_NULL)
        : CCfgNode(name, owner), value_(def), default_(def) {}

    HRESULT Load(const platform::xml::Node& element) override;
    HRESULT Save(const platform::xml::Node& element) override;
    void Reset() override { value_ = default_; }

    const GUID& Get() const { return value_; }
    void Set(const GUID& v) { value_ = v; }

private:
    GUID value_;
    GUID default_;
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
        ref.p_ = r;
        return ref;
    }
    CCfgRecordRef(const CCfgRecordRef& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    CCfgRecordRef(CCfgRecordRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    CCfgRecordRef& operator=(CCfgRecordRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~CCfgRecordRef() {
        if (p_) p_->Release();
    }
    R* get() const { return p_; }
    R* operator->() const { return p_; }
    R& operator*() const { return *p_; }

private:
    R* p_ = nullptr;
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
        items_.clear();
        for (platform::xml::Node child = element.firstChild(); child; child = child.nextSibling()) {
            CCfgRecordRef<R> r = NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            HRESULT hr = r->Load(child);
            if (FAILED(hr)) return hr;
            items_.push_back(std::move(r));
        }
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        platform::xml::Document doc = element.ownerDocument();
        for (const auto& r : items_) {
            platform::xml::Node item = doc.createElement(kItemName);
            if (!item) return E_OUTOFMEMORY;
            HRESULT hr = element.appendChild(item);
            if (FAILED(hr)) return hr;
            hr = r->Save(item);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void Reset() override { items_.clear(); }

    const Items& items() const { return items_; }
    Items& items() { return items_; }
    // Replaces the whole list in one step.
    void Replace(Items next) { items_ = std::move(next); }

private:
    Items items_;
};

// ---- Helpers for the typed methods -------------------------------------------------

// An array of `count` elements from the COM task allocator (an allocation of 0
// bytes for an empty list). Null when it cannot be made.
template <class T>
T* CfgTaskAllocArray(std::size_t count) {
    return static_cast<T*>(CoTaskMemAlloc(count * sizeof(T)));
}
