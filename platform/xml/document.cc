// Documents: libxml2 start-up, the safe parser, loading (text, bytes, files) with
// whitespace dropping and the XML declaration kept as a node, and saving in the
// declared encoding with character references for what the encoding cannot hold.
//
// Failures: loads report "not loaded" as S_FALSE with the reason in parseError;
// saves return the system error of the failed write and leave the old file intact.

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "xml_internal.h"

namespace platform::xml {

void InitXslt();  // xslt.cc

namespace {

void SilentGeneric(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}

struct ParseFlags {
    bool allowInternal = false;
    bool entityRefused = false;
};

void Refuse(xmlParserCtxtPtr ctxt) {
    if (auto* flags = static_cast<ParseFlags*>(ctxt->_private)) flags->entityRefused = true;
    xmlStopParser(ctxt);
}

void EntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId,
                const xmlChar* systemId, xmlChar* content) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* flags = static_cast<ParseFlags*>(ctxt->_private);
    if (flags && flags->allowInternal && type == XML_INTERNAL_GENERAL_ENTITY) {
        // Recorded so that references to it parse; it is never substituted.
        xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
        return;
    }
    Refuse(ctxt);
}

void RefuseUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*,
                              const xmlChar*) {
    Refuse(static_cast<xmlParserCtxtPtr>(ctx));
}

// A reference that may stay in the tree: one to an internal entity of the document's
// own DTD, when those are allowed.
bool Tolerated(xmlNodePtr ref, bool allowInternal) {
    if (!allowInternal) return false;
    xmlEntityPtr e = xmlGetDocEntity(ref->doc, ref->name);
    return e && e->etype == XML_INTERNAL_GENERAL_ENTITY;
}

bool HasEntityReference(xmlNodePtr n, bool allowInternal) {
    for (xmlNodePtr c = n->children; c; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE && !Tolerated(c, allowInternal)) return true;
        if (c->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = c->properties; a; a = a->next)
                for (xmlNodePtr v = a->children; v; v = v->next)
                    if (v->type == XML_ENTITY_REF_NODE && !Tolerated(v, allowInternal)) return true;
            if (HasEntityReference(c, allowInternal)) return true;
        }
    }
    return false;
}

ParseError ErrorFrom(xmlParserCtxtPtr ctxt, bool refused) {
    ParseError e;
    if (refused) {
        e.errorCode = XML_E_ENTITY_REFUSED;
        e.reason = u"Entity declarations are not allowed.";
    } else {
        e.errorCode = XML_E_PARSE;
        const xmlError& le = ctxt->lastError;
        std::string msg = le.message ? le.message : "The document is not well-formed.";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
        e.reason = ToUtf16(msg);
        e.line = le.line;
        e.linepos = le.int2;
    }
    return e;
}

xmlDocPtr ParseWith(xmlParserCtxtPtr ctxt, ParseError* err, bool allowInternal,
                    const std::function<xmlDocPtr(xmlParserCtxtPtr)>& read) {
    ParseFlags flags;
    flags.allowInternal = allowInternal;
    ctxt->_private = &flags;
    ctxt->sax->serror = SilentStructured;
    ctxt->sax->entityDecl = EntityDecl;
    ctxt->sax->unparsedEntityDecl = RefuseUnparsedEntityDecl;
    xmlDocPtr doc = read(ctxt);
    // A stopped parser hands back what it had so far as if it were whole.
    if (doc && flags.entityRefused) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    if (doc && HasEntityReference(reinterpret_cast<xmlNodePtr>(doc), allowInternal)) {
        // An entity the document uses but does not declare (its declaration would
        // live in a DTD that is never loaded): refused like a declared one.
        xmlFreeDoc(doc);
        doc = nullptr;
        flags.entityRefused = true;
    }
    if (!doc && err) *err = ErrorFrom(ctxt, flags.entityRefused);
    ctxt->_private = nullptr;
    return doc;
}

// Whitespace is XML's: space, tab, CR, LF.
bool IsBlank(const xmlChar* s) {
    if (!s) return true;
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

bool IsXslText(xmlNodePtr n) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           xmlStrEqual(n->name, BAD_CAST "text") &&
           xmlStrEqual(n->ns->href, BAD_CAST "http://www.w3.org/1999/XSL/Transform");
}

