// tvgevents: list the event log of the machine root named by TVG_ROOT.
//
//   tvgevents [--source NAME] [--id N] [--type N] [--after RECORD] [--limit N]
//
// One line per entry: record, UTC time, process id, source, type, category,
// event id in hex, then the strings separated by " | " and the raw data in hex.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/eventlog.h"
#include "platform/hresult.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace {

// Returns the exit code so that main can end with a single return; the text goes to stderr, which
// leaves stdout to the entries.
int Usage() {
    std::fputs(
        "usage: tvgevents [--source NAME] [--id N] [--type N] [--after RECORD] "
        "[--limit N]\n",
        stderr);
    return 2;
}

// Base 0 makes strtoull take decimal, 0x hex and octal with a leading 0, so 16, 0x10 and 020 are
// the same number. errno is cleared first because strtoull sets it on overflow but does not reset
// it on success. The *text test refuses an empty string, whose end would also point at a
// terminator; 12x fails because end stops at the x.
bool Number(const char* text, unsigned long long* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text, &end, 0);
    return *text && *end == '\0' && errno == 0;
}

std::string TimeText(FILETIME ft) {
    std::time_t secs = std::time_t(platform::UnixSecondsFromTicks(platform::FileTimeToTicks(ft)));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    platform::eventlog::Filter filter;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        // Options come in pairs, so a last option without its value ends here, whatever its name.
        if (i + 1 >= argc) return Usage();
        const char* arg = argv[++i];
        unsigned long long n = 0;
        if (opt == "--source") {
            filter.source = platform::ToUtf16(arg);
        } else if (!Number(arg, &n)) {
            return Usage();
        } else if (opt == "--id") {
            filter.eventId = DWORD(n);
        } else if (opt == "--type") {
            filter.type = WORD(n);
        } else if (opt == "--after") {
            filter.afterRecord = static_cast<std::int64_t>(n);
        } else if (opt == "--limit") {
            filter.limit = std::size_t(n);
        } else {
            return Usage();
        }
    }
    auto records = platform::eventlog::Read(filter);
    // An empty list is not a failure by itself, as a filter may match nothing. The last error
    // tells the two apart and has to be looked at before another call can change it.
    if (records.empty() && GetLastError() != ERROR_SUCCESS) {
        std::fprintf(stderr, "tvgevents: the event log cannot be read (error %u)\n",
                     GetLastError());
        return 1;
    }
    for (const auto& r : records) {
        std::string line = std::to_string(r.recordNumber) + "\t" + TimeText(r.timeWritten) + "\t" +
                           std::to_string(r.processId) + "\t" + platform::ToUtf8(r.source) + "\t" +
                           platform::eventlog::TypeName(r.type) + "\t" +
                           std::to_string(r.category) + "\t";
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", r.eventId);
        line += id;
        line += "\t";
        for (std::size_t i = 0; i < r.strings.size(); ++i) {
            if (i) line += " | ";
            line += platform::ToUtf8(r.strings[i]);
        }
        // The tab is written together with the data, so an entry without data gets no extra
        // column, while one with neither strings nor data still ends in the tab after its id.
        if (!r.data.empty()) {
            line += "\t";
            for (BYTE b : r.data) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", b);
                line += hex;
            }
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
