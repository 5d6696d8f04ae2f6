// Fuzz target of message composition: sender, recipient list, subject and body
// (NUL-separated UTF-8) as a caller or a scanned mail may bring them, resolved
// without a directory and composed. A composed message must keep its header block
// well formed (every line a "Name:" header or a continuation, CR LF line ends only)
// and carry only plain addresses in its envelope.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/notify/cdotransport.h"
#include "platform/text.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

BSTR Make(std::string_view utf8) {
    std::u16string w = platform::ToUtf16(utf8);
    return SysAllocStringLen(w.data(), UINT(w.size()));
}

void CheckHeaders(const std::string& data) {
    std::size_t end = data.find("\r\n\r\n");
    Check(end != std::string::npos);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n') Check(i > 0 && data[i - 1] == '\r');
        if (data[i] == '\r') Check(i + 1 < data.size() && data[i + 1] == '\n');
        Check(data[i] != '\0');
    }
    std::size_t at = 0;
    while (at < end + 2) {
        std::size_t eol = data.find("\r\n", at);
        std::string_view line(data.data() + at, eol - at);
        if (line.empty()) break;
        if (line[0] != ' ' && line[0] != '\t') {
            std::size_t colon = line.find(':');
            Check(colon != std::string_view::npos && colon > 0);
            for (char c : line.substr(0, colon))
                Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-');
        }
        for (char c : line) Check(static_cast<unsigned char>(c) < 0x80);
        at = eol + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (int i = 0; i < 3; ++i) {
        std::size_t nul = in.find('\0');
        parts.push_back(in.substr(0, nul));
        in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    }
    parts.push_back(in);
    BSTR from = Make(parts[0]), to = Make(parts[1]), subject = Make(parts[2]),
         body = Make(parts[3]);
    NotifyMessage m(1, from, to, subject, body);
    for (BSTR b : {from, to, subject, body}) SysFreeString(b);
    notify::CDOTransport t;
    notify::MailEnvelope mail;
    if (SUCCEEDED(t.BuildMessage(m, &mail))) {
        Check(notify::IsMailAddress(mail.sender));
        for (const auto& r : mail.recipients) Check(notify::IsMailAddress(r));
        CheckHeaders(mail.data);
    }
    return 0;
}
