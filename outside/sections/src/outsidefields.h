// Field kinds the outside sections add to the section base: lists whose items are
// named elements (as in the install configuration: <NoScanType>, <Action>,
// <Trigger>, ...), lists of plain numbers and of plain texts, and the macros that
// spell the typed getters and setters of single fields with the base's accessors.
//
// Thread-safety: none of its own; the section object's lock covers every use.
#pragma once

#include <string>
#include <vector>

#include "cfgsubset.h"

namespace outsidecfg {

// Child elements of `element` that are elements (text, comments and processing
// instructions between items are skipped).
template <class F>
HRESULT ForEachChildElement(const platform::xml::Node& element, F&& f) {
    for (platform::xml::Node c = element.firstChild(); c; c = c.nextSibling()) {
        if (c.nodeType() != platform::xml::NODE_ELEMENT) continue;
        HRESULT hr = f(c);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

inline HRESULT AppendItem(const platform::xml::Node& element, const char16_t* name,
                          platform::xml::Node* item) {
    *item = element.ownerDocument().createElement(name);
    if (!*item) return E_OUTOFMEMORY;
    return element.appendChild(*item);
}

// A list of records written as <ItemName> children.
template <class R, const char16_t* ItemName>
class CfgItemList : public CCfgRecordList<R> {
public:
    using CCfgRecordList<R>::CCfgRecordList;
    HRESULT Load(const platform::xml::Node& element) override {
        typename CCfgRecordList<R>::Items next;
        HRESULT hr = ForEachChildElement(element, [&](const platform::xml::Node& c) {
            auto r = CCfgRecordList<R>::NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            HRESULT h = r->Load(c);
            if (SUCCEEDED(h)) next.push_back(std::move(r));
            return h;
        });
        if (FAILED(hr)) return hr;
        this->Replace(std::move(next));
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        for (const auto& r : this->items()) {
            platform::xml::Node item;
            HRESULT hr = AppendItem(element, ItemName, &item);
            if (FAILED(hr)) return hr;
            hr = r->Save(item);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
};

// A list of numbers written as <ItemName>n</ItemName> children.
template <const char16_t* ItemName>
class CfgDwordList : public CCfgNode {
public:
    using CCfgNode::CCfgNode;
    HRESULT Load(const platform::xml::Node& element) override {
        std::vector<DWORD> next;
        HRESULT hr = ForEachChildElement(element, [&](const platform::xml::Node& c) {
            DWORD v = 0;
            HRESULT h = CCfgDword::FromText(CfgValueText(c), &v);
            if (SUCCEEDED(h)) next.push_back(v);
            return h;
        });
        if (FAILED(hr)) return hr;
        values_ = std::move(next);
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        for (DWORD v : values_) {
            std::u16string text;
            HRESULT hr = CCfgDword::ToText(v, &text);
            platform::xml::Node item;
            if (SUCCEEDED(hr)) hr = AppendItem(element, ItemName, &item);
            if (SUCCEEDED(hr)) hr = CfgWriteValueText(item, text);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void Reset() override { values_.clear(); }
    std::vector<DWORD>& values() { return values_; }

private:
    std::vector<DWORD> values_;
};

// A list of texts written as <ItemName>text</ItemName> children.
template <const char16_t* ItemName>
class CfgStringList : public CCfgNode {
public:
    using CCfgNode::CCfgNode;
    HRESULT Load(const platform::xml::Node& element) override {
        std::vector<std::u16string> next;
        HRESULT hr = ForEachChildElement(element, [&](const platform::xml::Node& c) {
            next.push_back(CfgNormaliseLineBreaks(CfgValueText(c)));
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        values_ = std::move(next);
        return S_OK;
    }
    HRESULT Save(const platform::xml::Node& element) override {
        for (const auto& v : values_) {
            platform::xml::Node item;
            HRESULT hr = AppendItem(element, ItemName, &item);
            if (SUCCEEDED(hr)) hr = CfgWriteValueText(item, v);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void Reset() override { values_.clear(); }
    std::vector<std::u16string>& values() { return values_; }

private:
    std::vector<std::u16string> values_;
};

// The section base's text rules (cfgsubset.h).
using cfgsection::CopyOut;

}  // namespace outsidecfg

// Typed accessors of one field of m_data.root.
#define OCFG_FIELD(T, getName, setName, field)                       \
    HRESULT getName(T* p) override {                                 \
        return ::cfgsection::GetField(m_data, m_data.root.field, p); \
    }                                                                \
    HRESULT setName(T v) override {                                  \
        return ::cfgsection::SetField(m_data, m_data.root.field, v); \
    }
#define OCFG_DWORD(getName, setName, field) OCFG_FIELD(DWORD, getName, setName, field)
#define OCFG_LONG(getName, setName, field) OCFG_FIELD(LONG, getName, setName, field)
#define OCFG_STRING(getName, setName, field) OCFG_FIELD(BSTR, getName, setName, field)
// Dispatch table rows for a getter/setter pair.
#define OCFG_DISP_PAIR(Impl, getName, setName, id)    \
    TVG_DISP_MEMBER(Impl, u## #getName, id, getName), \
        TVG_DISP_MEMBER(Impl, u## #setName, (id) + 1, setName)
