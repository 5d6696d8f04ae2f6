// What the filter reads of a message for logging, backup, notification and
// statistics, and the decoding of a raw subject.
#include <cstdio>
#include <mutex>
#include <optional>

#include "common/fileversion.h"
#include "platform/codepage.h"
#include "platform/computer.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "smtpsink.h"

namespace {

// Language used both for this module's version block and for its string resources, so logged names
// and action texts do not depend on the machine's locale.
constexpr WORD kRussian = 0x0419;

struct Charset {
    std::string_view name;
    UINT codePage;
};
// Names are lower case because Decode lowers the charset before comparing. No entry has code page
// 0, which lets Decode use 0 for "not found".
constexpr Charset kCharsets[] = {
    {"koi8-r", 20866},  {"windows-1251", 1251}, {"iso-8859-5", 28595},
    {"utf-7", CP_UTF7}, {"utf-8", CP_UTF8},
};

struct ModuleVersion {
    std::u16string version, vendor;
};

// The version block of this library, read from its file once it has been read: the
// file of a loaded module does not change under it, and every message would read it
// twice otherwise. A read that failed is tried again with the next message.
ModuleVersion OwnVersion() {
    static std::mutex lock;
    static std::optional<ModuleVersion> kept;
    {
        // This guard ends with its block, before the file is read. The mutex is not recursive, so
        // holding it down to the second guard would deadlock. Two first callers may therefore both
        // read the file, and each stores its own result.
        std::lock_guard guard(lock);
        if (kept) return *kept;
    }
    CFileVersion fileVersion;
    if (FAILED(fileVersion.LoadFromModule(platform::ThisModule(), kRussian)))
        return {u"Error", u"Error"};
    // Four ints of at most 11 characters, three dots and the terminator need 48 bytes, so 64
    // cannot truncate.
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", fileVersion.fileVersion.major,
                  fileVersion.fileVersion.minor, fileVersion.fileVersion.build,
                  fileVersion.fileVersion.revision);
    ModuleVersion v{platform::ToUtf16(text), fileVersion.companyName};
    std::lock_guard guard(lock);
    kept = v;
    return v;
}

// Converts with the system's ANSI code page, so the result for bytes above 127 depends on the
// machine. It serves the addresses and is the fallback for a subject that cannot be decoded.
std::u16string Ansi(std::string_view bytes) {
    return platform::FromCodePage(bytes, CP_ACP).text;
}

// Returns 0 to 15, or -1 for anything else, so callers test the sign before combining digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the Q encoding into raw bytes of the word's charset, which the caller still has to
// convert. An underscore stands for a space, and "=D0" gives 13 * 16 + 0 = 208.
std::string DecodeQ(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=') {
            // Both positions are checked against the end first, so an escape cut short reads
            // nothing past the text and counts as having a bad digit.
            int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            out.push_back(hi >= 0 && lo >= 0 ? char(hi * 16 + lo) : '\0');
            // Skips the two digits; the loop's own increment passes the '='.
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Strips leading spaces only, not tabs. The result points into the caller's storage and must not
// outlive it.
std::string_view SkipBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

std::u16string LoadText(UINT id, HRESULT* result) {
    platform::Bstr text;
    DWORD rc = LoadStringBstrForLanguage(platform::ThisModule(), id, kRussian, text.put());
    // A zero rc without a string needs E_FAIL, since HRESULT_FROM_WIN32(0) would be S_OK. Callers
    // can show the returned "ERROR" without looking at the result.
    if (rc != 0 || !text.get()) {
        *result = rc ? HRESULT_FROM_WIN32(rc) : E_FAIL;
        return u"ERROR";
    }
    *result = S_OK;
    return text.str();
}

}  // namespace

