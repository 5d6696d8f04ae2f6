// The decoders mail clients have and GMime lacks: files uuencoded inside a text, and
// transfer encodings by a spelling GMime does not know. The input is taken three ways:
// - as a text, whose uuencoded blocks must lie in order inside it;
// - as a transfer-encoding value, which names a known encoding or none;
// - as the bytes of two files, uuencoded into the text of a message (the text itself
//   under a misspelt encoding) and attached under another: each must come back byte
//   for byte, and what the plug-in does to the two uuencoded files (leave, replace,
//   block, rename, from the input's first bytes) must give exactly the text expected
//   once the message is written and parsed again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message.h"
#include "plugin.h"

// After the platform's headers: GLib defines TRUE and FALSE as macros.
#include <gmime/gmime.h>

namespace {

using storehost::Item;

// The condition that failed is printed before the abort, for the crash input's report.
#define Check(ok)                                            \
    do {                                                     \
        if (!(ok)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #ok); \
            std::abort();                                    \
        }                                                    \
    } while (0)

std::string Uuencode(std::string_view bytes, bool blankZeros, const char* eol) {
    auto digit = [&](unsigned v) { return char(v == 0 && !blankZeros ? '`' : 0x20 + v); };
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 45) {
        const size_t n = std::min<size_t>(45, bytes.size() - at);
        std::string line(1, digit(unsigned(n)));
        for (size_t i = 0; i < n; i += 3) {
            unsigned char b[3] = {0, 0, 0};
            for (size_t k = 0; k < 3 && i + k < n; ++k)
                b[k] = static_cast<unsigned char>(bytes[at + i + k]);
            line += digit(b[0] >> 2);
            line += digit(((b[0] & 3) << 4) | (b[1] >> 4));
            line += digit(((b[1] & 15) << 2) | (b[2] >> 6));
            line += digit(b[2] & 63);
        }
        // Encoders that write blanks drop those that end a line.
        if (blankZeros)
            while (line.size() > 1 && line.back() == ' ') line.pop_back();
        out += line + eol;
    }
    out += std::string(1, blankZeros ? ' ' : '`') + eol + "end" + eol;
    return out;
}

std::string Base64Lines(std::string_view bytes) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        line += k[v >> 18];
        line += k[(v >> 12) & 63];
        line += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? k[v & 63] : '=';
        if (line.size() >= 76) {
            out += line + "\n";
            line.clear();
        }
    }
    return out + line + "\n";
}

// Every byte as =XX, with soft line breaks.
std::string QuotedPrintable(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t column = 0;
    for (unsigned char c : bytes) {
        if (column >= 72) {
            out += "=\n";
            column = 0;
        }
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
        column += 3;
    }
    return out + "\n";
}

// A body under one of these is sent as its encoding says.
struct Spelling {
    const char* name;
    int encoding;
};
const Spelling kSpellings[] = {
    {"7bit", GMIME_CONTENT_ENCODING_7BIT},
    {"base-64", GMIME_CONTENT_ENCODING_BASE64},
    {"\"base64\"", GMIME_CONTENT_ENCODING_BASE64},
    {" Base_64 (sic)", GMIME_CONTENT_ENCODING_BASE64},
    {"Quoted_Printable", GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE},
    {"quoted-printable", GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE},
    {"\"QUOTED-PRINTABLE\"; x=1", GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE},
};

std::string Encoded(std::string_view bytes, int encoding) {
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) return Base64Lines(bytes);
    if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) return QuotedPrintable(bytes);
    // The line end before the boundary belongs to the boundary.
    return std::string(bytes) + "\n";
}

void CheckBlocksOf(std::string_view text) {
    bool cut = false;
    const auto blocks = storehost::FindUuBlocks(text, storehost::kMaxItems + 1, text.size(), &cut);
    Check(blocks.size() <= storehost::kMaxItems + 1);
    size_t last = 0, decoded = 0;
    for (const auto& b : blocks) {
        Check(b.start >= last && b.start < b.beginLineEnd && b.beginLineEnd <= b.end &&
              b.end <= text.size());
        Check(text.substr(b.start, 6) == "begin ");
        // A line gives at most 45 bytes.
        const std::string_view lines = text.substr(b.beginLineEnd, b.end - b.beginLineEnd);
        Check(b.bytes.size() <= 45 * size_t(std::count(lines.begin(), lines.end(), '\n') + 1));
        decoded += b.bytes.size();
        last = b.end;
    }
    Check(decoded <= text.size());
    // What was cut is there in full without the bound.
    if (cut) {
        size_t all = 0;
        for (const auto& b : storehost::FindUuBlocks(text, storehost::kMaxItems + 1, SIZE_MAX))
            all += b.bytes.size();
        Check(all > text.size());
    }
}

std::string Unix(std::string text) {
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
    return text;
}

enum class Action { Leave, Replace, Block, Rename };

// What the text holds where a block stood once the plug-in's action is written in.
std::string AfterAction(const std::string& block, Action a) {
    switch (a) {
        case Action::Leave:
            return block;
        case Action::Replace:
            return "replaced\r\n";
        case Action::Block:
            return "";
        case Action::Rename:
            return "begin 644 new_name.txt" + block.substr(block.find_first_of("\r\n"));
    }
    return block;
}

