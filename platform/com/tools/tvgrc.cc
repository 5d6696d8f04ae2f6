// tvgrc: the resource compiler of the build. Reads a resource description and
// writes a C++ source holding one blob for the ".tvgres" section (layout in
// platform/com/resformat.h), plus a depfile naming the embedded files.
//
// Usage: tvgrc <description> <output.cc> [<depfile>]
//
// Description lines (UTF-8; '#' starts a comment line; texts in double quotes with
// \" \\ \n \r \t escapes):
//   string <language> <id> "text"
//   fileversion <a.b.c.d>
//   productversion <a.b.c.d>
//   translation <language> <codepage>
//   versionstring <language> <codepage> <Key> "text"
//   resource <type> <name> <language> <file>   type/name: a number or a word
// Any error names the line and makes the build fail; nothing is written then.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../resformat.h"
#include "platform/text.h"

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    std::cerr << "tvgrc: " << where << ": " << what << "\n";
    std::exit(1);
}

std::u16string Utf16(const std::string& s, const std::string& where) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        platform::Utf8Step step = platform::DecodeUtf8At(s, i);
        if (!step.valid) Fail(where, "text is not UTF-8");
        std::uint32_t cp = step.codePoint;
        i += step.length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

void PutU16(Bytes& b, std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void PutU32(Bytes& b, std::uint32_t v) {
    PutU16(b, v & 0xFFFF);
    PutU16(b, v >> 16);
}
void SetU16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
void PutText(Bytes& b, const std::u16string& s, bool terminate) {
    for (char16_t c : s) PutU16(b, c);
    if (terminate) PutU16(b, 0);
}
void Align(Bytes& b, std::size_t to) {
    while (b.size() % to) b.push_back(0);
}

// One token list per line; quoted texts keep their content.
struct Token {
    std::string text;
    bool quoted = false;
};

std::vector<Token> Tokenize(const std::string& line, const std::string& where) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        Token t;
        if (line[i] == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i >= line.size()) break;
                    char e = line[i++];
                    switch (e) {
                        case 'n':
                            t.text += '\n';
                            break;
                        case 'r':
                            t.text += '\r';
                            break;
                        case 't':
                            t.text += '\t';
                            break;
                        case '\\':
                            t.text += '\\';
                            break;
                        case '"':
                            t.text += '"';
                            break;
                        default:
                            Fail(where, std::string("unknown escape \\") + e);
                    }
                } else {
                    t.text += c;
                }
            }
            if (!closed) Fail(where, "unterminated text");
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                t.text += line[i++];
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::uint32_t Number(const Token& t, std::uint32_t max, const std::string& where) {
    if (t.quoted || t.text.empty()) Fail(where, "number expected");
    try {
        std::size_t used = 0;
        unsigned long v = std::stoul(t.text, &used, 0);
        if (used != t.text.size() || v > max) Fail(where, "bad number '" + t.text + "'");
        return std::uint32_t(v);
    } catch (const std::exception&) {
        Fail(where, "bad number '" + t.text + "'");
    }
}

void Version(const Token& t, std::uint32_t out[2], const std::string& where) {
    std::vector<std::uint32_t> parts;
    std::stringstream ss(t.text);
    std::string p;
    while (std::getline(ss, p, '.')) parts.push_back(Number(Token{p, false}, 0xFFFF, where));
    if (parts.size() != 4) Fail(where, "version needs four numbers a.b.c.d");
    out[0] = (parts[0] << 16) | parts[1];
    out[1] = (parts[2] << 16) | parts[3];
}

struct Id {  // a numbered or named type or name
    std::uint32_t id = 0;
    std::u16string name;
};

Id MakeId(const Token& t, const std::string& where) {
    Id r;
    if (!t.quoted && !t.text.empty() && std::all_of(t.text.begin(), t.text.end(), ::isdigit)) {
        r.id = Number(t, 0xFFFF, where);
        return r;
    }
    std::string upper = t.text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (upper.empty()) Fail(where, "empty resource name");
    if (upper == "RT_STRING")
        r.id = 6;
    else if (upper == "RT_RCDATA")
        r.id = 10;
    else if (upper == "RT_VERSION")
        r.id = 16;
    else if (upper == "RT_HTML")
        r.id = 23;
    else
        r.name = Utf16(upper, where);
    return r;
}

struct Resource {
    Id type, name;
    std::uint16_t language;
    Bytes data;
};

