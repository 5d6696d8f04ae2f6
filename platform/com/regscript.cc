// Registry-script parser and applier (language described in platform/regscript.h).
#include "platform/regscript.h"

#include <memory>
#include <optional>

#include "platform/module.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/text.h"

namespace platform {
namespace {

// Turns a text script into a tree of registry keys and values, then writes that tree to the
// registry or takes it out again. The parser reads tokens and builds one root per top-level hive,
// each holding nested key nodes. Parsing finishes before the registry is touched, so a syntax
// error changes nothing. Registering walks a node from the top down, while unregistering clears
// children before their parent. Syntax errors travel as exceptions inside the parser and become an
// HRESULT plus a message at its boundary.
enum class Mode { Plain, NoRemove, ForceRemove };

// The data bytes are kept exactly as the registry stores them, terminators included, so writing a
// value needs no further conversion.
struct Value {
    std::u16string name;  // empty: the key's default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

struct KeyNode {
    std::u16string name;
    Mode mode = Mode::Plain;
    bool hasDefault = false;
    Value defaultValue;
    std::vector<Value> values;
    std::vector<KeyNode> children;
    std::vector<std::u16string> deletes;
};

struct Root {
    HKEY hkey;
    std::vector<KeyNode> keys;
};

struct ParseError {
    int line;
    std::string message;
};

bool IsHex(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Recursive-descent parser with one token of lookahead. It keeps a view of the text and a
// reference to the variables, so both must outlive it. The position is never rewound, so one
// instance parses one script.
class Parser {
public:
    Parser(std::u16string_view text, const RegScriptVars& vars) : s_(text), vars_(vars) {}

    std::vector<Root> ParseScript() {
        std::vector<Root> roots;
        while (true) {
            Token t = Next();
            if (t.kind == Tok::End) break;
            if (t.kind != Tok::Word) Fail("a root key expected");
            Root r{RootKey(t.text), {}};
            Expect(Tok::Open, "'{' expected after the root key");
            ParseBody(&r.keys, nullptr, nullptr);
            roots.push_back(std::move(r));
        }
        return roots;
    }

private:
    enum class Tok { Word, Quoted, Open, Close, Equals, End };
    struct Token {
        Tok kind;
        std::u16string text;
        int line;
    };

    // Reports the line the scanner has reached, which after a lookahead may lie beyond the token
    // at fault. Being noreturn lets callers such as RootKey end without a return value.
    [[noreturn]] void Fail(const std::string& what) { throw ParseError{line_, what}; }

    void SkipSpace() {
        while (pos_ < s_.size()) {
            char16_t c = s_[pos_];
            if (c == u'\n') ++line_;
            // U+FEFF counts as blank, so a byte order mark left at the start of the text does not
            // become part of the first word.
            if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xFEFF) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Replaces each %name% with its value and %% with a single percent sign. Inserted text is not
    // scanned again, so a percent sign inside a variable's value stays as it is. With X set to
    // "a", "%X%%%b" becomes "a%b".
    std::u16string Expand(std::u16string_view raw) {
        std::u16string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != u'%') {
                out += raw[i];
                continue;
            }
            std::size_t end = raw.find(u'%', i + 1);
            if (end == std::u16string_view::npos) Fail("unterminated %variable%");
            std::u16string_view name = raw.substr(i + 1, end - i - 1);
            if (name.empty()) {
                out += u'%';
            } else {
                bool found = false;
                // The first match wins, so on duplicate names the earlier entry in the list hides
                // later ones.
                for (const auto& [k, v] : vars_)
                    if (EqualsNoCase(k, name)) {
                        out += v;
                        found = true;
                        break;
                    }
                if (!found) Fail("unknown variable %" + ToUtf8(name) + "%");
            }
            i = end;
        }
        return out;
    }

    Token Next() {
        if (peeked_) {
            Token t = std::move(*peeked_);
            peeked_.reset();
            return t;
        }
        SkipSpace();
        Token t{Tok::End, {}, line_};
        if (pos_ >= s_.size()) return t;
        char16_t c = s_[pos_];
        // "{" opens a block, except where it starts a word such as a braced GUID key.
        const bool wordBrace = c == u'{' && pos_ + 1 < s_.size() && IsHex(s_[pos_ + 1]);
        // A brace directly followed by a hex digit starts a word: "{1A2B}" is one name, while "{
        // 1A2B" opens a block. The letters a to f count too, so a block whose first word begins
        // with one of them needs a space after its brace.
        if ((c == u'{' && !wordBrace) || c == u'}' || c == u'=') {
            ++pos_;
            t.kind = c == u'{' ? Tok::Open : c == u'}' ? Tok::Close : Tok::Equals;
            return t;
        }
        std::u16string raw;
        if (c == u'\'') {
            ++pos_;
            while (true) {
                if (pos_ >= s_.size()) Fail("unterminated quoted text");
                char16_t d = s_[pos_++];
                if (d == u'\n') ++line_;
                if (d == u'\'') {
                    // A doubled quote stands for one quote character inside the text: 'it''s'
                    // yields it's. A single one ends the token.
                    if (pos_ < s_.size() && s_[pos_] == u'\'') {
                        raw += u'\'';
                        ++pos_;
                        continue;
                    }
                    break;
                }
                raw += d;
            }
            t.kind = Tok::Quoted;
        } else {
            bool inBraces = false;
            while (pos_ < s_.size()) {
                char16_t d = s_[pos_];
                // Only a brace at the very start of a word is taken in. Once it is closed the word
                // may go on, so "{1A}x" is one token. A blank, an equals sign or a quote before
                // the closing brace ends the loop with inBraces still set, which is reported as an
                // error.
                if (d == u'{' && raw.empty() && wordBrace) {
                    inBraces = true;
                } else if (d == u'}' && inBraces) {
                    inBraces = false;
                    raw += d;
                    ++pos_;
                    continue;
                } else if (d == u' ' || d == u'\t' || d == u'\r' || d == u'\n' || d == u'{' ||
                           d == u'}' || d == u'=' || d == u'\'') {
                    break;
                }
                raw += d;
                ++pos_;
            }
            if (inBraces) Fail("unterminated braced name");
            t.kind = Tok::Word;
        }
        // Expansion comes after the token's bounds are fixed, so a value holding blanks, quotes or
        // braces, such as a path with spaces, stays within one token.
        t.text = Expand(raw);
        return t;
    }

    Token& Peek() {
        if (!peeked_) peeked_ = Next();
        return *peeked_;
    }

    void Expect(Tok kind, const std::string& what) {
        if (Next().kind != kind) Fail(what);
    }

    HKEY RootKey(const std::u16string& name) {
        if (EqualsNoCase(name, u"HKCR") || EqualsNoCase(name, u"HKEY_CLASSES_ROOT"))
            return HKEY_CLASSES_ROOT;
        if (EqualsNoCase(name, u"HKLM") || EqualsNoCase(name, u"HKEY_LOCAL_MACHINE"))
            return HKEY_LOCAL_MACHINE;
        if (EqualsNoCase(name, u"HKCU") || EqualsNoCase(name, u"HKEY_CURRENT_USER"))
            return HKEY_CURRENT_USER;
        if (EqualsNoCase(name, u"HKU") || EqualsNoCase(name, u"HKEY_USERS")) return HKEY_USERS;
        Fail("unknown root key '" + ToUtf8(name) + "'");
    }

    // A key or value name: one path element, never empty, never walking elsewhere.
    std::u16string Name(const Token& t, const char* what) {
        if (t.kind != Tok::Word && t.kind != Tok::Quoted) Fail(std::string(what) + " expected");
        // The label does more than word the message: "value name" is the one kind allowed to be
        // empty, since an empty name means the key's default value. Changing that string at the
        // call site changes what is accepted.
        if (t.text.empty() && std::string(what) != "value name")
            Fail(std::string(what) + " is empty");
        if (t.text.find(u'\\') != std::u16string::npos)
            Fail(std::string(what) + " '" + ToUtf8(t.text) + "' holds a backslash");
        return t.text;
    }

    Value ParseValue() {
        Token type = Next();
        if (type.kind != Tok::Word) Fail("a value type (s, e, d, b, m) expected");
        Token data = Next();
        if (data.kind != Tok::Word && data.kind != Tok::Quoted) Fail("a value expected");
        Value v;
        const std::u16string& t = type.text;
        // Appends each UTF-16 unit low byte first, so 'A' (0x0041) becomes 41 00.
        auto putText = [&](const std::u16string& text) {
            for (char16_t c : text) {
                v.data.push_back(BYTE(c & 0xFF));
                v.data.push_back(BYTE(c >> 8));
            }
        };
        if (EqualsNoCase(t, u"s") || EqualsNoCase(t, u"e")) {
            v.type = EqualsNoCase(t, u"s") ? REG_SZ : REG_EXPAND_SZ;
            // The terminating NUL is part of the stored data: "ab" gives six bytes, 61 00 62 00 00
            // 00.
            putText(data.text + u'\0');
        } else if (EqualsNoCase(t, u"d")) {
            std::string n = ToUtf8(data.text);
            char* end = nullptr;
            errno = 0;
            // Base 0 follows C notation: "0x10" is 16 and "010" is 8. errno is cleared first
            // because strtoull sets it only on failure.
            unsigned long long x = std::strtoull(n.c_str(), &end, 0);
            // Empty text needs its own test, as strtoull would return 0 with nothing left over. So
            // does a leading minus, because strtoull wraps negative input: "-18446744073709551615"
            // would come out as 1 and pass the range check.
            if (n.empty() || *end || errno || x > 0xFFFFFFFFull || n[0] == '-')
                Fail("bad number '" + n + "'");
            v.type = REG_DWORD;
            // Least significant byte first: 258 (0x102) is stored as 02 01 00 00.
            for (int i = 0; i < 4; ++i) v.data.push_back(BYTE((x >> (8 * i)) & 0xFF));
        } else if (EqualsNoCase(t, u"b")) {
            std::string hex = ToUtf8(data.text);
            if (hex.size() % 2) Fail("binary value needs pairs of hex digits");
            for (std::size_t i = 0; i < hex.size(); i += 2) {
                auto digit = [&](char c) -> int {
                    if (c >= '0' && c <= '9') return c - '0';
                    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                    Fail("bad hex digit in binary value");
                };
                v.data.push_back(BYTE(digit(hex[i]) * 16 + digit(hex[i + 1])));
            }
            v.type = REG_BINARY;
        } else if (EqualsNoCase(t, u"m")) {
            std::u16string all = data.text, item;
            for (std::size_t i = 0; i < all.size(); ++i) {
                // Items are separated by the two characters backslash and zero, not by a real NUL.
                // The text a\0b yields "a" NUL "b" NUL and then the closing NUL, ten bytes in all.
                // A separator after the last item adds nothing, and empty text leaves just the
                // closing NUL.
                if (all[i] == u'\\' && i + 1 < all.size() && all[i + 1] == u'0') {
                    putText(item + u'\0');
                    item.clear();
                    ++i;
                } else {
                    item += all[i];
                }
            }
            if (!item.empty()) putText(item + u'\0');
            putText(std::u16string(1, u'\0'));
            v.type = REG_MULTI_SZ;
        } else {
            Fail("unknown value type '" + ToUtf8(t) + "'");
        }
        return v;
    }

    // Parses up to and including the closing brace.
    void ParseBody(std::vector<KeyNode>* keys, std::vector<Value>* values,
                   std::vector<std::u16string>* deletes) {
        // Null values and deletes pointers mark the level directly under a root, where only keys
        // may stand. Keywords are recognised only as unquoted words, so a key called val or Delete
        // can still be written in quotes.
        while (true) {
            Token t = Next();
            if (t.kind == Tok::Close) return;
            if (t.kind == Tok::End) Fail("'}' missing");
            if (t.kind == Tok::Word && EqualsNoCase(t.text, u"val")) {
                if (!values) Fail("values cannot stand directly under a root key");
                Value v;
                Token name = Next();
                std::u16string n = Name(name, "value name");
                Expect(Tok::Equals, "'=' expected after the value name");
                v = ParseValue();
                v.name = n;
                values->push_back(std::move(v));
                continue;
            }
            if (t.kind == Tok::Word && EqualsNoCase(t.text, u"Delete")) {
                Token name = Next();
                std::u16string n = Name(name, "key name");
                if (deletes)
                    deletes->push_back(n);
                else
                    Fail("Delete cannot stand directly under a root key");
                continue;
            }
            KeyNode k;
            if (t.kind == Tok::Word && EqualsNoCase(t.text, u"NoRemove")) {
                k.mode = Mode::NoRemove;
                t = Next();
            } else if (t.kind == Tok::Word && EqualsNoCase(t.text, u"ForceRemove")) {
                k.mode = Mode::ForceRemove;
                t = Next();
            }
            k.name = Name(t, "key name");
            // Both the default value and the block are optional, so the next token is only peeked
            // at. If it is neither, it belongs to the following sibling or closes the current
            // block, and must stay available to the loop.
            if (Peek().kind == Tok::Equals) {
                Next();
                k.defaultValue = ParseValue();
                k.hasDefault = true;
            }
            if (Peek().kind == Tok::Open) {
                Next();
                ParseBody(&k.children, &k.values, &k.deletes);
            }
            keys->push_back(std::move(k));
        }
    }

    std::u16string_view s_;
    const RegScriptVars& vars_;
    std::size_t pos_ = 0;
    int line_ = 1;
    // While this is set, pos_ already stands behind the held token, so all reading has to go
    // through Next or Peek.
    std::optional<Token> peeked_;
};

HRESULT FromStatus(LSTATUS st) {
    return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(st));
}

// Deletions count "not there" as done, which lets a script be applied or removed repeatedly
// without failing.
bool Missing(LSTATUS st) {
    return st == LSTATUS(ERROR_FILE_NOT_FOUND) || st == LSTATUS(ERROR_PATH_NOT_FOUND);
}

// Closes the key on every way out of a scope, early error returns included. The predefined root
// handles are passed around bare and never put in here.
struct KeyHandle {
    HKEY h = nullptr;
    ~KeyHandle() {
        if (h) RegCloseKey(h);
    }
};

// A null name addresses the key's default value. The size is in bytes and includes any string
// terminators.
HRESULT SetValue(HKEY key, const Value& v) {
    return FromStatus(RegSetValueExW(key, v.name.empty() ? nullptr : v.name.c_str(), 0, v.type,
                                     v.data.data(), DWORD(v.data.size())));
}

// Creates the key, or opens it if it exists, then fills it and recurses. ForceRemove first wipes
// the whole old subtree, so nothing from an earlier registration survives. A failure returns at
// once and leaves what was already written in place.
HRESULT Register(HKEY parent, const KeyNode& k) {
    if (k.mode == Mode::ForceRemove) {
        LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
        if (st != ERROR_SUCCESS && !Missing(st)) return FromStatus(st);
    }
    KeyHandle key;
    LSTATUS st = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key.h, nullptr);
    if (st != ERROR_SUCCESS) return FromStatus(st);
    if (k.hasDefault)
        if (HRESULT hr = SetValue(key.h, k.defaultValue); FAILED(hr)) return hr;
    for (const auto& v : k.values)
        if (HRESULT hr = SetValue(key.h, v); FAILED(hr)) return hr;
    // Deletes run before the children are created, so a name listed in both is emptied and then
    // built afresh.
    for (const auto& d : k.deletes) {
        LSTATUS ds = RegDeleteTreeW(key.h, d.c_str());
        if (ds != ERROR_SUCCESS && !Missing(ds)) return FromStatus(ds);
    }
    for (const auto& c : k.children)
        if (HRESULT hr = Register(key.h, c); FAILED(hr)) return hr;
    return S_OK;
}

// Undoes a node from the leaves upward. A ForceRemove key goes with everything below it, whoever
// created that. For other modes a missing key means there is nothing left to do.
HRESULT Unregister(HKEY parent, const KeyNode& k) {
    if (k.mode == Mode::ForceRemove) {
        LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
        return st == ERROR_SUCCESS || Missing(st) ? S_OK : FromStatus(st);
    }
    DWORD subKeys = 0;
    {
        // The inner scope closes the handle before the key itself is deleted below; Windows keeps
        // a deleted key around until its last handle is closed.
        KeyHandle key;
        LSTATUS st = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &key.h);
        if (Missing(st)) return S_OK;
        if (st != ERROR_SUCCESS) return FromStatus(st);
        for (const auto& c : k.children)
            if (HRESULT hr = Unregister(key.h, c); FAILED(hr)) return hr;
        for (const auto& v : k.values) {
            LSTATUS vs = RegDeleteValueW(key.h, v.name.empty() ? nullptr : v.name.c_str());
            if (vs != ERROR_SUCCESS && !Missing(vs)) return FromStatus(vs);
        }
        // Counted after the script's own children were handled, so whatever remains is either
        // foreign or was kept on purpose.
        st = RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
        if (st != ERROR_SUCCESS) return FromStatus(st);
    }
    // A key that still has subkeys stays, which protects entries added by others and NoRemove
    // descendants. Values do not hold it back: without subkeys, the key goes together with any
    // values the script never named.
    if (k.mode == Mode::NoRemove || subKeys != 0) return S_OK;
    LSTATUS st = RegDeleteTreeW(parent, k.name.c_str());
    return st == ERROR_SUCCESS || Missing(st) ? S_OK : FromStatus(st);
}