// A message property as text (8-bit, as the message holds it); empty when it is
// missing or does not fit the buffer.
std::string ReadProperty(IMailMsgPropertyBag* bag, DWORD id) {
    if (!bag) return {};
    std::string buffer(kTextBuffer, '\0');
    if (FAILED(bag->GetStringA(id, kTextBuffer, buffer.data()))) return {};
    // Cuts the buffer at the first zero byte; otherwise the string would keep its full kTextBuffer
    // length with trailing zeros.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// Decodes a subject of the form "=?charset?encoding?text?=" and returns the ANSI reading for
// anything else. For "=?utf-8?Q?=41?=" rest is "utf-8?Q?=41", the charset ends at mark 5, and
// "=41" becomes byte 65, "A".
std::u16string CSubjectDecoder::Decode(std::string_view raw) {
    std::u16string fallback = Ansi(raw);
    // The length test comes first because "=?=" matches both markers with overlapping characters,
    // and raw.size() - 4 would then wrap around.
    if (raw.size() < 4 || raw.substr(0, 2) != "=?" || raw.substr(raw.size() - 2) != "?=")
        return fallback;
    std::string_view rest = raw.substr(2, raw.size() - 4);
    std::size_t mark = rest.find('?');
    if (mark == std::string_view::npos) return fallback;
    std::string charset = platform::AsciiLower(rest.substr(0, mark));
    UINT codePage = 0;
    for (const Charset& c : kCharsets)
        if (c.name == charset) codePage = c.codePage;
    if (!codePage) return fallback;
    rest.remove_prefix(mark + 1);
    // The encoding must be exactly one character followed by '?'. Empty text after it is accepted.
    if (rest.size() < 2 || rest[1] != '?') return fallback;
    char encoding = rest[0];
    rest.remove_prefix(2);
    std::string bytes;
    if (encoding == 'B' || encoding == 'b')
        // An encoded word may leave its padding out: one '=' more ends the text as
        // the padding would, and the digits of a last partial quartet still count.
        bytes = platform::DecodeBase64(std::string(rest) + '=');
    else if (encoding == 'Q' || encoding == 'q')
        bytes = DecodeQ(rest);
    else
        return fallback;
    return platform::FromCodePage(bytes, codePage).text;
}

HRESULT CMessageInfo::Load(const SmtpCommandParams* params) {
    // This and the recipient checks below return before a field is touched, so a failed start
    // leaves the previous contents in place.
    if (!params || !params->message) return E_INVALIDARG;
    IMailMsgProperties* message = params->message.get();
    platform::ComPtr<IMailMsgRecipients> recipients;
    if (FAILED(message->QueryInterface(IID_IMailMsgRecipients, recipients.put_void())) ||
        !recipients)
        return E_NOINTERFACE;
    DWORD count = 0;
    if (FAILED(recipients->Count(&count))) return E_FAIL;

    to.clear();
    std::string buffer(kTextBuffer, '\0');
    for (DWORD i = 0; i < count; ++i) {
        // Zeroed for each recipient so that nothing of a longer previous address can remain behind
        // a shorter one.
        buffer.assign(kTextBuffer, '\0');
        // A recipient whose SMTP address cannot be read is left out and gets no separator; the
        // others are still listed, as in "a@x;b@y".
        if (FAILED(recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, kTextBuffer, buffer.data())))
            continue;
        std::u16string address = Ansi(SkipBlanks(buffer.c_str()));
        if (!to.empty()) to += u";";
        to += address;
    }
    // SkipBlanks looks into the temporary string from ReadProperty, which lives until the end of
    // this statement. Ansi copies the text before that, so the view must not be stored in a
    // variable.
    from = Ansi(SkipBlanks(ReadProperty(message, IMMPID_MP_SENDER_ADDRESS_SMTP)));
    subject =
        CSubjectDecoder().Decode(SkipBlanks(ReadProperty(message, IMMPID_MP_RFC822_MSG_SUBJECT)));
    cc = Ansi(SkipBlanks(ReadProperty(message, IMMPID_MP_RFC822_CC_ADDRESS)));
    bcc = Ansi(SkipBlanks(ReadProperty(message, IMMPID_MP_RFC822_BCC_ADDRESS)));

    // Set first because the result of the call is not checked.
    contentSize = 0;
    message->GetContentSize(&contentSize, nullptr);
    // The moment of loading, in UTC, not a date taken from the message's headers.
    GetSystemTimeAsFileTime(&messageTime);

    const ModuleVersion own = OwnVersion();
    version = own.version;
    vendor = own.vendor;

    HRESULT hr = S_OK;
    objectName = LoadText(106, &hr);
    objectType = LoadText(107, &hr);

    WCHAR name[16] = {};
    // On input the size counts the terminator, on success it does not, so it can serve directly as
    // the string's length.
    DWORD size = 16;
    serverName = GetComputerNameW(name, &size) ? std::u16string(name, size) : u"ERROR";
    return hr;
}

void CMessageInfo::SetActionText(LONG action) {
    // The text for any action not listed in the switch.
    UINT id = 105;
    switch (action) {
        case kActionPass:
            id = 104;
            break;
        case kActionReject:
            id = 103;
            break;
        case kActionDelete:
            id = 101;
            break;
        case kActionToJunk:
            id = 102;
            break;
        default:
            break;
    }
    // A text that fails to load shows as "ERROR"; the action itself is not affected.
    HRESULT ignored = S_OK;
    actionText = LoadText(id, &ignored);
}