// Version information node: length, value length, type, key, value, children.
Bytes Node(const std::u16string& key, const Bytes& value, std::uint32_t valueLength, bool text,
           const std::vector<Bytes>& children) {
    Bytes b;
    PutU16(b, 0);
    PutU16(b, valueLength);
    PutU16(b, text ? 1 : 0);
    PutText(b, key, true);
    Align(b, 4);
    b.insert(b.end(), value.begin(), value.end());
    for (const Bytes& c : children) {
        Align(b, 4);
        b.insert(b.end(), c.begin(), c.end());
    }
    if (b.size() > 0xFFFF) Fail("version", "version information too large");
    SetU16(b, 0, std::uint32_t(b.size()));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: tvgrc <description> <output.cc> [<depfile>]\n";
        return 2;
    }
    const std::filesystem::path desc = argv[1];
    std::ifstream in(desc, std::ios::binary);
    if (!in) Fail(desc.string(), "cannot read");

    std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::u16string>> stringBlocks;
    std::vector<Resource> resources;
    std::vector<std::string> deps;
    bool haveVersion = false;
    std::uint32_t fileVersion[2] = {0, 0}, productVersion[2] = {0, 0};
    std::vector<std::pair<std::uint16_t, std::uint16_t>> translations;
    // Kept in the order of the description: the first translation is the default one.
    std::vector<std::pair<std::pair<std::uint16_t, std::uint16_t>,
                          std::vector<std::pair<std::u16string, std::u16string>>>>
        versionStrings;

    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string where = desc.string() + ":" + std::to_string(lineNo);
        auto toks = Tokenize(line, where);
        if (toks.empty() || toks[0].text[0] == '#') continue;
        const std::string& kw = toks[0].text;
        auto need = [&](std::size_t n) {
            if (toks.size() != n)
                Fail(where, kw + " takes " + std::to_string(n - 1) + " arguments");
        };
        if (kw == "string") {
            need(4);
            auto lang = std::uint16_t(Number(toks[1], 0xFFFF, where));
            auto id = Number(toks[2], 0xFFFF, where);
            auto& block = stringBlocks[{lang, id / 16 + 1}];
            block.resize(16);
            if (!block[id % 16].empty())
                Fail(where, "string " + std::to_string(id) + " given twice");
            block[id % 16] = Utf16(toks[3].text, where);
        } else if (kw == "fileversion") {
            need(2);
            Version(toks[1], fileVersion, where);
            haveVersion = true;
        } else if (kw == "productversion") {
            need(2);
            Version(toks[1], productVersion, where);
            haveVersion = true;
        } else if (kw == "translation") {
            need(3);
            translations.emplace_back(std::uint16_t(Number(toks[1], 0xFFFF, where)),
                                      std::uint16_t(Number(toks[2], 0xFFFF, where)));
            haveVersion = true;
        } else if (kw == "versionstring") {
            need(5);
            auto key = std::make_pair(std::uint16_t(Number(toks[1], 0xFFFF, where)),
                                      std::uint16_t(Number(toks[2], 0xFFFF, where)));
            auto it = std::find_if(versionStrings.begin(), versionStrings.end(),
                                   [&](const auto& e) { return e.first == key; });
            if (it == versionStrings.end()) {
                versionStrings.push_back({key, {}});
                it = versionStrings.end() - 1;
            }
            it->second.emplace_back(Utf16(toks[3].text, where), Utf16(toks[4].text, where));
            haveVersion = true;
        } else if (kw == "resource") {
            need(5);
            Resource r;
            r.type = MakeId(toks[1], where);
            r.name = MakeId(toks[2], where);
            r.language = std::uint16_t(Number(toks[3], 0xFFFF, where));
            std::filesystem::path file = toks[4].text;
            if (file.is_relative()) file = desc.parent_path() / file;
            std::ifstream f(file, std::ios::binary);
            if (!f) Fail(where, "cannot read " + file.string());
            r.data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            deps.push_back(std::filesystem::absolute(file).string());
            resources.push_back(std::move(r));
        } else {
            Fail(where, "unknown keyword '" + kw + "'");
        }
    }

    for (auto& [key, entries] : stringBlocks) {
        Resource r;
        r.type.id = 6;
        r.name.id = key.second;
        r.language = key.first;
        for (const auto& s : entries) {
            PutU16(r.data, std::uint32_t(s.size()));
            PutText(r.data, s, false);
        }
        resources.push_back(std::move(r));
    }

    if (haveVersion) {
        Bytes fixed;
        const std::uint32_t fields[13] = {
            platform::resfmt::ReadU32(reinterpret_cast<const unsigned char*>("\xBD\x04\xEF\xFE")),
            0x00010000,
            fileVersion[0],
            fileVersion[1],
            productVersion[0],
            productVersion[1],
            0x3F,
            0,
            0x00040004,
            2,
            0,
            0,
            0};
        for (auto v : fields) PutU32(fixed, v);
        std::vector<Bytes> top;
        std::vector<Bytes> tables;
        for (auto& [key, strings] : versionStrings) {
            if (std::find(translations.begin(), translations.end(), key) == translations.end())
                translations.push_back(key);
            std::vector<Bytes> items;
            for (auto& [k, v] : strings) {
                Bytes value;
                PutText(value, v, true);
                items.push_back(Node(k, value, std::uint32_t(v.size() + 1), true, {}));
            }
            char name[9];
            std::snprintf(name, sizeof name, "%04X%04X", key.first, key.second);
            tables.push_back(Node(Utf16(name, "version"), {}, 0, true, items));
        }
        if (!tables.empty()) top.push_back(Node(u"StringFileInfo", {}, 0, true, tables));
        Bytes pairs;
        for (auto [lang, cp] : translations) {
            PutU16(pairs, lang);
            PutU16(pairs, cp);
        }
        top.push_back(Node(u"VarFileInfo", {}, 0, true,
                           {Node(u"Translation", pairs, std::uint32_t(pairs.size()), false, {})}));
        Resource r;
        r.type.id = 16;
        r.name.id = 1;
        r.language = translations.empty() ? 0 : translations.front().first;
        r.data = Node(u"VS_VERSION_INFO", fixed, std::uint32_t(fixed.size()), false, top);
        resources.push_back(std::move(r));
    }

    // Lay the blob out: header, entries, names, data.
    namespace rf = platform::resfmt;
    Bytes names;
    std::size_t namesStart = rf::kHeaderSize + rf::kEntrySize * resources.size();
    auto nameOffset = [&](const Id& id) -> std::uint32_t {
        if (id.name.empty()) return 0;
        std::uint32_t off = std::uint32_t(namesStart + names.size());
        PutText(names, id.name, true);
        return off;
    };
    std::vector<rf::Entry> entries;
    for (const auto& r : resources) {
        rf::Entry e{};
        e.typeId = r.type.id;
        e.typeNameOffset = nameOffset(r.type);
        e.nameId = r.name.id;
        e.nameOffset = nameOffset(r.name);
        e.language = r.language;
        e.dataSize = std::uint32_t(r.data.size());
        entries.push_back(e);
    }
    Bytes blob(rf::kMagic, rf::kMagic + 8);
    PutU32(blob, 0);
    PutU32(blob, std::uint32_t(entries.size()));
    Bytes data;
    std::size_t dataStart = namesStart + names.size();
    dataStart = (dataStart + 3) & ~std::size_t(3);
    for (std::size_t i = 0; i < resources.size(); ++i) {
        Align(data, 4);
        entries[i].dataOffset = std::uint32_t(dataStart + data.size());
        data.insert(data.end(), resources[i].data.begin(), resources[i].data.end());
    }
    for (const auto& e : entries) {
        PutU32(blob, e.typeId);
        PutU32(blob, e.typeNameOffset);
        PutU32(blob, e.nameId);
        PutU32(blob, e.nameOffset);
        PutU16(blob, e.language);
        PutU16(blob, 0);
        PutU32(blob, e.dataOffset);
        PutU32(blob, e.dataSize);
    }
    blob.insert(blob.end(), names.begin(), names.end());
    Align(blob, 4);
    blob.insert(blob.end(), data.begin(), data.end());
    Align(blob, 16);
    if (blob.size() > 0xFFFFFFF0u) Fail(desc.string(), "resources too large");
    blob[8] = blob.size() & 0xFF;
    blob[9] = (blob.size() >> 8) & 0xFF;
    blob[10] = (blob.size() >> 16) & 0xFF;
    blob[11] = (blob.size() >> 24) & 0xFF;

    const std::string outPath = argv[2];
    const std::string tmp = outPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) Fail(tmp, "cannot write");
        // The resource functions walk the section's padding between blobs too: with
        // clang's AddressSanitizer the blob gets no red zones there.
        out << "// Generated by tvgrc from " << desc.filename().string() << "; do not edit.\n"
            << "#if defined(__clang__)\n"
               "[[clang::no_sanitize(\"address\"), gnu::used, gnu::section(\".tvgres\")]]\n"
               "#else\n"
               "[[gnu::used, gnu::section(\".tvgres\")]]\n"
               "#endif\n"
               "alignas(16) static const unsigned char tvg_resource_blob[] = {";
        for (std::size_t i = 0; i < blob.size(); ++i) {
            if (i % 16 == 0) out << "\n   ";
            out << ' ' << unsigned(blob[i]) << ',';
        }
        out << "\n};\n";
        if (!out) Fail(tmp, "cannot write");
    }
    std::filesystem::rename(tmp, outPath);
    if (argc > 3) {
        std::ofstream dep(argv[3], std::ios::binary | std::ios::trunc);
        auto esc = [](const std::string& p) {
            std::string o;
            for (char c : p) {
                if (c == ' ') o += '\\';
                o += c;
            }
            return o;
        };
        // The description itself comes first: a depfile that names nothing reads as
        // missing to ninja, which would then regenerate the resources on every build.
        dep << esc(outPath) << ": " << esc(std::filesystem::absolute(desc).string());
        for (const auto& d : deps) dep << " " << esc(d);
        dep << "\n";
    }
    return 0;
}
