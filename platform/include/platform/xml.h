// The XML DOM, XPath 1.0 and XSLT 1.0 as the system's components use them: a
// free-threaded document with the behaviour of the platform's DOM (whitespace-only
// text dropped on load unless asked otherwise, the XML declaration kept as a
// processing instruction and honoured on save, missing attributes read as VT_NULL,
// "loaded nothing" and "no match" reported as S_FALSE).
//
// Parsing never touches the network, never loads a DTD and never expands entities:
// a document that declares entities (internal or external) is refused, unless a
// document is told to keep internal ones unexpanded (put_internalEntitiesAllowed). XSLT runs
// with file writes, folder creation and network access forbidden.
//
// Thread safety: every document carries one lock. Document, Node and NodeList are
// cheap shared handles (copying one never copies the tree); every method takes the
// lock of the document it works on, so one document may be used from many threads
// at once. A node keeps its document's tree alive, also after the document was
// reloaded or released. NodeList is a snapshot taken when it was made.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace platform::xml {

// The DOM's node type numbers.
enum DOMNodeType : int {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

// Error codes of this DOM (FACILITY_ITF-like 0xC00CE5xx, as the platform's DOM uses).
inline constexpr HRESULT XML_E_PARSE = TVG_HR(0xC00CE500);           // not well-formed
inline constexpr HRESULT XML_E_ENTITY_REFUSED = TVG_HR(0xC00CE501);  // entity declaration
inline constexpr HRESULT XML_E_XPATH = TVG_HR(0xC00CE502);           // invalid expression
inline constexpr HRESULT XML_E_NOT_NODESET = TVG_HR(0xC00CE503);     // expression gives no nodes
inline constexpr HRESULT XML_E_HIERARCHY = TVG_HR(0xC00CE504);       // node cannot go there
inline constexpr HRESULT XML_E_NOTCHILD = TVG_HR(0xC00CE505);        // reference is not a child
inline constexpr HRESULT XML_E_ENCODING = TVG_HR(0xC00CE506);        // unknown encoding on save
inline constexpr HRESULT XML_E_XSLT = TVG_HR(0xC00CE507);            // bad sheet or failed run

namespace detail {
struct DocState;
struct Tree;
}  // namespace detail

class Document;
class NodeList;

// What the last failed load found wrong. errorCode is 0 after a successful load.
struct ParseError {
    HRESULT errorCode = 0;
    std::u16string reason;
    LONG line = 0;
    LONG linepos = 0;
};

// One node of a document (element, attribute, text, ...). A default-constructed
// Node is null: every accessor answers null/empty and every operation E_POINTER.
class Node {
public:
    Node() = default;

    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Node& other) const { return node_ == other.node_; }
    bool operator!=(const Node& other) const { return node_ != other.node_; }

    DOMNodeType nodeType() const;
    // Qualified name; "#text", "#cdata-section", "#comment", "#document",
    // "#document-fragment" for the unnamed kinds; the target of a processing instruction.
    std::u16string nodeName() const;
    // Value of an attribute, text, CDATA, comment or processing instruction; nullopt
    // (the platform's VT_NULL) for elements and documents.
    std::optional<std::u16string> nodeValue() const;
    // E_FAIL on a node kind that has no value.
    HRESULT put_nodeValue(std::u16string_view value) const;
    // The concatenated text of the node and its descendants.
    std::u16string text() const;
    // Replaces the children of an element by one text node (none for an empty text);
    // sets the value of the other kinds.
    HRESULT put_text(std::u16string_view value) const;
    // The node serialised as UTF-16 text (a document: every top-level node followed
    // by CR LF, the XML declaration as it stands).
    std::u16string xml() const;

    Node parentNode() const;
    Node firstChild() const;
    Node lastChild() const;
    Node previousSibling() const;
    Node nextSibling() const;
    bool hasChildNodes() const;
    NodeList childNodes() const;
    Document ownerDocument() const;

