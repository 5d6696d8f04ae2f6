// tvgreg: inspect and change the registry of the machine root named by TVG_ROOT.
//
//   tvgreg dump [KEY]                     the key and everything below it
//   tvgreg get KEY [NAME]                 one value ("" or no NAME: the default value)
//   tvgreg set KEY NAME TYPE VALUE...     TYPE: sz expand_sz dword qword binary multi_sz
//   tvgreg delete KEY [NAME]              a value, or without NAME the key and its tree
//
// KEY starts with a root: HKLM, HKCU, HKCR, HKU or their long names, then '\'.
// Values print as TYPE:TEXT (dword and qword in decimal and hex, binary as hex).
// Exit codes: 0 done, 1 not found or failed, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

using platform::ToUtf16;
using platform::ToUtf8;

int Usage() {
    std::fputs(
        "usage: tvgreg dump [KEY]\n"
        "       tvgreg get KEY [NAME]\n"
        "       tvgreg set KEY NAME sz|expand_sz|dword|qword|binary|multi_sz VALUE...\n"
        "       tvgreg delete KEY [NAME]\n"
        "KEY: HKLM|HKCU|HKCR|HKU[\\path]\n",
        stderr);
    return 2;
}

// Splits text at its first backslash and matches the front part without regard to case.
// HKLM\Software\Tool Test gives HKLM and the path Software\Tool Test; a bare HKLM gives an empty
// path, meaning the root itself. rootName gets the long name whichever form was typed, so dump
// headings look the same. On failure the three outputs stay as they were.
bool ParseKey(const std::string& text, HKEY* root, std::u16string* path, std::string* rootName) {
    std::string head = text.substr(0, text.find('\\'));
    std::string rest = head.size() < text.size() ? text.substr(head.size() + 1) : "";
    struct Root {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    const Root roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                          {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                          {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                          {"HKU", "HKEY_USERS", HKEY_USERS}};
    for (const Root& r : roots) {
        if (platform::CompareNoCase(head, r.shortName) == 0 ||
            platform::CompareNoCase(head, r.longName) == 0) {
            *root = r.key;
            *path = ToUtf16(rest);
            *rootName = r.longName;
            return true;
        }
    }
    std::fprintf(stderr, "tvgreg: unknown root key '%s'\n", head.c_str());
    return false;
}

void Fail(const char* what, LSTATUS st) {
    const char* reason = st == LSTATUS(ERROR_FILE_NOT_FOUND)  ? "not found"
                         : st == LSTATUS(ERROR_ACCESS_DENIED) ? "access denied"
                                                              : "failed";
    std::fprintf(stderr, "tvgreg: %s: %s (error %ld)\n", what, reason, long(st));
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // unsigned char keeps the shifted value between 0 and 15; with a signed char a byte such as
    // 0xff would give a negative index.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Copies the bytes instead of casting the pointer, so their alignment does not matter. The size is
// halved rounding down: 5 bytes give 2 units and the odd last byte is left out.
std::u16string Units(const std::string& bytes) {
    std::u16string s(bytes.size() / 2, u'\0');
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The stored bytes need not fit their type, since the registry keeps type and data separately. A
// dword or qword of the wrong size therefore leaves the switch and prints like an unknown type, as
// the type number and hex.
std::string Format(DWORD type, const std::string& bytes) {
    char num[64];
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ: {
            std::u16string s = Units(bytes);
            // find returns npos when there is no terminator, and min then keeps the full length;
            // otherwise the text is cut at the first zero.
            s.resize(std::min(s.size(), s.find(u'\0')));
            return std::string(type == REG_SZ ? "sz:" : "expand_sz:") + ToUtf8(s);
        }
        case REG_MULTI_SZ: {
            std::string out = "multi_sz:";
            std::u16string s = Units(bytes);
            std::size_t start = 0;
            bool first = true;
            // For the strings one and two the units are one, 0, two, 0, 0: start goes 0, 4, 8 and
            // stops at the zero that closes the list. If the last string lacks its terminator, end
            // is s.size() and start passes it, which ends the loop too.
            while (start < s.size() && s[start] != 0) {
                std::size_t end = std::min(s.size(), s.find(u'\0', start));
                if (!first) out += "|";
                out += ToUtf8(s.substr(start, end - start));
                first = false;
                start = end + 1;
            }
            return out;
        }
        case REG_DWORD:
            if (bytes.size() == 4) {
                DWORD d;
                std::memcpy(&d, bytes.data(), 4);
                std::snprintf(num, sizeof num, "dword:%u (0x%08x)", d, d);
                return num;
            }
            break;
        case REG_QWORD:
            if (bytes.size() == 8) {
                ULONGLONG q;
                std::memcpy(&q, bytes.data(), 8);
                std::snprintf(num, sizeof num, "qword:%llu (0x%016llx)", (unsigned long long)q,
                              (unsigned long long)q);
                return num;
            }
            break;
        case REG_BINARY:
            return "binary:" + Hex(bytes);
    }
    std::snprintf(num, sizeof num, "type%u:", type);
    return num + Hex(bytes);
}

// Prints the key's values first, then calls itself for each subkey it can open, so a parent's
// block comes before those of its children. The caller owns key; child handles are closed here
// once their subtree is printed.
void DumpKey(HKEY key, const std::string& display) {
    std::printf("[%s]\n", display.c_str());
    std::vector<WCHAR> name(16384);
    for (DWORD i = 0;; ++i) {
        // cch is the room on the way in and the length on the way out, so it is reset for each
        // index; otherwise one short name would leave too little room for the next.
        DWORD cch = DWORD(name.size()), type = 0, cb = 0;
        LSTATUS st = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, nullptr, &cb);
        if (st != ERROR_SUCCESS) break;
        std::u16string valueName(name.data(), cch);
        std::string bytes(cb, '\0');
        // The enumeration gave only the name, type and size; the data is read by name into a
        // buffer of that size. A value that cannot be read is skipped and the walk goes on.
        if (RegQueryValueExW(key, valueName.c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(bytes.data()), &cb) != ERROR_SUCCESS)
            continue;
        bytes.resize(cb);
        std::string shown = valueName.empty() ? "@" : "\"" + ToUtf8(valueName) + "\"";
        std::printf("%s=%s\n", shown.c_str(), Format(type, bytes).c_str());
    }
    std::printf("\n");
    for (DWORD i = 0;; ++i) {
        DWORD cch = DWORD(name.size());
        if (RegEnumKeyExW(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        std::u16string sub(name.data(), cch);
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        DumpKey(child, display + "\\" + ToUtf8(sub));
        RegCloseKey(child);
    }
}

// Blanks, commas and colons are dropped first, so 00 ff 10 and 00,ff,10 both give three bytes. An
// odd count of digits fails; an empty text succeeds with zero bytes. In 0g strtol stops at the g,
// so *end is not zero. After a failure out may already hold earlier bytes.
bool ParseHex(const std::string& text, std::string* out) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ',' && c != ':') digits.push_back(c);
    if (digits.size() % 2) return false;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(char(v));
    }
    return true;
}

// strtoull would turn -1 into the largest 64-bit number, hence the test for a leading minus. errno
// is needed besides max: on overflow strtoull returns that same largest number, which would pass
// the qword limit. 4294967296 fails for dword, whose limit is one less.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0' && errno == 0 && *out <= max;
}

