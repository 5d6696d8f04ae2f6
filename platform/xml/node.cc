// Nodes: reading, navigation, tree changes, attributes and XPath selection.
//
// Tree changes never free a node: whatever is cut off goes to its tree's detached
// set, so handles held elsewhere stay valid. libxml2's linking helpers merge
// adjacent text nodes (freeing one of them); nodes are therefore linked here by hand.

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/text.h"
#include "xml_internal.h"

namespace platform::xml {
namespace {

using detail::Tree;

xmlNodePtr Raw(const Node& n) {
    return Access::Raw(n);
}

// libxml2 gives HTML documents a node type of their own, so both types have to be tested.
bool IsDoc(xmlNodePtr n) {
    return n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE;
}

// Qualified name as written in markup: a node `item` bound to prefix `p` gives "p:item", and
// without a prefix "item".
std::string QName(xmlNodePtr n) {
    std::string name = n->name ? reinterpret_cast<const char*>(n->name) : "";
    // The type is tested before `ns` is read because other node structures, xmlDoc among them,
    // hold different fields at that offset. xmlAttr shares the layout of xmlNode this far, which
    // is what makes the casts in FindAttr work.
    if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
        return std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
    return name;
}

// Linear search by qualified name, case-sensitive. It looks at the attributes present on the
// element, so a default declared in a DTD but absent here is not found, unlike with xmlGetProp.
xmlAttrPtr FindAttr(xmlNodePtr elem, const std::string& qname) {
    for (xmlAttrPtr a = elem->properties; a; a = a->next)
        if (QName(reinterpret_cast<xmlNodePtr>(a)) == qname) return a;
    return nullptr;
}

// Text of the node with its descendants joined together. Comments and processing instructions
// inside an element do not contribute: `t<!--m-->` gives "t".
std::u16string Content(xmlNodePtr n) {
    // The returned buffer is a fresh allocation owned by the caller, so it is released once the
    // UTF-16 copy has been made.
    xmlChar* c = xmlNodeGetContent(n);
    std::u16string out = FromXml(c);
    if (c) xmlFree(c);
    return out;
}

// Appends `child` to `parent`'s children before `ref` (at the end when null).
void Link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr ref) {
    // The precondition is that `child` is already unlinked and belongs to the same xmlDoc as
    // `parent`. Its old neighbours are not touched here, so a child still in a list would leave
    // that list pointing into this one.
    child->parent = parent;
    child->next = ref;
    if (ref) {
        child->prev = ref->prev;
        if (ref->prev)
            ref->prev->next = child;
        else
            parent->children = child;
        // This has to follow the use of `ref->prev` above, which still names the old left
        // neighbour at that point.
        ref->prev = child;
    } else {
        // In an empty parent `last` is null, so the child gets no left neighbour and becomes both
        // first and last.
        child->prev = parent->last;
        if (parent->last)
            parent->last->next = child;
        else
            parent->children = child;
        parent->last = child;
    }
}

// Cuts off the children one by one and hands them to the tree's detached set. It serves elements
// and attributes alike, since an attribute's value is a list of child nodes too.
void DetachChildren(Tree& tree, xmlNodePtr parent) {
    // The list head is read again on each pass because xmlUnlinkNode moves it to the next sibling
    // and clears the links of the node it removed.
    while (xmlNodePtr c = parent->children) {
        xmlUnlinkNode(c);
        tree.Detached(c);
    }
}

// Gives an attribute a new value without freeing its old text nodes.
HRESULT SetAttrValue(Tree& tree, xmlNodePtr attr, const std::string& value) {
    // The attribute node itself stays in place, so handles to it see the new value and its
    // position among the attributes does not change.
    DetachChildren(tree, attr);
    // An empty value is represented by an attribute without children, which reads back as an empty
    // string.
    if (value.empty()) return S_OK;
    xmlNodePtr t =
        xmlNewDocTextLen(tree.doc, BAD_CAST value.data(), static_cast<int>(value.size()));
    if (!t) return E_OUTOFMEMORY;
    Link(attr, t, nullptr);
    return S_OK;
}

bool CanHaveChildren(xmlNodePtr n) {
    return n->type == XML_ELEMENT_NODE || IsDoc(n) || n->type == XML_DOCUMENT_FRAG_NODE;
}

// Attributes, documents, fragments and entity references are refused as children. A fragment can
// be a parent but is not unpacked into another node.
bool CanBeChild(xmlNodePtr n) {
    switch (n->type) {
        case XML_ELEMENT_NODE:
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_PI_NODE:
        case XML_COMMENT_NODE:
            return true;
        default:
            return false;
    }
}

// Common body of appendChild, insertBefore and replaceChild. The checks come first and leave both
// trees untouched when they fail; the changes start after the last of them. On success `out`
// receives the inserted node, or the old child when `replace` is set.
HRESULT InsertImpl(const Node& self, const Node& newChild, const Node* refChild, bool replace,
                   Node* out) {
    if (out) *out = Node();
    if (!self) return E_POINTER;
    if (!newChild) return E_INVALIDARG;
    if (replace && (!refChild || !*refChild)) return E_INVALIDARG;
    const auto& st = Access::State(self);
    const auto& tree = Access::TreeOf(self);
    const auto& ctree = Access::TreeOf(newChild);
    // A reference node of another tree is no child; one of this tree is guarded by
    // this document's lock.
    if (refChild && *refChild && Access::TreeOf(*refChild) != tree) return XML_E_NOTCHILD;
    // One document or two, locked without risking lock-order inversion (the same
    // document twice is entered twice: its lock is recursive).
    std::scoped_lock lock(st->mu, Access::State(newChild)->mu);

    xmlNodePtr parent = Raw(self);
    xmlNodePtr child = Raw(newChild);
    xmlNodePtr ref = (refChild && *refChild) ? Raw(*refChild) : nullptr;
    // The type test is needed because an attribute's parent is its element as well, so comparing
    // parents alone would accept an attribute as a reference child.
    if (ref && (ref->type == XML_ATTRIBUTE_NODE || ref->parent != parent)) return XML_E_NOTCHILD;
    if (!CanHaveChildren(parent) || !CanBeChild(child)) return XML_E_HIERARCHY;
    bool sameTree = ctree == tree;
    // Walks from the new parent to the root. Meeting `child` on the way, the parent itself
    // included, would mean hanging a node below itself and creating a cycle. A node of another
    // tree cannot be an ancestor, so the walk is skipped for it.
    if (sameTree)
        for (xmlNodePtr p = parent; p; p = p->parent)
            if (p == child) return XML_E_HIERARCHY;
    if (IsDoc(parent)) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            return XML_E_HIERARCHY;
        // Two elements are left out of the count: the child itself, which may just be moving
        // within the document, and the one about to be replaced. So replacing the root with a new
        // element passes, while appending a second one fails.
        if (child->type == XML_ELEMENT_NODE)
            for (xmlNodePtr c = parent->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE && c != child && !(replace && c == ref))
                    return XML_E_HIERARCHY;  // one document element only
    }
    // Inserting a node before itself or replacing it with itself changes nothing. Without this
    // exit the node would be unlinked and then linked with itself as its next sibling.
    if (child == ref) {
        if (out) *out = newChild;
        return S_OK;
    }