void CheckMessageOf(std::string_view input) {
    // Two control bytes, then the two files.
    if (input.size() < 3) return;
    const unsigned char control = static_cast<unsigned char>(input[0]);
    const unsigned char spell = static_cast<unsigned char>(input[1]);
    std::string_view files = input.substr(2);
    const size_t cut = files.size() * (control >> 4) / 16;
    const std::string first(files.substr(0, cut)), second(files.substr(cut));
    const Action actions[2] = {static_cast<Action>(control & 3),
                               static_cast<Action>((control >> 2) & 3)};
    const char* eol = (spell & 0x80) ? "\r\n" : "\n";
    const bool blanks = (spell & 0x40) != 0;
    const Spelling& text = kSpellings[(spell & 7) % std::size(kSpellings)];
    const Spelling& attached = kSpellings[1 + ((spell >> 3) & 7) % (std::size(kSpellings) - 1)];

    const std::string blocks[2] = {
        "begin 644 one.bin" + std::string(eol) + Uuencode(first, blanks, eol),
        "begin 0755 two.bin" + std::string(eol) + Uuencode(second, blanks, eol)};
    const std::string before = std::string("Text before.") + eol;
    const std::string between = std::string("Between.") + eol;
    const std::string after = std::string("After.") + eol;
    const std::string body = before + blocks[0] + between + blocks[1] + after;
    const std::string message =
        std::string("From: a@example.test\nSubject: files\nMIME-Version: 1.0\n") +
        "Content-Type: multipart/mixed; boundary=\"=b=\"\n\n--=b=\n" +
        "Content-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: " + text.name +
        "\n\n" + Encoded(body, text.encoding) +
        "--=b=\nContent-Type: application/octet-stream; name=a.bin\n" +
        "Content-Transfer-Encoding: " + attached.name + "\n\n" + Encoded(input, attached.encoding) +
        "--=b=--\n";

    auto parsed = storehost::MailMessage::Parse(message);
    // Files of zeros, their blanks dropped, decode to more than the text holds (the
    // text, or the attachment's own bytes): not shown, and the message says so.
    if (parsed->limitHit()) {
        // Or the attachment holds too many files to be shown.
        bool attachmentCut = false;
        const size_t files =
            storehost::FindUuBlocks(input, storehost::kMaxItems + 1, input.size(), &attachmentCut)
                .size();
        Check((blanks && first.size() + second.size() > body.size()) || attachmentCut ||
              files + 4 > storehost::kMaxItems);
        return;
    }
    std::vector<Item>& items = parsed->items();
    // The text, its two files, the attachment (and whatever the attachment's own bytes
    // hold uuencoded).
    Check(items.size() >= 4);
    Check(items[0].kind == Item::Kind::Body && items[0].content == body);
    Check(items[1].source == 0 && items[1].content == first && items[1].fileName == u"one.bin");
    Check(items[2].source == 0 && items[2].content == second && items[2].fileName == u"two.bin");
    Check(items[3].source == -1 && items[3].content == input && items[3].fileName == u"a.bin");
    for (size_t i = 4; i < items.size(); ++i) Check(items[i].source == 3);

    storehost::Allocator allocator;
    storehost::StoreInfo info;
    for (int i = 0; i < 2; ++i) {
        Item& item = items[size_t(1 + i)];
        storehost::HostItem object(item, parsed->envelope(), info, allocator, 1 << 20);
        ULONG written = 0;
        switch (actions[i]) {
            case Action::Leave:
                break;
            case Action::Replace:
                object.ResetContent();
                object.Write(0, "replaced\r\n", 10, &written);
                break;
            case Action::Block:
                item.blocked = true;
                break;
            case Action::Rename: {
                vsapi::PropValue v{};
                v.ulPropTag = vsapi::PR_ATTACH_LONG_FILENAME;
                v.Value.lpszW = const_cast<WCHAR*>(u"new\nname.txt");
                object.SetProp(&v);
                break;
            }
        }
    }
    Check(allocator.Outstanding() == 0);
    if (!parsed->AnyChange()) return;
    auto again = storehost::MailMessage::Parse(parsed->Serialize());
    const std::string expected = before + AfterAction(blocks[0], actions[0]) + between +
                                 AfterAction(blocks[1], actions[1]) + after;
    // A text is written with the message's line ends.
    Check(!again->items().empty() && Unix(again->items()[0].content) == Unix(expected));
    // The attachment beside them is untouched.
    Check(again->items().size() >= 2);
    const Item& attachment = *std::find_if(again->items().begin() + 1, again->items().end(),
                                           [](const Item& i) { return i.source < 0; });
    Check(attachment.fileName == u"a.bin" && attachment.content == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    storehost::InitMime();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CheckBlocksOf(input);
    const std::string value(input.substr(0, std::min<size_t>(input.size(), 200)));
    const int encoding = storehost::LenientEncoding(value.c_str());
    Check(encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_BASE64 ||
          encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
          encoding == GMIME_CONTENT_ENCODING_UUENCODE);
    CheckMessageOf(input.substr(0, 64 * 1024));
    return 0;
}
