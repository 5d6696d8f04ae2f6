// XSLT 1.0 through libxslt. Sheets and sources are copied out of their documents
// under their locks, so a transform never holds two document locks and never
// changes the caller's trees. Every transform runs with file writes, folder
// creation and network access forbidden; documents a sheet loads (imports,
// document()) are read by the same safe parser as everything else, local files only.
//
// Failures: a sheet that does not compile or a run that reports an error gives
// XML_E_XSLT; nothing partial is handed out.

#include <libxml/uri.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/text.h"
#include "xml_internal.h"

namespace platform::xml {
namespace {

xsltSecurityPrefsPtr g_prefs = nullptr;

void SilentXslt(void*, const char*, ...) {}

// A URI with a scheme other than file: (network or anything else libxml2 might
// know how to fetch).
bool IsNonFileUri(const char* uri) {
    const char* colon = std::strchr(uri, ':');
    if (!colon) return false;
    std::string scheme(uri, colon);
    if (scheme.empty()) return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;  // a colon later in a plain path
    scheme = platform::AsciiLower(scheme);
    return scheme != "file";
}

xmlDocPtr SafeLoader(const xmlChar* uri, xmlDictPtr dict, int, void*, xsltLoadType) {
    if (!uri) return nullptr;
    const char* u = reinterpret_cast<const char*>(uri);
    if (IsNonFileUri(u)) return nullptr;
    std::string path = u;
    if (path.rfind("file://", 0) == 0) {
        char* unescaped = xmlURIUnescapeString(u + 7, 0, nullptr);
        if (!unescaped) return nullptr;
        path = unescaped;
        xmlFree(unescaped);
    }
    return SafeParseFile(path.c_str(), dict, nullptr);
}

struct StyleHolder {
    xsltStylesheetPtr p = nullptr;
    ~StyleHolder() {
        if (p) xsltFreeStylesheet(p);
    }
};

struct DocHolder {
    xmlDocPtr p = nullptr;
    ~DocHolder() {
        if (p) xmlFreeDoc(p);
    }
};

// A private copy of a node as a document of its own (the node itself when it is a
// document, else a document whose root element is a copy of it).
HRESULT CopyAsDocument(const Node& n, DocHolder* out) {
    const auto& st = Access::State(n);
    std::lock_guard lock(st->mu);
    xmlNodePtr raw = Access::Raw(n);
    if (raw->type == XML_DOCUMENT_NODE || raw->type == XML_HTML_DOCUMENT_NODE) {
        out->p = xmlCopyDoc(reinterpret_cast<xmlDocPtr>(raw), 1);
        return out->p ? S_OK : E_OUTOFMEMORY;
    }
    if (raw->type != XML_ELEMENT_NODE) return E_INVALIDARG;
    out->p = xmlNewDoc(BAD_CAST "1.0");
    if (!out->p) return E_OUTOFMEMORY;
    xmlNodePtr root = xmlDocCopyNode(raw, out->p, 1);
    if (!root) return E_OUTOFMEMORY;
    xmlDocSetRootElement(out->p, root);
    return S_OK;
}

// Runs the transform; `result` receives the result document, `style` the compiled sheet.
HRESULT Run(const Node& source, const Node& stylesheet, const Node::Params& params,
            StyleHolder* style, DocHolder* result) {
    EnsureLibrary();
    if (!source || !stylesheet) return E_POINTER;
    DocHolder sheet, src;
    HRESULT hr = CopyAsDocument(stylesheet, &sheet);
    if (FAILED(hr)) return hr;
    hr = CopyAsDocument(source, &src);
    if (FAILED(hr)) return hr;

    style->p = xsltParseStylesheetDoc(sheet.p);
    if (!style->p) return XML_E_XSLT;  // the document stays ours and is freed with `sheet`
    sheet.p = nullptr;                 // now owned by the stylesheet

    xsltTransformContextPtr ctxt = xsltNewTransformContext(style->p, src.p);
    if (!ctxt) return E_OUTOFMEMORY;
    xsltSetTransformErrorFunc(ctxt, nullptr, SilentXslt);
    xsltSetCtxtSecurityPrefs(g_prefs, ctxt);
    xsltSetCtxtParseOptions(ctxt, SafeParseOptions());

    // Parameters go in as string values, never as expressions, so their text cannot
    // change what the sheet computes.
    std::vector<std::string> texts;
    texts.reserve(params.size() * 2);
    for (const auto& [name, value] : params) {
        texts.push_back(ToXml(name));
        texts.push_back(ToXml(value));
    }
    std::vector<const char*> ptrs;
    for (const auto& t : texts) ptrs.push_back(t.c_str());
    ptrs.push_back(nullptr);
    if (!params.empty() && xsltQuoteUserParams(ctxt, ptrs.data()) != 0) {
        xsltFreeTransformContext(ctxt);
        return E_INVALIDARG;
    }
    result->p = xsltApplyStylesheetUser(style->p, src.p, nullptr, nullptr, nullptr, ctxt);
    bool failed =
        !result->p || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED;
    xsltFreeTransformContext(ctxt);
    if (failed) {
        if (result->p) xmlFreeDoc(result->p);
        result->p = nullptr;
        return XML_E_XSLT;
    }
    return S_OK;
}

}  // namespace

void InitXslt() {
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, SilentXslt);
    xsltSetLoaderFunc(SafeLoader);
    g_prefs = xsltNewSecurityPrefs();
    if (!g_prefs) throw std::bad_alloc();
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(g_prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    // Imports and includes are checked against the default preferences.
    xsltSetDefaultSecurityPrefs(g_prefs);
}

HRESULT Node::transformNode(const Node& stylesheet, std::u16string* out,
                            const Params& params) const {
    if (!out) return E_POINTER;
    out->clear();
    StyleHolder style;
    DocHolder result;
    HRESULT hr = Run(*this, stylesheet, params, &style, &result);
    if (FAILED(hr)) return hr;
    // No encoder on the buffer: the text stays UTF-8 whatever the sheet's output
    // encoding says, and becomes UTF-16 below.
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return E_OUTOFMEMORY;
    int written = xsltSaveResultTo(buf, result.p, style.p);
    xmlOutputBufferFlush(buf);
    const xmlChar* content = xmlOutputBufferGetContent(buf);
    std::size_t size = xmlOutputBufferGetSize(buf);
    std::string text =
        content ? std::string(reinterpret_cast<const char*>(content), size) : std::string();
    xmlOutputBufferClose(buf);
    if (written < 0) return XML_E_XSLT;
    *out = ToUtf16(text);
    return S_OK;
}

HRESULT Node::transformNodeToObject(const Node& stylesheet, Document& out,
                                    const Params& params) const {
    StyleHolder style;
    DocHolder result;
    HRESULT hr = Run(*this, stylesheet, params, &style, &result);
    if (FAILED(hr)) return hr;
    auto tree = detail::AdoptTree(result.p);
    result.p = nullptr;
    const auto& st = Access::State(out);
    std::lock_guard lock(st->mu);
    st->tree = std::move(tree);
    st->parseError = ParseError{};
    return S_OK;
}

}  // namespace platform::xml