    xmlNodePtr node = child;
    if (!sameTree) {
        // A node is bound to its xmlDoc, so one from another tree is copied with its subtree
        // instead of being relinked. The copy is made before the original is cut off, so a failed
        // allocation leaves the source document whole.
        node = xmlDocCopyNode(child, tree->doc, 1);
        if (!node) return E_OUTOFMEMORY;
        tree->Detached(node);  // until linked below
        // The caller's `newChild` handle goes on naming the original, now detached in its own
        // tree. The node that ended up in this document is reachable through `out`.
        if (child->parent) {
            xmlUnlinkNode(child);
            ctree->Detached(child);
        }
    } else if (child->parent) {
        xmlUnlinkNode(child);
    }
    tree->Attached(node);
    // Linking comes after the unlinking above, since removing `child` may change `ref->prev` when
    // the two were neighbours. With children a, b, c, moving b before c first makes a the left
    // neighbour of c, then puts b between them.
    Link(parent, node, ref);
    if (replace) {
        // The old child goes last because it marked the position for the new one.
        xmlUnlinkNode(ref);
        tree->Detached(ref);
        if (out) *out = *refChild;
    } else if (out) {
        *out = Access::MakeNode(st, tree, node);
    }
    return S_OK;
}

}  // namespace

// ---- reading ---------------------------------------------------------------