// Drops whitespace-only text nodes, as the platform's DOM does when white space is
// not preserved. xml:space="preserve" scopes and the content of xsl:text keep
// theirs, since there the spaces are the content.
void DropBlankText(xmlNodePtr parent, bool preserve) {
    xmlNodePtr c = parent->children;
    while (c) {
        xmlNodePtr next = c->next;
        if (c->type == XML_TEXT_NODE && !preserve && !IsXslText(parent) && IsBlank(c->content)) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            bool p = preserve;
            if (xmlChar* sp = xmlGetNsProp(c, BAD_CAST "space", XML_XML_NAMESPACE)) {
                if (xmlStrEqual(sp, BAD_CAST "preserve"))
                    p = true;
                else if (xmlStrEqual(sp, BAD_CAST "default"))
                    p = false;
                xmlFree(sp);
            }
            DropBlankText(c, p);
        }
        c = next;
    }
}

void SetUtf8(xmlDocPtr doc) {
    // Serialisation reads this to decide whether non-ASCII text may be written as
    // is; the real target encoding comes from the declaration node at save time.
    if (doc->encoding) xmlFree(const_cast<xmlChar*>(doc->encoding));
    doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
}

// The data of an XML declaration at the very start of the text (after a BOM), with
// the leading blanks removed, or nothing.
std::optional<std::string> DeclarationOf(std::u16string_view text) {
    if (!text.empty() && text[0] == 0xFEFF) text.remove_prefix(1);
    if (text.size() < 6 || text.substr(0, 5) != u"<?xml") return std::nullopt;
    char16_t sep = text[5];
    if (sep != ' ' && sep != '\t' && sep != '\r' && sep != '\n') return std::nullopt;
    auto end = text.find(u"?>", 5);
    if (end == std::u16string_view::npos) return std::nullopt;
    std::u16string_view data = text.substr(5, end - 5);
    while (!data.empty() &&
           (data[0] == ' ' || data[0] == '\t' || data[0] == '\r' || data[0] == '\n'))
        data.remove_prefix(1);
    std::string out;
    for (char16_t c : data) {
        if (c >= 0x80) return std::nullopt;  // a declaration is ASCII
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Decodes the first characters of stored bytes far enough to read the declaration.
std::u16string HeadOf(const unsigned char* p, std::size_t n) {
    std::u16string out;
    std::size_t limit = 512;
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == '<' && p[1] == 0))) {
        std::size_t i = (p[0] == 0xFF) ? 2 : 0;
        for (; i + 1 < n && out.size() < limit; i += 2)
            out.push_back(char16_t(p[i] | (p[i + 1] << 8)));
    } else if (n >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0 && p[1] == '<'))) {
        std::size_t i = (p[0] == 0xFE) ? 2 : 0;
        for (; i + 1 < n && out.size() < limit; i += 2)
            out.push_back(char16_t((p[i] << 8) | p[i + 1]));
    } else {
        std::size_t i = (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) ? 3 : 0;
        for (; i < n && out.size() < limit; ++i) out.push_back(p[i]);  // ASCII part is enough
    }
    return out;
}

// The encoding named by a declaration's data; empty when none.
std::string EncodingOf(const std::string& data) {
    std::size_t pos = 0;
    while ((pos = data.find("encoding", pos)) != std::string::npos) {
        std::size_t i = pos + 8;
        while (i < data.size() && isspace(static_cast<unsigned char>(data[i]))) ++i;
        if (i >= data.size() || data[i] != '=') {
            pos += 8;
            continue;
        }
        ++i;
        while (i < data.size() && isspace(static_cast<unsigned char>(data[i]))) ++i;
        if (i >= data.size() || (data[i] != '"' && data[i] != '\'')) return {};
        char q = data[i++];
        auto end = data.find(q, i);
        if (end == std::string::npos) return {};
        return data.substr(i, end - i);
    }
    return {};
}

bool IsXmlDeclaration(xmlNodePtr n) {
    return n && n->type == XML_PI_NODE && xmlStrEqual(n->name, BAD_CAST "xml");
}

// Finishes a freshly parsed document: blanks, the declaration node, UTF-8 output.
void Finish(xmlDocPtr doc, const std::optional<std::string>& decl, bool preserve) {
    if (!preserve) DropBlankText(reinterpret_cast<xmlNodePtr>(doc), false);
    if (decl) {
        xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST decl->c_str());
        if (pi) {
            if (doc->children)
                xmlAddPrevSibling(doc->children, pi);
            else
                xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), pi);
        }
    }
    SetUtf8(doc);
}

