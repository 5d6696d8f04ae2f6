// Fuzz target of what the filter reads from outside: any bytes as rspamd's answer to a
// check, and the same bytes (each taken as one character) as the filter setting text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    spamfilter::Answer a;
    if (spamfilter::ParseAnswer(bytes, &a)) {
        int c = spamfilter::CategoryOf(a);
        if (c != 0 && c != 1 && c != 3 && c != 5 && c != 9) std::abort();
    }
    std::u16string text(bytes.begin(), bytes.end());
    spamfilter::Setting s;
    if (spamfilter::ParseSetting(text, &s)) {
        // Whatever the text, the filter talks to loopback only, over plain HTTP.
        if (s.checkUrl.rfind("http://127.", 0) != 0 && s.checkUrl.rfind("http://[::1]:", 0) != 0 &&
            s.checkUrl.rfind("http://localhost:", 0) != 0)
            std::abort();
        for (char c : s.settingsHeader)
            if (c == '\r' || c == '\n') std::abort();
    }
    return 0;
}