DOMNodeType Node::nodeType() const {
    // A null handle reports NODE_INVALID, the same as a libxml2 type that has no DOM counterpart
    // in the table below.
    if (!node_) return NODE_INVALID;
    std::lock_guard lock(state_->mu);
    switch (Raw(*this)->type) {
        case XML_ELEMENT_NODE:
            return NODE_ELEMENT;
        case XML_ATTRIBUTE_NODE:
            return NODE_ATTRIBUTE;
        case XML_TEXT_NODE:
            return NODE_TEXT;
        case XML_CDATA_SECTION_NODE:
            return NODE_CDATA_SECTION;
        case XML_ENTITY_REF_NODE:
            return NODE_ENTITY_REFERENCE;
        case XML_ENTITY_NODE:
            return NODE_ENTITY;
        case XML_PI_NODE:
            return NODE_PROCESSING_INSTRUCTION;
        case XML_COMMENT_NODE:
            return NODE_COMMENT;
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
            return NODE_DOCUMENT;
        case XML_DOCUMENT_TYPE_NODE:
        case XML_DTD_NODE:
            return NODE_DOCUMENT_TYPE;
        case XML_DOCUMENT_FRAG_NODE:
            return NODE_DOCUMENT_FRAGMENT;
        case XML_NOTATION_NODE:
            return NODE_NOTATION;
        default:
            return NODE_INVALID;
    }
}

std::u16string Node::nodeName() const {
    if (!node_) return {};
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    // Names beginning with "#" are fixed by the DOM for nodes that have none of their own. The
    // rest use their qualified name, which for a processing instruction is its target.
    switch (n->type) {
        case XML_TEXT_NODE:
            return u"#text";
        case XML_CDATA_SECTION_NODE:
            return u"#cdata-section";
        case XML_COMMENT_NODE:
            return u"#comment";
        case XML_DOCUMENT_NODE:
        case XML_HTML_DOCUMENT_NODE:
            return u"#document";
        case XML_DOCUMENT_FRAG_NODE:
            return u"#document-fragment";
        default:
            return ToUtf16(QName(n));
    }
}