// UTF-8 to another encoding; characters it cannot hold become &#N; references.
HRESULT Encode(const std::string& utf8, const std::string& encoding, std::string* out) {
    iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return XML_E_ENCODING;
    out->clear();
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    std::string buf(4096, '\0');
    HRESULT hr = S_OK;
    while (inLeft > 0) {
        char* o = buf.data();
        size_t oLeft = buf.size();
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out->append(buf.data(), buf.size() - oLeft);
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno != EILSEQ && errno != EINVAL) {
            hr = E_FAIL;
            break;
        }
        // Unconvertible (or malformed) character: write it as a reference.
        Utf8Step step = DecodeUtf8At(std::string_view(in, inLeft), 0);
        std::size_t len = step.length;
        std::string ref = "&#" + std::to_string(static_cast<unsigned long>(step.codePoint)) + ";";
        // The reference itself is ASCII; every encoding the system uses holds ASCII.
        char* ri = ref.data();
        size_t riLeft = ref.size();
        char* o2 = buf.data();
        size_t o2Left = buf.size();
        iconv(cd, &ri, &riLeft, &o2, &o2Left);
        out->append(buf.data(), buf.size() - o2Left);
        in += len;
        inLeft -= len;
    }
    if (SUCCEEDED(hr)) {
        char* o = buf.data();
        size_t oLeft = buf.size();
        iconv(cd, nullptr, nullptr, &o, &oLeft);  // final shift sequence, if any
        out->append(buf.data(), buf.size() - oLeft);
    }
    iconv_close(cd);
    return hr;
}

// The serialised UTF-8 text in the encoding a declaration names (empty: UTF-8).
HRESULT EncodeUtf8As(std::string utf8, const std::string& encoding, std::string* out) {
    const std::string lower = platform::AsciiLower(encoding);
    if (lower.empty() || lower == "utf-8" || lower == "utf8") {
        *out = std::move(utf8);
        return S_OK;
    }
    if (lower == "utf-16" || lower == "unicode" || lower == "utf-16le" || lower == "ucs-2") {
        std::u16string w = ToUtf16(utf8);
        std::string bytes;
        bytes.reserve(2 + w.size() * 2);
        if (lower != "utf-16le") bytes.append("\xFF\xFE", 2);
        for (char16_t c : w) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        *out = std::move(bytes);
        return S_OK;
    }
    return Encode(utf8, encoding, out);
}

HRESULT HResultFromErrno(int err) {
    return HRESULT_FROM_WIN32(platform::SetLastErrorFromErrno(err));
}

}  // namespace

void EnsureLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        InitXslt();
    });
    // libxml2 keeps its error channels per thread: silence them on this one.
    thread_local bool silenced = false;
    if (!silenced) {
        xmlSetGenericErrorFunc(nullptr, SilentGeneric);
        xmlSetStructuredErrorFunc(nullptr, SilentStructured);
        silenced = true;
    }
}

int SafeParseOptions() {
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
}

xmlDocPtr SafeParse(const char* data, std::size_t size, const char* url, const char* encoding,
                    bool ignoreDeclared, ParseError* err, bool allowInternalEntities) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        if (err) *err = ParseError{E_OUTOFMEMORY, u"Out of memory.", 0, 0};
        return nullptr;
    }
    int opts = SafeParseOptions() | (ignoreDeclared ? XML_PARSE_IGNORE_ENC : 0);
    xmlDocPtr doc = ParseWith(ctxt, err, allowInternalEntities, [&](xmlParserCtxtPtr c) {
        return xmlCtxtReadMemory(c, data, static_cast<int>(size), url, encoding, opts);
    });
    xmlFreeParserCtxt(ctxt);
    return doc;
}

xmlDocPtr SafeParseFile(const char* path, xmlDictPtr dict, ParseError* err) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    if (dict) {
        // Documents that a stylesheet loads must share its name dictionary.
        if (ctxt->dict) xmlDictFree(ctxt->dict);
        ctxt->dict = dict;
        xmlDictReference(dict);
    }
    xmlDocPtr doc = ParseWith(ctxt, err, false, [&](xmlParserCtxtPtr c) {
        return xmlCtxtReadFile(c, path, nullptr, SafeParseOptions());
    });
    xmlFreeParserCtxt(ctxt);
    return doc;
}

std::string SerializeUtf8(xmlNodePtr node) {
    std::string out;
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return out;
    auto dump = [&](xmlNodePtr n) { xmlNodeDumpOutput(buf, n->doc, n, 0, 0, "UTF-8"); };
    if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
        for (xmlNodePtr c = node->children; c; c = c->next) {
            dump(c);
            xmlOutputBufferWrite(buf, 2, "\r\n");
        }
    } else {
        dump(node);
    }
    xmlOutputBufferFlush(buf);
    const xmlChar* content = xmlOutputBufferGetContent(buf);
    std::size_t size = xmlOutputBufferGetSize(buf);
    if (content) out.assign(reinterpret_cast<const char*>(content), size);
    xmlOutputBufferClose(buf);
    // An attribute serialises with the blank that separates it from its element.
    if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

