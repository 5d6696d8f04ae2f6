// errlex_mc: compiles the error-text library's message list (messages.txt) into the
// platform's message-table resource: a count of blocks, one block {low id, high id,
// offset of its first entry} per run of consecutive ids, then the entries
// {u16 length in bytes, u16 flags 1 = UTF-16, text with its NUL, padded to 4}.
//
// Usage: errlex_mc <messages.txt> <output>
// Any error names the line and makes the build fail; nothing is written then.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

// Data moves one way: main reads the list line by line, Unquote resolves a line's escapes, Utf16
// converts the result, and a map sorted by id collects the texts. Layout begins only after the
// whole list has been accepted, because the entry offsets depend on how many blocks there are.
// Fail ends the process from any depth with status 1, so the helpers return only usable values and
// their callers check nothing.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    std::cerr << "errlex_mc: " << where << ": " << what << "\n";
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
            // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
            // whose upper bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

// The quoted text of a line, with its escapes resolved.
std::string Unquote(const std::string& rest, const std::string& where) {
    std::size_t i = rest.find('"');
    if (i == std::string::npos) Fail(where, "text in double quotes expected");
    std::string out;
    // Scanning bytes before the UTF-8 check works because a quote or backslash byte never occurs
    // inside a multi-byte UTF-8 sequence.
    for (++i; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '"') {
            if (rest.find_first_not_of(" \t\r", i + 1) != std::string::npos)
                Fail(where, "text after the closing quote");
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end of the line escapes nothing; leaving the loop reports it as
        // unterminated text.
        if (++i >= rest.size()) break;
        switch (rest[i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                Fail(where, "unknown escape");
        }
    }
    Fail(where, "unterminated text");
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(std::vector<unsigned char>& b, std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void PutU32(std::vector<unsigned char>& b, std::uint32_t v) {
    PutU16(b, v & 0xFFFF);
    PutU16(b, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: errlex_mc <messages.txt> <output>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) Fail(argv[1], "cannot open");
    std::map<std::uint32_t, std::u16string> messages;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const std::string where = std::string(argv[1]) + ":" + std::to_string(n);
        std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str() + start, &end, 16);
        if (end == line.c_str() + start || id > 0xFFFFFFFFul) Fail(where, "message code expected");
        std::u16string text = Utf16(Unquote(end, where), where);
        // Keeps the entry length within its 16-bit field: 30000 units need 4 + 2 * 30001 = 60006
        // bytes, 60008 after padding.
        if (text.size() > 30000) Fail(where, "text too long");
        if (!messages.emplace(std::uint32_t(id), text).second) Fail(where, "code listed twice");
    }
    if (messages.empty()) Fail(argv[1], "no messages");

    // Runs of consecutive codes become blocks.
    struct Block {
        std::uint32_t low, high;
        std::vector<const std::u16string*> texts;
    };
    std::vector<Block> blocks;
    for (const auto& [id, text] : messages) {
        // The map yields ids in ascending order, so comparing with the last block is enough: ids
        // 5, 6 and 9 give the blocks 5-6 and 9-9.
        if (blocks.empty() || blocks.back().high + 1 != id) blocks.push_back({id, id, {}});
        blocks.back().high = id;
        // Pointers into the map stay valid because nothing is inserted or erased from here on.
        blocks.back().texts.push_back(&text);
    }
    std::vector<unsigned char> entries;
    std::vector<std::uint32_t> offsets;
    // Offsets count from the start of the output, so the header size comes first: two blocks take
    // 4 + 24 bytes and the first entry lies at 28.
    const std::uint32_t head = 4 + 12 * std::uint32_t(blocks.size());
    for (const auto& b : blocks) {
        offsets.push_back(head + std::uint32_t(entries.size()));
        for (const auto* t : b.texts) {
            // For "Hi" this is 4 + 2 * 3 = 10, rounded up to 12. The text ends at byte 8, and the
            // zero loop below fills the last four bytes, which are the NUL and the padding.
            std::size_t bytes = 4 + 2 * (t->size() + 1);
            bytes = (bytes + 3) & ~std::size_t(3);
            PutU16(entries, std::uint32_t(bytes));
            PutU16(entries, 1);
            std::size_t written = 4;
            for (char16_t c : *t) PutU16(entries, c), written += 2;
            for (; written < bytes; written += 2) PutU16(entries, 0);
        }
    }
    std::vector<unsigned char> out;
    PutU32(out, std::uint32_t(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        PutU32(out, blocks[i].low);
        PutU32(out, blocks[i].high);
        PutU32(out, offsets[i]);
    }
    out.insert(out.end(), entries.begin(), entries.end());
    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        // The enclosing block closes the stream before the rename, so that buffered bytes are
        // handed over before the file takes its final name.
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
        if (!o) Fail(argv[2], "cannot write");
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) Fail(argv[2], "cannot replace");
    return 0;
}
