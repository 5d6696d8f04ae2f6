// The XML the configuration manager reads and writes, on the platform's DOM: parsing
// of the configuration file and of item content into a small read-only tree,
// serialising, escaping, and the Windows-1251 encoding of the file. Parsing never
// touches the network and never loads external entities.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hresult.h"

namespace Config::xml {

// One element with its attributes (in document order) and its element children.
struct Element {
    std::u16string name;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    std::vector<Element> children;

    const std::u16string* Attribute(std::u16string_view attr) const;
};

// Parses a self-contained XML text (its own declaration, if any, is ignored: the text
// is Unicode already). nullopt when the text is not well-formed or has no element.
std::optional<Element> ParseText(std::u16string_view text);

// The document element of a text, serialised on its own (what a DOM gives as the
// element's xml); nullopt when the text is not well-formed.
std::optional<std::u16string> CanonicalElementText(std::u16string_view text);

// A configuration file as read: the document element's name and attributes, and each
// of its child nodes that is not white space.
struct FileChild {
    bool isElement = false;
    std::u16string name;  // element name
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    // The serialised first child of the element that is not white space; nullopt when
    // there is none.
    std::optional<std::u16string> content;
    // The whole child serialised, to write it back unchanged.
    std::u16string xml;

    const std::u16string* Attribute(std::u16string_view attr) const;
};
struct File {
    std::u16string rootName;
    std::vector<std::pair<std::u16string, std::u16string>> rootAttributes;
    std::vector<FileChild> children;
};
// kEntityReference: the file's DTD declares entities that its elements use; written
// back without the DTD such a file would no longer load, so it is not taken.
enum class FileParse { kOk, kNotWellFormed, kEntityReference };
// Parses the bytes of a file, honouring its encoding declaration. Entity declarations
// of the file's own DTD are accepted as long as nothing refers to them.
FileParse ParseFile(const std::string& bytes, File& out);

std::u16string EscapeAttribute(std::u16string_view s);
std::u16string EscapeText(std::u16string_view s);

// UTF-16 to Windows-1251; characters the code page lacks become character references,
// which is what a DOM writing in that encoding does. A text that cannot be converted
// at all fails, with `out` cleared.
HRESULT EncodeWindows1251(std::u16string_view s, std::string* out);

// Whether a name (of a namespace, alias or subset) can be written to the file and read
// back: the characters of XML 1.0 only, surrogates in pairs.
bool StorableName(std::u16string_view name);

}  // namespace Config::xml