    // Tree changes. A node that sits elsewhere in the tree is moved; a node of another
    // document is copied into this one (the copy is what the out parameter gives) and
    // removed from its own tree. Inserting a node into itself or its descendants, an
    // attribute or a document as a child, or a second element at document level gives
    // XML_E_HIERARCHY; a reference node that is not a child gives XML_E_NOTCHILD.
    HRESULT appendChild(const Node& newChild, Node* out = nullptr) const;
    HRESULT insertBefore(const Node& newChild, const Node& refChild, Node* out = nullptr) const;
    HRESULT replaceChild(const Node& newChild, const Node& oldChild, Node* out = nullptr) const;
    // The removed node stays usable (detached, still owned by its document).
    HRESULT removeChild(const Node& child, Node* out = nullptr) const;
    HRESULT cloneNode(bool deep, Node* out) const;

    // Elements only (E_NOINTERFACE on other kinds, as asking for the element
    // interface fails there). getAttribute: S_OK and VT_BSTR, or S_FALSE and VT_NULL
    // when the attribute is missing; the out VARIANT is overwritten, not cleared.
    HRESULT getAttribute(std::u16string_view name, VARIANT* value) const;
    std::optional<std::u16string> attribute(std::u16string_view name) const;
    HRESULT setAttribute(std::u16string_view name, std::u16string_view value) const;
    // S_FALSE when there was no such attribute.
    HRESULT removeAttribute(std::u16string_view name) const;
    // Attribute nodes in document order; empty for non-elements.
    NodeList attributes() const;

    // XPath 1.0 with this node as the context node. selectSingleNode: S_OK and the
    // first node in document order, S_FALSE and a null node when nothing matches.
    // selectNodes: S_OK and a list, empty when nothing matches. An expression that
    // does not parse gives XML_E_XPATH; one that gives no node-set XML_E_NOT_NODESET.
    HRESULT selectSingleNode(std::u16string_view xpath, Node* out) const;
    HRESULT selectNodes(std::u16string_view xpath, NodeList* out) const;

    // XSLT 1.0: this node (a document or an element, as the source tree) through the
    // sheet (a document or its root element). Parameters are passed as string values
    // (never evaluated as expressions). The text is the output as the sheet's output
    // method writes it.
    using Params = std::vector<std::pair<std::u16string, std::u16string>>;
    HRESULT transformNode(const Node& stylesheet, std::u16string* out,
                          const Params& params = {}) const;
    // The result replaces the content of `out`.
    HRESULT transformNodeToObject(const Node& stylesheet, Document& out,
                                  const Params& params = {}) const;

    // The underlying libxml2 node, for code in this platform area only.
    void* native() const { return node_; }

private:
    friend class Document;
    friend struct Access;
    Node(std::shared_ptr<detail::DocState> state, std::shared_ptr<detail::Tree> tree, void* node)
        : state_(std::move(state)), tree_(std::move(tree)), node_(node) {}

    std::shared_ptr<detail::DocState> state_;
    std::shared_ptr<detail::Tree> tree_;
    void* node_ = nullptr;
};

// An ordered snapshot of nodes.
class NodeList {
public:
    NodeList() = default;
    explicit NodeList(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    LONG length() const { return static_cast<LONG>(nodes_.size()); }
    // A null node outside the list.
    Node item(LONG index) const;
    auto begin() const { return nodes_.begin(); }
    auto end() const { return nodes_.end(); }

private:
    std::vector<Node> nodes_;
};

// A free-threaded document. Copies share the document.
class Document {
public:
    Document();  // an empty document

    // The document node itself (child operations, XPath from the root, xml, ...).
    Node node() const;
    Node documentElement() const;

    bool preserveWhiteSpace() const;
    void put_preserveWhiteSpace(bool preserve);

