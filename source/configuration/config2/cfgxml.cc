// XML reading and writing for the configuration manager, on libxml2.
#include "configuration/config2/cfgxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <cstring>
#include <mutex>

#include "platform/text.h"

namespace Config::xml {
namespace {

// No network, no DTD loading, no entity substitution, no noise on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct DocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

std::u16string FromXml(const xmlChar* s) {
    return s ? platform::ToUtf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

bool IsBlankText(xmlNode* n) {
    if (n->type != XML_TEXT_NODE) return false;
    for (const xmlChar* p = n->content; p && *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

std::vector<std::pair<std::u16string, std::u16string>> Attributes(xmlNode* n) {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (xmlAttr* a = n->properties; a; a = a->next) {
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        out.emplace_back(FromXml(a->name), FromXml(v));
        xmlFree(v);
    }
    return out;
}

// The node serialised in UTF-8 (characters kept, markup escaped), as UTF-16.
std::u16string Serialise(xmlNode* n) {
    xmlBuffer* buf = xmlBufferCreate();
    if (!buf) throw std::bad_alloc();
    xmlSaveCtxt* ctx = xmlSaveToBuffer(buf, "UTF-8", XML_SAVE_NO_DECL);
    if (!ctx) {
        xmlBufferFree(buf);
        throw std::bad_alloc();
    }
    xmlSaveTree(ctx, n);
    xmlSaveClose(ctx);
    std::u16string out = platform::ToUtf16(
        std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

Element ToElement(xmlNode* n) {
    Element e;
    e.name = FromXml(n->name);
    e.attributes = Attributes(n);
    for (xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) e.children.push_back(ToElement(c));
    return e;
}

DocPtr ParseUtf16(std::u16string_view text) {
    InitOnce();
    std::string utf8 = platform::ToUtf8(text);
    if (utf8.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    return DocPtr(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                kParseOptions));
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
    DocPtr doc = ParseUtf16(text);
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return std::nullopt;
    return ToElement(root);
}

std::optional<std::u16string> CanonicalElementText(std::u16string_view text) {
    DocPtr doc = ParseUtf16(text);
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return std::nullopt;
    return Serialise(root);
}

FileParse ParseFile(const std::string& bytes, File& out) {
    InitOnce();
    out = File{};
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX))
        return FileParse::kNotWellFormed;
    DocPtr doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                             kParseOptions));
    if (!doc) return FileParse::kNotWellFormed;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return FileParse::kNotWellFormed;
    out.rootName = FromXml(root->name);
    out.rootAttributes = Attributes(root);
    for (xmlNode* c = root->children; c; c = c->next) {
        if (IsBlankText(c)) continue;
        FileChild child;
        child.isElement = c->type == XML_ELEMENT_NODE;
        child.xml = Serialise(c);
        if (child.isElement) {
            child.name = FromXml(c->name);
            child.attributes = Attributes(c);
            for (xmlNode* k = c->children; k; k = k->next) {
                if (IsBlankText(k)) continue;
                child.content = Serialise(k);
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
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"': out += u"&quot;"; break;
            case u'\t': out += u"&#9;"; break;
            case u'\n': out += u"&#10;"; break;
            case u'\r': out += u"&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

std::u16string EscapeText(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'\r': out += u"&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string EncodeWindows1251(std::u16string_view s) {
    static const char16_t kHigh[128] = {
        0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
        0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
        0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
        0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
        0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};
    // Cyrillic А..я (0xC0..0xFF) is contiguous and handled below.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        if (c >= 0x0410 && c <= 0x044F) {
            out += static_cast<char>(0xC0 + (c - 0x0410));
            continue;
        }
        int found = -1;
        for (int k = 0; k < 64; ++k)
            if (kHigh[k] == c) {
                found = k;
                break;
            }
        if (found >= 0) {
            out += static_cast<char>(0x80 + found);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        out += "&#" + std::to_string(static_cast<unsigned long>(c)) + ";";
    }
    return out;
}

}  // namespace Config::xml
