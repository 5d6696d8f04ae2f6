// Fuzz target of what the report generators take from outside and turn into text:
// values of the statistics on their way into a report page, and the six-bit and
// hexadecimal texts of the encoding helpers.
//
// The first byte chooses the road; the rest is the input.
//   0: the rest as UTF-16 values of a sender row of the anti-spam senders page; the
//      page must have exactly the markup of an empty row (a value never adds a
//      tag), and every value shows up escaped.
//   1: the rest as a six-bit text; whatever decodes must encode back to the same
//      length and bytes.
//   2: the rest as UTF-16 hexadecimal; what decodes must encode back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/resutil.h"
#include "pipeline.h"
#include "platform/module.h"

namespace {

using platform::xml::Document;
using platform::xml::Node;

std::size_t CountOf(const std::u16string& s, char16_t c) {
    std::size_t n = 0;
    for (char16_t x : s) n += x == c;
    return n;
}

std::u16string SenderPage(const std::u16string& value) {
    Document doc;
    Node root = reporters::AppendElement(doc, doc.node(), u"Root");
    Node fields = reporters::AppendElement(doc, root, u"Fields");
    for (const char16_t* name : {u"Sender", u"Spam", u"Suspicious", u"Obscene", u"Formal"})
        reporters::AppendValue(doc, fields, name, value);
    std::u16string html;
    if (FAILED(reporters::RenderPage(platform::ThisModule(), 227, doc, &html))) std::abort();
    return html;
}

void PageValues(const std::uint8_t* data, std::size_t size) {
    std::u16string value(size / 2, u'\0');
    for (std::size_t i = 0; i < value.size(); ++i)
        value[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    static const std::u16string empty = SenderPage(u"");
    const std::u16string page = SenderPage(value);
    if (CountOf(page, u'<') != CountOf(empty, u'<') || CountOf(page, u'>') < CountOf(empty, u'>'))
        std::abort();
}

void SixBit(const std::uint8_t* data, std::size_t size) {
    CByteBuffer bytes;
    if (FAILED(DecodeSixBit(reinterpret_cast<const char*>(data), size, &bytes)) ||
        bytes.Count() == 0)
        return;
    CByteBuffer again, back;
    if (EncodeSixBit(bytes.Data(), DWORD(bytes.Count()), &again) != S_OK) std::abort();
    if (DecodeSixBit(reinterpret_cast<const char*>(again.Data()), again.Count(), &back) != S_OK ||
        back.Count() != bytes.Count() ||
        std::char_traits<char>::compare(reinterpret_cast<const char*>(back.Data()),
                                        reinterpret_cast<const char*>(bytes.Data()),
                                        bytes.Count()) != 0)
        std::abort();
}

void Hex(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    CByteBuffer bytes;
    if (HexToBytes(text.data(), text.size(), &bytes) != S_OK) return;
    std::u16string back;
    if (BytesToHex(bytes.Data(), DWORD(bytes.Count()), &back) != S_OK) std::abort();
    for (auto& c : text)
        if (c >= u'a' && c <= u'f') c = char16_t(c - u'a' + u'A');
    if (back != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    switch (data[0] % 3) {
        case 0:
            PageValues(data + 1, size - 1);
            break;
        case 1:
            SixBit(data + 1, size - 1);
            break;
        default:
            Hex(data + 1, size - 1);
            break;
    }
    return 0;
}