// No value (nullopt) differs from an empty one: elements and documents give nullopt, an attribute
// `b=''` gives an empty string.
std::optional<std::u16string> Node::nodeValue() const {
    if (!node_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    switch (n->type) {
        case XML_ATTRIBUTE_NODE:
            // An attribute keeps its value in child nodes rather than in a `content` field, so it
            // has to be collected.
            return Content(n);
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return FromXml(n->content);
        default:
            return std::nullopt;
    }
}

// Replaces the value in place, so the handle goes on naming the same node. Elements are refused:
// for them xmlNodeSetContentLen would parse the string for entity references and free the
// children, to which handles may exist.
HRESULT Node::put_nodeValue(std::u16string_view value) const {
    if (!node_) return E_POINTER;
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    std::string v = ToXml(value);
    switch (n->type) {
        case XML_ATTRIBUTE_NODE:
            return SetAttrValue(*tree_, n, v);
        case XML_PI_NODE:
            // "?>" would end the instruction early once serialized, and XML has no way to escape
            // it there.
            if (v.find("?>") != std::string::npos) return E_INVALIDARG;
            [[fallthrough]];
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
            xmlNodeSetContentLen(n, BAD_CAST v.data(), static_cast<int>(v.size()));
            return S_OK;
        default:
            return E_FAIL;
    }
}

std::u16string Node::text() const {
    if (!node_) return {};
    std::lock_guard lock(state_->mu);
    return Content(Raw(*this));
}

// For an element, all children are replaced by a single text node, or by none when the value is
// empty. Markup characters stay plain text and get escaped on output. Documents are refused, and
// other kinds are handled as by put_nodeValue.
HRESULT Node::put_text(std::u16string_view value) const {
    if (!node_) return E_POINTER;
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    if (n->type == XML_ELEMENT_NODE) {
        DetachChildren(*tree_, n);
        if (value.empty()) return S_OK;
        std::string v = ToXml(value);
        xmlNodePtr t = xmlNewDocTextLen(tree_->doc, BAD_CAST v.data(), static_cast<int>(v.size()));
        if (!t) return E_OUTOFMEMORY;
        Link(n, t, nullptr);
        return S_OK;
    }
    if (IsDoc(n)) return E_FAIL;
    // put_nodeValue takes the same lock again, which works because the mutex is recursive.
    return put_nodeValue(value);
}

std::u16string Node::xml() const {
    if (!node_) return {};
    EnsureLibrary();
    std::lock_guard lock(state_->mu);
    return ToUtf16(SerializeUtf8(Raw(*this)));
}

// ---- navigation ------------------------------------------------------------

Node Node::parentNode() const {
    if (!node_) return Node();
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    if (n->type == XML_ATTRIBUTE_NODE) return Node();  // attributes are not children
    return Access::MakeNode(state_, tree_, n->parent);
}

// On an attribute this yields the text node holding its value.
Node Node::firstChild() const {
    if (!node_) return Node();
    std::lock_guard lock(state_->mu);
    return Access::MakeNode(state_, tree_, Raw(*this)->children);
}

Node Node::lastChild() const {
    if (!node_) return Node();
    std::lock_guard lock(state_->mu);
    return Access::MakeNode(state_, tree_, Raw(*this)->last);
}

Node Node::previousSibling() const {
    if (!node_) return Node();
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    // libxml2 chains attributes through `prev` and `next` too, so without this test a neighbouring
    // attribute would come back as a sibling.
    if (n->type == XML_ATTRIBUTE_NODE) return Node();
    return Access::MakeNode(state_, tree_, n->prev);
}

Node Node::nextSibling() const {
    if (!node_) return Node();
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    if (n->type == XML_ATTRIBUTE_NODE) return Node();
    return Access::MakeNode(state_, tree_, n->next);
}

bool Node::hasChildNodes() const {
    if (!node_) return false;
    std::lock_guard lock(state_->mu);
    return Raw(*this)->children != nullptr;
}

// The list is a snapshot taken under the lock. Later insertions or removals do not show up in it,
// so a caller may change the tree while walking it.
NodeList Node::childNodes() const {
    if (!node_) return NodeList();
    std::lock_guard lock(state_->mu);
    std::vector<Node> nodes;
    for (xmlNodePtr c = Raw(*this)->children; c; c = c->next)
        nodes.push_back(Access::MakeNode(state_, tree_, c));
    return NodeList(std::move(nodes));
}

// Built from the shared state alone, without touching the tree, hence no lock. Called on a
// document node it returns that same document, not null.
Document Node::ownerDocument() const {
    if (!node_) return Document();
    return Access::MakeDocument(state_);
}

// An index out of range, negative included, gives a null node, so item(0) of an empty list can be
// used without checking the length.
Node NodeList::item(LONG index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return Node();
    return nodes_[static_cast<std::size_t>(index)];
}

// ---- tree changes ----------------------------------------------------------

HRESULT Node::appendChild(const Node& newChild, Node* out) const {
    return InsertImpl(*this, newChild, nullptr, false, out);
}

// A null `refChild` is accepted and makes this an append. replaceChild differs there and rejects a
// null `oldChild` with E_INVALIDARG.
HRESULT Node::insertBefore(const Node& newChild, const Node& refChild, Node* out) const {
    return InsertImpl(*this, newChild, &refChild, false, out);
}

HRESULT Node::replaceChild(const Node& newChild, const Node& oldChild, Node* out) const {
    return InsertImpl(*this, newChild, &oldChild, true, out);
}

HRESULT Node::removeChild(const Node& child, Node* out) const {
    if (out) *out = Node();
    if (!node_) return E_POINTER;
    if (!child) return E_INVALIDARG;
    std::scoped_lock lock(state_->mu, Access::State(child)->mu);  // as in InsertImpl
    xmlNodePtr c = Raw(child);
    // The tree is compared first, and attributes are excluded by type because their parent pointer
    // would match their element. They are taken off with removeAttribute.
    if (Access::TreeOf(child) != tree_ || c->type == XML_ATTRIBUTE_NODE || c->parent != Raw(*this))
        return XML_E_NOTCHILD;
    // The node goes to the detached set instead of being freed, so the caller can read it, change
    // it or insert it again.
    xmlUnlinkNode(c);
    tree_->Detached(c);
    if (out) *out = child;
    return S_OK;
}

// A document is cloned into a new, independent document with its own lock and tree. Any other node
// is copied within the same tree, where it has no parent until inserted.
HRESULT Node::cloneNode(bool deep, Node* out) const {
    if (!out) return E_POINTER;
    *out = Node();
    if (!node_) return E_POINTER;
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    if (IsDoc(n)) {
        xmlDocPtr copy = xmlCopyDoc(tree_->doc, deep ? 1 : 0);
        if (!copy) return E_OUTOFMEMORY;
        auto st = std::make_shared<detail::DocState>();
        // The whitespace setting is carried over so that a later load into the clone treats blanks
        // as the original would.
        st->preserveWhiteSpace = state_->preserveWhiteSpace;
        st->tree = detail::AdoptTree(copy);
        *out = Access::MakeNode(st, st->tree, reinterpret_cast<xmlNodePtr>(copy));
        return S_OK;
    }
    // A shallow copy of an element keeps its attributes, as the DOM's does.
    xmlNodePtr copy = xmlDocCopyNode(n, tree_->doc, deep ? 1 : 2);
    if (!copy) return E_OUTOFMEMORY;
    // A copy without a parent is not reachable from the document root, so it is registered with
    // the tree right away.
    tree_->Detached(copy);
    *out = Access::MakeNode(state_, tree_, copy);
    return S_OK;
}

// ---- attributes ------------------------------------------------------------

std::optional<std::u16string> Node::attribute(std::u16string_view name) const {
    if (!node_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    xmlNodePtr n = Raw(*this);
    if (n->type != XML_ELEMENT_NODE) return std::nullopt;
    xmlAttrPtr a = FindAttr(n, ToXml(name));
    if (!a) return std::nullopt;
    return Content(reinterpret_cast<xmlNodePtr>(a));
}

// Distinguishes a missing attribute (S_FALSE and VT_NULL) from an empty one (S_OK and a BSTR of
// length 0). The caller owns the BSTR and releases it with VariantClear. The previous contents of
// `value` are overwritten without being cleared, so it must not own anything on entry.
HRESULT Node::getAttribute(std::u16string_view name, VARIANT* value) const {
    if (!node_ || !value) return E_POINTER;
    if (nodeType() != NODE_ELEMENT) return E_NOINTERFACE;
    std::optional<std::u16string> v = attribute(name);
    if (!v) {
        value->vt = VT_NULL;
        value->llVal = 0;
        return S_FALSE;
    }
    BSTR b = SysAllocStringLen(v->data(), static_cast<UINT>(v->size()));
    if (!b) return E_OUTOFMEMORY;
    value->vt = VT_BSTR;
    value->bstrVal = b;
    return S_OK;
}

HRESULT Node::setAttribute(std::u16string_view name, std::u16string_view value) const {
    if (!node_) return E_POINTER;
    std::string n = ToXml(name);
    // xmlValidateQName returns 0 for a well-formed name; its second argument, 0, forbids blanks
    // around it. The check touches no node and so runs before the lock.
    if (name.empty() || xmlValidateQName(BAD_CAST n.c_str(), 0) != 0) return E_INVALIDARG;
    std::lock_guard lock(state_->mu);
    xmlNodePtr e = Raw(*this);
    if (e->type != XML_ELEMENT_NODE) return E_NOINTERFACE;
    std::string v = ToXml(value);
    if (xmlAttrPtr a = FindAttr(e, n))
        return SetAttrValue(*tree_, reinterpret_cast<xmlNodePtr>(a), v);
    // xmlNewProp takes the value as plain text (no entity parsing) and appends the
    // attribute after the existing ones, which keeps the order of writing.
    xmlAttrPtr a = xmlNewProp(e, BAD_CAST n.c_str(), BAD_CAST v.c_str());
    return a ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::removeAttribute(std::u16string_view name) const {
    if (!node_) return E_POINTER;
    std::lock_guard lock(state_->mu);
    xmlNodePtr e = Raw(*this);
    if (e->type != XML_ELEMENT_NODE) return E_NOINTERFACE;
    xmlAttrPtr a = FindAttr(e, ToXml(name));
    // Removing what is not there is no error, but S_FALSE lets the caller tell the two outcomes
    // apart.
    if (!a) return S_FALSE;
    xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
    tree_->Detached(reinterpret_cast<xmlNodePtr>(a));
    return S_OK;
}

// Snapshot in the order of the element's attribute list. Namespace declarations met by the parser
// are not among them, as libxml2 stores those in a separate list. A node that is no element gives
// an empty list.
NodeList Node::attributes() const {
    if (!node_) return NodeList();
    std::lock_guard lock(state_->mu);
    xmlNodePtr e = Raw(*this);
    std::vector<Node> nodes;
    if (e->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = e->properties; a; a = a->next)
            nodes.push_back(Access::MakeNode(state_, tree_, reinterpret_cast<xmlNodePtr>(a)));
    return NodeList(std::move(nodes));
}

// ---- XPath -----------------------------------------------------------------

namespace {

// Replaces libxml2's default reporting to stderr for the evaluation context. Failures still reach
// the caller as a null result.
void SilentXPathError(void*, xmlErrorPtr) {}

// Per-thread XPath state: one evaluation context (making one registers every
// function of the language, which costs more than most lookups) and the compiled
// forms of the expressions used last. Compiled expressions hold no document state.
class XPathCache {
public:
    // Runs when the owning thread ends, since the cache is a thread_local. Compiled expressions
    // are owned by `order_`; `index_` merely points into it.
    ~XPathCache() {
        for (auto& [text, comp] : order_) xmlXPathFreeCompExpr(comp);
        if (ctx_) xmlXPathFreeContext(ctx_);
    }

    xmlXPathContextPtr Context(xmlDocPtr doc, xmlNodePtr node) {
        if (!ctx_) {
            ctx_ = xmlXPathNewContext(doc);
            if (!ctx_) return nullptr;
            ctx_->error = SilentXPathError;
        }
        // The context outlives single calls and serves different documents, so the pointers left
        // from the previous evaluation are replaced before it is used again. Size and position go
        // back to -1, libxml2's mark for "not set".
        ctx_->doc = doc;
        ctx_->node = node;
        ctx_->contextSize = -1;
        ctx_->proximityPosition = -1;
        return ctx_;
    }

    // Null when the expression does not compile.
    xmlXPathCompExprPtr Compiled(const std::string& expr) {
        auto it = index_.find(expr);
        if (it != index_.end()) {
            // splice moves the list node without copying it, so the iterator stored in `index_`
            // stays valid.
            order_.splice(order_.begin(), order_, it->second);
            return it->second->second;
        }
        xmlXPathCompExprPtr comp = xmlXPathCompile(BAD_CAST expr.c_str());
        if (!comp) return nullptr;
        order_.emplace_front(expr, comp);
        index_[expr] = order_.begin();
        // The 65th distinct expression pushes out the one at the back. The index entry is erased
        // first because its key is read from that back element. The new entry sits at the front
        // and cannot be the one evicted.
        if (order_.size() > kCapacity) {
            index_.erase(order_.back().first);
            xmlXPathFreeCompExpr(order_.back().second);
            order_.pop_back();
        }
        return comp;
    }

private:
    static constexpr std::size_t kCapacity = 64;
    xmlXPathContextPtr ctx_ = nullptr;
    std::list<std::pair<std::string, xmlXPathCompExprPtr>> order_;
    std::unordered_map<std::string, decltype(order_)::iterator> index_;
};

// Evaluates under the document lock; fills `nodes` with the node-set in document order.
HRESULT Evaluate(const Node& self, std::u16string_view xpath, std::vector<Node>* nodes,
                 bool firstOnly) {
    EnsureLibrary();
    // One cache per thread lets compilation run without any lock; the document lock is taken for
    // the evaluation alone.
    thread_local XPathCache cache;
    const auto& st = Access::State(self);
    const auto& tree = Access::TreeOf(self);
    std::string expr = ToXml(xpath);
    if (expr.empty()) return XML_E_XPATH;
    xmlXPathCompExprPtr comp = cache.Compiled(expr);
    if (!comp) return XML_E_XPATH;
    std::lock_guard lock(st->mu);
    // No prefixes are registered with the context, so an expression using an undeclared namespace
    // prefix fails to evaluate and is reported as XML_E_XPATH.
    xmlXPathContextPtr ctx = cache.Context(tree->doc, Raw(self));
    if (!ctx) return E_OUTOFMEMORY;
    xmlXPathObjectPtr res = xmlXPathCompiledEval(comp, ctx);
    HRESULT hr = S_OK;
    if (!res) {
        hr = XML_E_XPATH;
    } else if (res->type != XPATH_NODESET) {
        hr = XML_E_NOT_NODESET;
    } else if (res->nodesetval) {
        // An empty result may have no node table at all, which is why the pointer is tested above.
        // It counts as success with nothing added.
        xmlNodeSetPtr set = res->nodesetval;
        for (int i = 0; i < set->nodeNr; ++i) {
            xmlNodePtr r = set->nodeTab[i];
            // Namespace nodes are copies that die with the result: never handed out.
            if (r->type == XML_NAMESPACE_DECL) continue;
            nodes->push_back(Access::MakeNode(st, tree, r));
            // Stops after the first node handed out, not the first one looked at, so a skipped
            // namespace node does not use up the single result.
            if (firstOnly) break;
        }
    }
    if (res) xmlXPathFreeObject(res);
    return hr;
}

}  // namespace

// No match is S_FALSE with `out` null, which FAILED() does not catch; callers have to test for
// S_OK or for the node. selectNodes reports the same situation as S_OK with an empty list.
HRESULT Node::selectSingleNode(std::u16string_view xpath, Node* out) const {
    if (!out) return E_POINTER;
    *out = Node();
    if (!node_) return E_POINTER;
    std::vector<Node> nodes;
    HRESULT hr = Evaluate(*this, xpath, &nodes, true);
    if (FAILED(hr)) return hr;
    if (nodes.empty()) return S_FALSE;
    *out = nodes.front();
    return S_OK;
}

HRESULT Node::selectNodes(std::u16string_view xpath, NodeList* out) const {
    if (!out) return E_POINTER;
    *out = NodeList();
    if (!node_) return E_POINTER;
    std::vector<Node> nodes;
    HRESULT hr = Evaluate(*this, xpath, &nodes, false);
    if (FAILED(hr)) return hr;
    *out = NodeList(std::move(nodes));
    return S_OK;
}

}  // namespace platform::xml