std::string Utf16Bytes(const std::u16string& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Turns the words into bytes first and opens the key last, so a bad type or value returns 2 before
// anything in the registry is created or changed.
int Set(HKEY root, const std::u16string& path, const std::u16string& name,
        const std::string& typeName, const std::vector<std::string>& args) {
    DWORD type = 0;
    std::string bytes;
    unsigned long long n = 0;
    if (typeName == "sz" || typeName == "expand_sz") {
        if (args.size() != 1) return Usage();
        type = typeName == "sz" ? REG_SZ : REG_EXPAND_SZ;
        bytes = Utf16Bytes(ToUtf16(args[0]) + u'\0');
    } else if (typeName == "multi_sz") {
        type = REG_MULTI_SZ;
        std::u16string all;
        for (const std::string& a : args) all += ToUtf16(a) + u'\0';
        // The extra zero closes the list: one and two make 9 units, or 18 bytes. With no words at
        // all just this zero is stored, and Format prints an empty list.
        all += u'\0';
        bytes = Utf16Bytes(all);
    } else if (typeName == "dword" || typeName == "qword") {
        bool dword = typeName == "dword";
        if (args.size() != 1 || !ParseNumber(args[0], dword ? 0xFFFFFFFFull : ~0ull, &n)) {
            std::fprintf(stderr, "tvgreg: '%s' is not a %s\n", args.empty() ? "" : args[0].c_str(),
                         typeName.c_str());
            return 2;
        }
        type = dword ? REG_DWORD : REG_QWORD;
        bytes.resize(dword ? 4 : 8);
        if (dword) {
            DWORD d = DWORD(n);
            std::memcpy(bytes.data(), &d, 4);
        } else {
            std::memcpy(bytes.data(), &n, 8);
        }
    } else if (typeName == "binary") {
        std::string joined;
        for (const std::string& a : args) joined += a;
        if (!ParseHex(joined, &bytes)) {
            std::fprintf(stderr, "tvgreg: binary data must be hex digits\n");
            return 2;
        }
        type = REG_BINARY;
    } else {
        return Usage();
    }
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) {
        Fail("create key", st);
        return 1;
    }
    st = RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        DWORD(bytes.size()));
    // Closed before st is looked at, so the handle is released on both outcomes.
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) {
        Fail("set value", st);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    HKEY root = nullptr;
    std::u16string path;
    std::string rootName;

    if (cmd == "dump") {
        if (argc > 3) return Usage();
        // HKCR is not among the default keys; what is written there shows up under
        // HKEY_LOCAL_MACHINE\Software\Classes. The first key that fails ends the run, but what was
        // printed before it stays.
        std::vector<std::string> keys;
        if (argc == 3)
            keys.push_back(argv[2]);
        else
            keys = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};
        for (const std::string& k : keys) {
            if (!ParseKey(k, &root, &path, &rootName)) return 2;
            HKEY key = nullptr;
            LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
            if (st != ERROR_SUCCESS) {
                Fail(k.c_str(), st);
                return 1;
            }
            DumpKey(key, path.empty() ? rootName : rootName + "\\" + ToUtf8(path));
            RegCloseKey(key);
        }
        return 0;
    }
    // The argc test comes first because ParseKey needs argv[2]. The key is parsed before the
    // command is recognised, so a bad root is reported even for an unknown command.
    if (argc < 3 || !ParseKey(argv[2], &root, &path, &rootName)) return Usage();
    std::u16string name = argc > 3 ? ToUtf16(argv[3]) : std::u16string();

    if (cmd == "get") {
        if (argc > 4) return Usage();
        HKEY key = nullptr;
        LSTATUS st = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key);
        DWORD type = 0, cb = 0;
        std::string bytes;
        if (st == ERROR_SUCCESS) {
            // The first query asks only for the type and size, the second fills the buffer; the
            // resize further down then keeps just the bytes really read.
            st = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &cb);
            bytes.resize(cb);
            if (st == ERROR_SUCCESS)
                st = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(bytes.data()), &cb);
            RegCloseKey(key);
        }
        if (st != ERROR_SUCCESS) {
            Fail(argv[2], st);
            return 1;
        }
        bytes.resize(cb);
        std::printf("%s\n", Format(type, bytes).c_str());
        return 0;
    }
    if (cmd == "set") {
        if (argc < 5) return Usage();
        return Set(root, path, name, argv[4], std::vector<std::string>(argv + 5, argv + argc));
    }
    if (cmd == "delete") {
        if (argc > 4) return Usage();
        LSTATUS st;
        // The count of arguments decides, not the name: delete KEY '' removes the default value,
        // while delete KEY removes the whole tree.
        if (argc == 4) {
            HKEY key = nullptr;
            st = RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE, &key);
            if (st == ERROR_SUCCESS) {
                st = RegDeleteValueW(key, name.c_str());
                RegCloseKey(key);
            }
        } else {
            // An empty path would aim RegDeleteTreeW at the root itself, so this is refused as
            // wrong usage before the call.
            if (path.empty()) {
                std::fprintf(stderr, "tvgreg: a root key cannot be deleted\n");
                return 2;
            }
            st = RegDeleteTreeW(root, path.c_str());
        }
        if (st != ERROR_SUCCESS) {
            Fail(argv[2], st);
            return 1;
        }
        return 0;
    }
    return Usage();
}