// Turns the parser's exceptions into result codes. The output is assigned only on success, and
// error may be null. Running out of memory leaves the message untouched.
HRESULT Parse(std::u16string_view script, const RegScriptVars& vars, std::vector<Root>* out,
              std::string* error) {
    try {
        Parser p(script, vars);
        *out = p.ParseScript();
        return S_OK;
    } catch (const ParseError& e) {
        if (error) *error = "line " + std::to_string(e.line) + ": " + e.message;
        return DISP_E_EXCEPTION;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

// A dry run: the script is parsed with its variables resolved, and the resulting tree is dropped
// without touching the registry.
HRESULT ParseRegistryScript(std::u16string_view script, const RegScriptVars& vars,
                            std::string* error) {
    std::vector<Root> roots;
    return Parse(script, vars, &roots, error);
}

HRESULT ApplyRegistryScript(std::u16string_view script, bool doRegister, const RegScriptVars& vars,
                            std::string* error) {
    std::vector<Root> roots;
    HRESULT hr = Parse(script, vars, &roots, error);
    if (FAILED(hr)) return hr;
    HRESULT first = S_OK;
    for (const auto& r : roots)
        for (const auto& k : r.keys) {
            hr = doRegister ? Register(r.hkey, k) : Unregister(r.hkey, k);
            if (FAILED(hr)) {
                // Registering stops at the first failure. Unregistering carries on with the
                // remaining keys and finally returns the first error it met.
                if (doRegister) return hr;
                if (SUCCEEDED(first)) first = hr;  // remove as much as possible
            }
        }
    return first;
}

HRESULT UpdateRegistryFromResource(HMODULE module, UINT resourceId, bool doRegister,
                                   const RegScriptVars& extra) {
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(resourceId), u"REGISTRY");
    if (!res) return HRESULT_FROM_WIN32(GetLastError());
    auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, res)));
    DWORD size = SizeofResource(module, res);
    if (!data) return HRESULT_FROM_WIN32(GetLastError());
    std::u16string text;
    // The bytes FF FE mark little-endian UTF-16, which is joined pair by pair, so 41 00 gives 'A'
    // and an odd last byte is dropped. Everything else is read as UTF-8, with its optional
    // three-byte mark removed.
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        for (DWORD i = 2; i + 1 < size; i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
    } else {
        std::string_view utf8(reinterpret_cast<const char*>(data), size);
        if (utf8.size() >= 3 && utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
        text = ToUtf16(utf8);
    }
    WCHAR path[4096];
    DWORD n = GetModuleFileNameW(module, path, 4096);
    // A path that does not fit is cut off and reported with the full buffer length, so 4096 is
    // refused too; otherwise a clipped path could end up in the registry.
    if (n == 0 || n >= 4096) return E_FAIL;
    RegScriptVars vars;
    // MODULE goes in first, and since lookup takes the first match, an extra variable of the same
    // name cannot replace it.
    vars.emplace_back(u"MODULE", std::u16string(path, n));
    vars.insert(vars.end(), extra.begin(), extra.end());
    return ApplyRegistryScript(text, doRegister, vars);
}

// Without extra variables, %MODULE% is the only one a script can use; any other name makes parsing
// fail.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT resourceId, bool doRegister) {
    return UpdateRegistryFromResource(module, resourceId, doRegister, {});
}

}  // namespace platform