    // Off by default. When on, later loads accept internal general entities declared in
    // the document's own DTD, for stored files that carry such declarations; they are
    // never expanded: a reference stays an entity reference node and is written back
    // as it stood. Every other entity stays refused.
    bool internalEntitiesAllowed() const;
    void put_internalEntitiesAllowed(bool allow);

    // Loads. S_OK when the document loaded; S_FALSE when it did not (not well-formed,
    // entity declarations, a missing file): the document is then empty and
    // parseError() tells why. E_OUTOFMEMORY and the like for failures of the call.
    // loadXML: text already decoded; an encoding in its declaration is ignored.
    HRESULT loadXML(std::u16string_view text);
    // Bytes as stored: a byte-order mark or the declared encoding decides (UTF-8 when
    // neither says anything).
    HRESULT loadBytes(const void* data, std::size_t size);
    // A host path, or a platform path (drive letters, `\`) mapped below the machine root.
    HRESULT load(const std::string& hostPath);
    HRESULT load(std::u16string_view path);
    ParseError parseError() const;

    // Serialises with the encoding named in the document's XML declaration (UTF-8
    // when there is none; UTF-16/"unicode" as UTF-16LE with a byte-order mark).
    // Characters the encoding cannot hold are written as character references.
    // XML_E_ENCODING for an encoding the system does not know.
    HRESULT saveToBytes(std::string* out) const;
    // Writes a temporary file beside the target and renames it over the target, so a
    // failed save leaves the previous file intact.
    HRESULT save(const std::string& hostPath) const;
    HRESULT save(std::u16string_view path) const;
    std::u16string xml() const;

    // Factories. The new node belongs to this document and is not yet in the tree.
    // createElement gives a null node for a name that is not a valid XML name.
    Node createElement(std::u16string_view name) const;
    Node createTextNode(std::u16string_view text) const;
    // createProcessingInstruction(u"xml", u"version='1.0' encoding='Windows-1251'")
    // makes the XML declaration; appended first to the document it decides how
    // save() encodes the file.
    Node createProcessingInstruction(std::u16string_view target, std::u16string_view data) const;

    // Node operations on the document node.
    HRESULT appendChild(const Node& newChild, Node* out = nullptr) const {
        return node().appendChild(newChild, out);
    }
    HRESULT insertBefore(const Node& newChild, const Node& refChild, Node* out = nullptr) const {
        return node().insertBefore(newChild, refChild, out);
    }
    HRESULT removeChild(const Node& child, Node* out = nullptr) const {
        return node().removeChild(child, out);
    }
    HRESULT replaceChild(const Node& newChild, const Node& oldChild, Node* out = nullptr) const {
        return node().replaceChild(newChild, oldChild, out);
    }
    Node firstChild() const { return node().firstChild(); }
    Node lastChild() const { return node().lastChild(); }
    NodeList childNodes() const { return node().childNodes(); }
    HRESULT selectSingleNode(std::u16string_view xpath, Node* out) const {
        return node().selectSingleNode(xpath, out);
    }
    HRESULT selectNodes(std::u16string_view xpath, NodeList* out) const {
        return node().selectNodes(xpath, out);
    }
    HRESULT transformNode(const Node& stylesheet, std::u16string* out,
                          const Node::Params& params = {}) const {
        return node().transformNode(stylesheet, out, params);
    }
    HRESULT transformNodeToObject(const Node& stylesheet, Document& out,
                                  const Node::Params& params = {}) const {
        return node().transformNodeToObject(stylesheet, out, params);
    }

    bool operator==(const Document& other) const { return state_ == other.state_; }

private:
    friend class Node;
    friend struct Access;
    explicit Document(std::shared_ptr<detail::DocState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::DocState> state_;
};

// Text in an encoding as save() writes it (UTF-8 for an empty name; UTF-16 with its
// byte-order mark), characters the encoding cannot hold as character references: for
// callers that lay out a file themselves. XML_E_ENCODING for an unknown encoding.
HRESULT EncodeText(std::u16string_view text, std::string_view encoding, std::string* out);

}  // namespace platform::xml
