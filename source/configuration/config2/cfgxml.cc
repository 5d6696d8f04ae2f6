// XML reading and writing for the configuration manager, on the platform's DOM.
//
// Documents are loaded with white space preserved: an item's content is written back
// exactly as it was read, blanks inside it included. A configuration file may carry
// internal entities in its own DTD; they are kept as references and never expanded.
#include "configuration/config2/cfgxml.h"

#include <climits>

#include "platform/xml.h"

namespace Config::xml {
namespace {

using platform::xml::Document;
using platform::xml::Node;

bool IsBlankText(const Node& n) {
    if (n.nodeType() != platform::xml::NODE_TEXT) return false;
    for (char16_t c : n.nodeValue().value_or(std::u16string()))
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
    return true;
}

std::vector<std::pair<std::u16string, std::u16string>> Attributes(const Node& n) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (const Node& a : n.attributes())
        out.emplace_back(a.nodeName(), a.nodeValue().value_or(u""));
    return out;
}

Element ToElement(const Node& n) {
    Element e;
    e.name = n.nodeName();
    e.attributes = Attributes(n);
    for (Node c = n.firstChild(); c; c = c.nextSibling())
        if (c.nodeType() == platform::xml::NODE_ELEMENT) e.children.push_back(ToElement(c));
    return e;
}

// True when the node or anything below it (attribute values included) refers to an
// entity. Such a node cannot be kept: the file is written back without its DTD, so the
// reference would no longer resolve and the rewritten file would not load.
bool RefersToEntity(const Node& n) {
    if (n.nodeType() == platform::xml::NODE_ENTITY_REFERENCE) return true;
    for (const Node& a : n.attributes())
        for (Node v = a.firstChild(); v; v = v.nextSibling())
            if (v.nodeType() == platform::xml::NODE_ENTITY_REFERENCE) return true;
    for (Node c = n.firstChild(); c; c = c.nextSibling())
        if (RefersToEntity(c)) return true;
    return false;
}

// The document element of a text, or a null node when it does not load.
Node LoadText(Document& doc, std::u16string_view text) {
    doc.put_preserveWhiteSpace(true);
    if (doc.loadXML(text) != S_OK) return Node();
    return doc.documentElement();
}

const std::u16string* FindAttr(const std::vector<std::pair<std::u16string, std::u16string>>& a,
                               std::u16string_view name) {
    for (auto& [k, v] : a)
        if (k == name) return &v;
    return nullptr;
}

}  // namespace

const std::u16string* Element::Attribute(std::u16string_view attr) const {
    return FindAttr(attributes, attr);
}
const std::u16string* FileChild::Attribute(std::u16string_view attr) const {
    return FindAttr(attributes, attr);
}

std::optional<Element> ParseText(std::u16string_view text) {
    Document doc;
    Node root = LoadText(doc, text);
    if (!root) return std::nullopt;
    return ToElement(root);
}

std::optional<std::u16string> CanonicalElementText(std::u16string_view text) {
    Document doc;
    Node root = LoadText(doc, text);
    if (!root) return std::nullopt;
    return root.xml();
}

FileParse ParseFile(const std::string& bytes, File& out) {
    out = File{};
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX))
        return FileParse::kNotWellFormed;
    Document doc;
    doc.put_preserveWhiteSpace(true);
    doc.put_internalEntitiesAllowed(true);
    if (doc.loadBytes(bytes.data(), bytes.size()) != S_OK) return FileParse::kNotWellFormed;
    Node root = doc.documentElement();
    if (!root) return FileParse::kNotWellFormed;
    if (RefersToEntity(root)) return FileParse::kEntityReference;
    out.rootName = root.nodeName();
    out.rootAttributes = Attributes(root);
    for (Node c = root.firstChild(); c; c = c.nextSibling()) {
        if (IsBlankText(c)) continue;
        FileChild child;
        child.isElement = c.nodeType() == platform::xml::NODE_ELEMENT;
        child.xml = c.xml();
        if (child.isElement) {
            child.name = c.nodeName();
            child.attributes = Attributes(c);
            for (Node k = c.firstChild(); k; k = k.nextSibling()) {
                if (IsBlankText(k)) continue;
                child.content = k.xml();
                break;
            }
        }
        out.children.push_back(std::move(child));
    }
    return FileParse::kOk;
}

std::u16string EscapeAttribute(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'\t':
                out += u"&#9;";
                break;
            case u'\n':
                out += u"&#10;";
                break;
            case u'\r':
                out += u"&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::u16string EscapeText(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'\r':
                out += u"&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

HRESULT EncodeWindows1251(std::u16string_view s, std::string* out) {
    // The converter stops at a character XML cannot hold and answers success with
    // what it had: such a text is refused instead of written cut short.
    if (!StorableName(s)) {
        out->clear();
        return E_INVALIDARG;
    }
    HRESULT hr = platform::xml::EncodeText(s, "Windows-1251", out);
    if (FAILED(hr)) out->clear();
    return hr;
}

bool StorableName(std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return false;
        if (c == 0xFFFE || c == 0xFFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace Config::xml