std::u16string FromXml(const xmlChar* s) {
    return s ? ToUtf16(reinterpret_cast<const char*>(s)) : std::u16string();
}

std::string ToXml(std::u16string_view s) {
    return ToUtf8(s);
}

namespace detail {

Tree::~Tree() {
    std::vector<xmlNodePtr> roots;
    for (xmlNodePtr n : detached)
        if (n->parent == nullptr) roots.push_back(n);
    for (xmlNodePtr n : roots) xmlFreeNode(n);
    if (doc) xmlFreeDoc(doc);
}

std::shared_ptr<Tree> AdoptTree(xmlDocPtr doc) {
    SetUtf8(doc);
    return std::make_shared<Tree>(doc);
}

std::shared_ptr<Tree> NewEmptyTree() {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    return AdoptTree(doc);
}

}  // namespace detail

// ---- Document --------------------------------------------------------------

Document::Document() : state_(std::make_shared<detail::DocState>()) {
    EnsureLibrary();
    state_->tree = detail::NewEmptyTree();
}

Node Document::node() const {
    std::lock_guard lock(state_->mu);
    return Access::MakeNode(state_, state_->tree, reinterpret_cast<xmlNodePtr>(state_->tree->doc));
}

Node Document::documentElement() const {
    std::lock_guard lock(state_->mu);
    return Access::MakeNode(state_, state_->tree, xmlDocGetRootElement(state_->tree->doc));
}

bool Document::preserveWhiteSpace() const {
    std::lock_guard lock(state_->mu);
    return state_->preserveWhiteSpace;
}

void Document::put_preserveWhiteSpace(bool preserve) {
    std::lock_guard lock(state_->mu);
    state_->preserveWhiteSpace = preserve;
}

bool Document::internalEntitiesAllowed() const {
    std::lock_guard lock(state_->mu);
    return state_->allowInternalEntities;
}

void Document::put_internalEntitiesAllowed(bool allow) {
    std::lock_guard lock(state_->mu);
    state_->allowInternalEntities = allow;
}

ParseError Document::parseError() const {
    std::lock_guard lock(state_->mu);
    return state_->parseError;
}

namespace {

bool AllowsInternalEntities(detail::DocState& st) {
    std::lock_guard lock(st.mu);
    return st.allowInternalEntities;
}

// Installs the outcome of a load: the new tree, or an empty one and the error.
HRESULT Install(detail::DocState& st, xmlDocPtr doc, const ParseError& err,
                const std::optional<std::string>& decl) {
    std::lock_guard lock(st.mu);
    if (!doc) {
        st.tree = detail::NewEmptyTree();
        st.parseError = err;
        return err.errorCode == E_OUTOFMEMORY ? E_OUTOFMEMORY : S_FALSE;
    }
    Finish(doc, decl, st.preserveWhiteSpace);
    st.tree = std::make_shared<detail::Tree>(doc);
    st.parseError = ParseError{};
    return S_OK;
}

}  // namespace

HRESULT Document::loadXML(std::u16string_view text) {
    EnsureLibrary();
    if (!text.empty() && text[0] == 0xFEFF) text.remove_prefix(1);
    std::string utf8 = ToUtf8(text);
    ParseError err;
    // The text is decoded already, so whatever encoding its declaration names is
    // not the encoding of these bytes.
    xmlDocPtr doc = SafeParse(utf8.data(), utf8.size(), nullptr, "UTF-8", true, &err,
                              AllowsInternalEntities(*state_));
    return Install(*state_, doc, err, doc ? DeclarationOf(text) : std::nullopt);
}

HRESULT Document::loadBytes(const void* data, std::size_t size) {
    EnsureLibrary();
    if (!data && size) return E_POINTER;
    ParseError err;
    const char* bytes = data ? static_cast<const char*>(data) : "";
    xmlDocPtr doc =
        SafeParse(bytes, size, nullptr, nullptr, false, &err, AllowsInternalEntities(*state_));
    std::optional<std::string> decl;
    if (doc) decl = DeclarationOf(HeadOf(reinterpret_cast<const unsigned char*>(bytes), size));
    return Install(*state_, doc, err, decl);
}

