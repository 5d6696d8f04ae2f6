// Shared internals of the XML area: the lock and tree behind a document, the
// handle factory, libxml2 start-up and the safe parser. Not a public header.
//
// Thread safety: a DocState's mutex guards its tree pointer and every libxml2 node
// reachable from any tree it ever held; callers take it before touching nodes.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/xml.h"

namespace platform::xml {
namespace detail {

// One libxml2 document with the nodes that were cut off it. libxml2 frees a
// subtree only with its document, so detached nodes are kept here until the last
// handle into this tree is gone; no node a handle may point at is ever freed early.
struct Tree {
    explicit Tree(xmlDocPtr d) : doc(d) {}
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    void Detached(xmlNodePtr n) { detached.insert(n); }
    void Attached(xmlNodePtr n) { detached.erase(n); }

    xmlDocPtr doc;
    // Roots of detached subtrees (parent == null), owned by this tree.
    std::unordered_set<xmlNodePtr> detached;
};

struct DocState {
    std::recursive_mutex mu;
    std::shared_ptr<Tree> tree;  // replaced by every load
    bool preserveWhiteSpace = false;
    bool allowInternalEntities = false;
    ParseError parseError;
};

// An empty document: no children, UTF-8 serialisation.
std::shared_ptr<Tree> NewEmptyTree();
// Takes ownership of a parsed or produced document.
std::shared_ptr<Tree> AdoptTree(xmlDocPtr doc);

}  // namespace detail

struct Access {
    static Node MakeNode(const std::shared_ptr<detail::DocState>& s,
                         const std::shared_ptr<detail::Tree>& t, xmlNodePtr n) {
        if (!n) return Node();
        return Node(s, t, n);
    }
    static const std::shared_ptr<detail::DocState>& State(const Node& n) { return n.state_; }
    static const std::shared_ptr<detail::Tree>& TreeOf(const Node& n) { return n.tree_; }
    static xmlNodePtr Raw(const Node& n) { return static_cast<xmlNodePtr>(n.node_); }
    static Document MakeDocument(std::shared_ptr<detail::DocState> s) {
        return Document(std::move(s));
    }
    static const std::shared_ptr<detail::DocState>& State(const Document& d) { return d.state_; }
};

// libxml2/libxslt global set-up (once per process) and silencing of the library's
// error printing on the calling thread. Every entry point calls it first.
void EnsureLibrary();

// The parser options every parse uses: no network, no DTD loading, no entity
// substitution, nothing printed.
int SafeParseOptions();

// Parses bytes with the safe options and refuses entity declarations (but internal
// general ones when `allowInternalEntities`, which stay unexpanded). `encoding` forces
// an encoding (null: byte-order mark or declaration decide); `ignoreDeclared` ignores
// the declaration's encoding. Null with `err` filled on failure.
xmlDocPtr SafeParse(const char* data, std::size_t size, const char* url, const char* encoding,
                    bool ignoreDeclared, ParseError* err, bool allowInternalEntities = false);
// Same, from a file (used by the XSLT document loader).
xmlDocPtr SafeParseFile(const char* path, xmlDictPtr dict, ParseError* err);

// Serialises a node (a document: every top-level node followed by CR LF) as UTF-8.
std::string SerializeUtf8(xmlNodePtr node);

// UTF-8 <-> UTF-16 for libxml2 strings.
std::u16string FromXml(const xmlChar* s);
std::string ToXml(std::u16string_view s);

}  // namespace platform::xml
