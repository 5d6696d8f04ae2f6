// The DOM node that ICfgSubsetNode passes: a carrier of the platform's DOM node, so
// that callers in one process hand a node of their own document to a section object.
// Sections append to it and read from it under the document's own lock.
//
// Thread-safety: as platform::xml::Node (every operation takes the document's lock).
#pragma once

#include "platform/xml.h"

struct IXMLDOMNode {
    platform::xml::Node node;
};