HRESULT Document::load(const std::string& path) {
    EnsureLibrary();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    int readErr = 0;
    if (fd < 0) {
        readErr = errno;
    } else {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0)
                bytes.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0)
                break;
            else if (errno != EINTR) {
                readErr = errno;
                break;
            }
        }
        ::close(fd);
    }
    if (readErr) {
        ParseError err;
        err.errorCode = HResultFromErrno(readErr);
        err.reason = ToUtf16(std::string("The file could not be read: ") + std::strerror(readErr));
        return Install(*state_, nullptr, err, std::nullopt);
    }
    return loadBytes(bytes.data(), bytes.size());
}

HRESULT Document::load(std::u16string_view path) {
    std::string host = platform::ToHostPath(path);
    if (host.empty()) {
        EnsureLibrary();
        ParseError err;
        err.errorCode = platform::LastErrorAsHResult();
        err.reason = u"The path cannot be mapped to a file.";
        return Install(*state_, nullptr, err, std::nullopt);
    }
    return load(host);
}

HRESULT Document::save(std::u16string_view path) const {
    std::string host = platform::ToHostPath(path);
    if (host.empty()) return path.empty() ? E_INVALIDARG : platform::LastErrorAsHResult();
    return save(host);
}

HRESULT Document::saveToBytes(std::string* out) const {
    if (!out) return E_POINTER;
    EnsureLibrary();
    std::string utf8, encoding;
    {
        std::lock_guard lock(state_->mu);
        xmlDocPtr doc = state_->tree->doc;
        for (xmlNodePtr c = doc->children; c; c = c->next) {
            if (IsXmlDeclaration(c)) {
                encoding = EncodingOf(c->content ? reinterpret_cast<const char*>(c->content) : "");
                break;
            }
        }
        utf8 = SerializeUtf8(reinterpret_cast<xmlNodePtr>(doc));
    }
    return EncodeUtf8As(std::move(utf8), encoding, out);
}

HRESULT EncodeText(std::u16string_view text, std::string_view encoding, std::string* out) {
    if (!out) return E_POINTER;
    return EncodeUtf8As(ToUtf8(text), std::string(encoding), out);
}

HRESULT Document::save(const std::string& path) const {
    if (path.empty()) return E_INVALIDARG;
    std::string bytes;
    HRESULT hr = saveToBytes(&bytes);
    if (FAILED(hr)) return hr;

    static std::atomic<unsigned> counter{0};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;  // keep who may read it
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return HResultFromErrno(errno);
    if (mode != 0666) ::fchmod(fd, mode);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return HResultFromErrno(err);
    }
    return S_OK;
}

std::u16string Document::xml() const {
    return node().xml();
}

Node Document::createElement(std::u16string_view name) const {
    std::string n = ToXml(name);
    if (name.empty() || xmlValidateQName(BAD_CAST n.c_str(), 0) != 0) return Node();
    std::lock_guard lock(state_->mu);
    auto& tree = state_->tree;
    xmlNodePtr e = xmlNewDocNode(tree->doc, nullptr, BAD_CAST n.c_str(), nullptr);
    if (!e) return Node();
    tree->Detached(e);
    return Access::MakeNode(state_, tree, e);
}

Node Document::createTextNode(std::u16string_view text) const {
    std::string t = ToXml(text);
    std::lock_guard lock(state_->mu);
    auto& tree = state_->tree;
    xmlNodePtr n = xmlNewDocTextLen(tree->doc, BAD_CAST t.data(), static_cast<int>(t.size()));
    if (!n) return Node();
    tree->Detached(n);
    return Access::MakeNode(state_, tree, n);
}

Node Document::createProcessingInstruction(std::u16string_view target,
                                           std::u16string_view data) const {
    std::string t = ToXml(target);
    if (target.empty() || xmlValidateName(BAD_CAST t.c_str(), 0) != 0) return Node();
    std::string d = ToXml(data);
    if (t == "xml") {
        // The declaration's pseudo-attributes follow the target after one blank.
        std::size_t i = d.find_first_not_of(" \t\r\n");
        d = i == std::string::npos ? std::string() : d.substr(i);
    }
    if (d.find("?>") != std::string::npos) return Node();  // would end the instruction early
    std::lock_guard lock(state_->mu);
    auto& tree = state_->tree;
    xmlNodePtr n =
        xmlNewDocPI(tree->doc, BAD_CAST t.c_str(), d.empty() ? nullptr : BAD_CAST d.c_str());
    if (!n) return Node();
    tree->Detached(n);
    return Access::MakeNode(state_, tree, n);
}

}  // namespace platform::xml
