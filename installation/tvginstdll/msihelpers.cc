// The custom actions' installer layer: properties, message records, the Binary
// table, products, features, boxes and the library's strings.
#include "msihelpers.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>

#include "common/fileutils.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/text.h"

namespace tvginst {

namespace {
// Changes ASCII letters alone; others stay as they are, so the comparisons built on it fold case
// for ASCII names only.
std::u16string Upper(std::u16string s) {
    for (auto& c : s) c = platform::AsciiToUpper(c);
    return s;
}
}  // namespace

using platform::ToUtf16;
using platform::ToUtf8;

// Brings both kinds of code to an HRESULT. A positive Win32 code such as 1603 (0x643) becomes
// 0x80070643; 0 stays S_OK, and a negative value is taken to be an HRESULT already.
HRESULT Converted(LONG code) {
    if (code > 0) return HRESULT(0x80070000u | (DWORD(code) & 0xFFFFu));
    return HRESULT(code);
}

// Asks for the length first and then for the text. The output is cleared at the start, so it is
// empty after a failure as well as for an empty property.
UINT GetMsiProperty(MSIHANDLE h, LPCWSTR name, std::u16string* out) {
    out->clear();
    if (!name) return ERROR_INVALID_PARAMETER;
    WCHAR empty[1] = {0};
    DWORD cch = 0;
    UINT rc = MsiGetPropertyW(h, name, empty, &cch);
    if (rc == ERROR_SUCCESS) return rc;
    if (rc != ERROR_MORE_DATA) return rc;
    // The reported length leaves out the terminator: for five characters cch is 5, the buffer
    // needs 6, and the second call sets size back to 5, which cuts the terminator off the result.
    std::u16string buffer(cch + 1, u'\0');
    DWORD size = cch + 1;
    rc = MsiGetPropertyW(h, name, buffer.data(), &size);
    if (rc == ERROR_SUCCESS) *out = buffer.substr(0, size);
    return rc;
}

UINT SetMsiProperty(MSIHANDLE h, LPCWSTR name, LPCWSTR value) {
    if (!name || !value) return ERROR_INVALID_PARAMETER;
    return MsiSetPropertyW(h, name, value);
}

UINT GetMsiPropertyInt(MSIHANDLE h, LPCWSTR name, int* out) {
    std::u16string v;
    UINT rc = GetMsiProperty(h, name, &v);
    // An empty property or one that does not begin with a number gives 0, so 0 does not prove that
    // the property was set. On failure the output is not touched.
    if (rc == ERROR_SUCCESS) *out = std::atoi(ToUtf8(v).c_str());
    return rc;
}

void SetMsiPropertyOrThrow(MSIHANDLE h, LPCWSTR name, LPCWSTR value) {
    UINT rc = SetMsiProperty(h, name, value);
    if (rc != 0)
        throw helpers::MSI::MSIPropertyException(Converted(LONG(rc)), name ? name : u"",
                                                 value ? value : u"");
}

// An unset property comes back as an empty string; just a failing call throws.
std::u16string GetMsiPropertyValue(MSIHANDLE h, LPCWSTR name) {
    std::u16string v;
    UINT rc = GetMsiProperty(h, name, &v);
    if (rc != 0) throw helpers::MSI::MSIPropertyException(Converted(LONG(rc)), name, v);
    return v;
}

namespace {

// Shared by the message functions below. Field 1 carries the message number and the texts follow
// from field 2, so a template refers to the first text as [2]. Field 0 is left unset, which lets
// the installer look up the template by number.
int Post(MSIHANDLE h, INSTALLMESSAGE kind, int number, std::initializer_list<std::u16string> f) {
    MSIHANDLE r = MsiCreateRecord(UINT(f.size() + 1));
    MsiRecordSetInteger(r, 1, number);
    UINT i = 2;
    for (const auto& t : f) MsiRecordSetStringW(r, i++, t.c_str());
    int result = MsiProcessMessage(h, kind, r);
    MsiCloseHandle(r);
    return result;
}

std::u16string Hex(DWORD v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return ToUtf16(b);
}
std::u16string HexUpper(DWORD v) {
    char b[16];
    // The width of 8 includes the prefix, so 5 is written as 0X000005 and a full code as
    // 0X80070005. Zero gets no prefix and is written as 00000000.
    std::snprintf(b, sizeof b, "%#08X", v);
    return ToUtf16(b);
}
std::u16string Position(const char* file, int line) {
    char b[512];
    std::snprintf(b, sizeof b, "%s (%d)", file ? file : "", line);
    return ToUtf16(b);
}

}  // namespace

// This function and the three after it send an error message and return the user's answer to it,
// while the Log functions send the same kind of record as information.
int ShowInstallerError(MSIHANDLE h, int n) {
    return Post(h, INSTALLMESSAGE_ERROR, n, {});
}
int ShowInstallerErrorHex(MSIHANDLE h, int n, DWORD v) {
    return Post(h, INSTALLMESSAGE_ERROR, n, {Hex(v)});
}
int ShowInstallerErrorTextHex(MSIHANDLE h, int n, std::u16string_view t, DWORD v) {
    return Post(h, INSTALLMESSAGE_ERROR, n, {std::u16string(t), Hex(v)});
}
int ShowInstallerErrorAt(MSIHANDLE h, int n, const char* file, int line) {
    return Post(h, INSTALLMESSAGE_ERROR, n, {Position(file, line)});
}
int LogInstallerMessage(MSIHANDLE h, int n) {
    return Post(h, INSTALLMESSAGE_INFO, n, {});
}
int LogInstallerMessageText(MSIHANDLE h, int n, std::u16string_view t) {
    return Post(h, INSTALLMESSAGE_INFO, n, {std::u16string(t)});
}
int LogInstallerMessageTexts(MSIHANDLE h, int n, std::u16string_view a, std::u16string_view b) {
    return Post(h, INSTALLMESSAGE_INFO, n, {std::u16string(a), std::u16string(b)});
}
int LogInstallerMessageHex(MSIHANDLE h, int n, DWORD v) {
    return Post(h, INSTALLMESSAGE_INFO, n, {HexUpper(v)});
}
int LogInstallerMessageTextsHex(MSIHANDLE h, int n, std::u16string_view key,
                                std::u16string_view value, DWORD code) {
    return Post(h, INSTALLMESSAGE_INFO, n,
                {std::u16string(key), std::u16string(value), HexUpper(code)});
}
int LogInstallerErrorAt(MSIHANDLE h, int n, const char* file, int line, HRESULT hr) {
    return Post(h, INSTALLMESSAGE_INFO, n, {Position(file, line), HexUpper(DWORD(hr))});
}

// The arguments must match the printf-style format, as nothing checks them. The finished UTF-8
// text travels as field [2] of message 2059.
void LogInfoText(MSIHANDLE h, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // a longer text is cut
    va_end(args);
    LogInstallerMessageText(h, 2059, ToUtf16(buffer));
}

HRESULT ReadBinaryStream(MSIHANDLE db, LPCWSTR row, std::string* out) {
    if (!db) return E_INVALIDARG;
    if (!row) return E_POINTER;
    if (!*row) return E_INVALIDARG;
    MSIHANDLE view = 0, params = MsiCreateRecord(1), rec = 0;
    MsiRecordSetStringW(params, 1, row);
    HRESULT hr = S_OK;
    // The row name is bound to the question mark through params, so a quote in it cannot break the
    // query. Each step below runs only if the one before it succeeded, and the three handles are
    // closed on one common path.
    UINT rc = MsiDatabaseOpenViewW(db, u"SELECT `Data` FROM `Binary` WHERE `Name` = ?", &view);
    if (rc == 0) rc = MsiViewExecute(view, params);
    if (rc == 0) rc = MsiViewFetch(view, &rec);
    if (rc != 0) {
        hr = Converted(LONG(rc));
    } else {
        DWORD size = MsiRecordDataSize(rec, 1);
        // An empty stream counts as a failure, so success means at least one byte.
        if (size == 0) {
            hr = E_FAIL;
        } else {
            out->assign(size, '\0');
            rc = MsiRecordReadStream(rec, 1, out->data(), &size);
            if (rc != 0) hr = Converted(LONG(rc));
            // Shortens the text to the number of bytes really read, which the call has stored in
            // size.
            out->resize(size);
        }
    }
    MsiCloseHandle(rec);
    MsiCloseHandle(view);
    MsiCloseHandle(params);
    return hr;
}

HRESULT BinaryDigest(MSIHANDLE db, LPCWSTR row, std::string* hex) {
    MSIHANDLE view = 0, params = MsiCreateRecord(1), rec = 0;
    MsiRecordSetStringW(params, 1, row);
    UINT rc = MsiDatabaseOpenViewW(db, u"SELECT `Digest` FROM `Binary` WHERE `Name` = ?", &view);
    if (rc == 0) rc = MsiViewExecute(view, params);
    if (rc == 0) rc = MsiViewFetch(view, &rec);
    HRESULT hr = rc == 0 ? S_OK : Converted(LONG(rc));
    if (rc == 0) {
        // Leaves room for 79 characters, more than the 64 that Sha256Hex produces.
        WCHAR b[80] = {};
        DWORD n = 80;
        MsiRecordGetStringW(rec, 1, b, &n);
        *hex = ToUtf8(b);
    }
    MsiCloseHandle(rec);
    MsiCloseHandle(view);
    MsiCloseHandle(params);
    return hr;
}

// Gives two lower-case digits per byte, 64 for the 32-byte digest. A text comparison with another
// digest has to allow for the case of its letters.
std::string Sha256Hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

HRESULT ExtractBinaryToFile(MSIHANDLE db, LPCWSTR row, const std::u16string& target) {
    if (!db) return E_INVALIDARG;
    if (!row) return E_POINTER;
    if (!*row || target.empty()) return E_INVALIDARG;
    std::string data;
    // The whole stream is held in memory before the target is touched, so a failed read creates no
    // file.
    HRESULT hr = ReadBinaryStream(db, row, &data);
    if (FAILED(hr)) return hr;
    return WriteFileBytes(target.c_str(), data.data(), DWORD(data.size()));
}

HRESULT GetProductInfo(LPCWSTR product, InstalledProductInfo* out) {
    *out = InstalledProductInfo{};
    const char16_t* names[] = {u"InstalledProductName", u"VersionString", u"InstallLocation"};
    std::u16string* fields[] = {&out->name, &out->version, &out->location};
    for (int i = 0; i < 3; ++i) {
        WCHAR b[2048] = {};
        DWORD n = 2048;
        UINT rc = MsiGetProductInfoW(product, names[i], b, &n);
        if (rc != 0) return Converted(LONG(rc));
        // Set once the first property has been read. A failure on a later property leaves the
        // record partly filled, so the result code must be checked before use.
        if (i == 0) out->code = product;
        *fields[i] = b;
    }
    return S_OK;
}

bool GetComponentPath(LPCWSTR product, LPCWSTR component, std::u16string* path) {
    WCHAR b[2048] = {};
    DWORD n = 2048;
    // A component that is absent, or present in a state other than local, gives false and leaves
    // the path unchanged.
    if (MsiGetComponentPathW(product, component, b, &n) != INSTALLSTATE_LOCAL) return false;
    *path = b;
    return true;
}

HRESULT EnumFeatures(MSIHANDLE db, std::vector<std::u16string>* out) {
    if (!db) return E_INVALIDARG;
    out->clear();
    MSIHANDLE view = 0;
    UINT rc = MsiDatabaseOpenViewW(db, u"SELECT `Feature` FROM `Feature`", &view);
    if (rc == 0) rc = MsiViewExecute(view, 0);
    while (rc == 0) {
        MSIHANDLE rec = 0;
        rc = MsiViewFetch(view, &rec);
        if (rc != 0) break;
        WCHAR b[256] = {};
        DWORD n = 256;
        MsiRecordGetStringW(rec, 1, b, &n);
        out->emplace_back(b);
        MsiCloseHandle(rec);
    }
    MsiCloseHandle(view);
    // Running out of rows is the normal end of the loop. Any other code, from the open and execute
    // steps too, is a failure, and the list may then be incomplete.
    return rc == ERROR_NO_MORE_ITEMS ? S_OK : Converted(LONG(rc));
}

bool ListsFeature(std::u16string_view list, std::u16string_view feature) {
    std::u16string l = Upper(std::u16string(list));
    std::u16string f = Upper(std::u16string(feature));
    if (l == u"ALL") return true;
    // By whole names: a feature "AV" is not listed by "AVS".
    std::size_t at = 0;
    // For "AVS,AV" the first name ends at 3 and the next starts at 4 and ends at 6, the length.
    // After the last name, at becomes 7 and the loop ends. Spaces around a name are dropped.
    while (at <= l.size()) {
        std::size_t end = l.find(u',', at);
        if (end == std::u16string::npos) end = l.size();
        std::u16string name = l.substr(at, end - at);
        while (!name.empty() && name.front() == u' ') name.erase(0, 1);
        while (!name.empty() && name.back() == u' ') name.pop_back();
        if (name == f || name == u"ALL") return true;
        at = end + 1;
    }
    return false;
}

HRESULT EvaluateFeatureAction(MSIHANDLE h, LPCWSTR feature, std::u16string* out) {
    if (!h) return E_INVALIDARG;
    if (!feature) return E_POINTER;
    if (!*feature) return E_INVALIDARG;
    // Checked first and without regard to the present state, so a feature in both ADDLOCAL and
    // REMOVE counts as an installation. The two later checks also need the feature to be installed
    // locally; naming an absent feature in REMOVE gives "None".
    if (ListsFeature(GetMsiPropertyValue(h, u"ADDLOCAL"), feature)) {
        *out = u"Install";
        return S_OK;
    }
    INSTALLSTATE installed = INSTALLSTATE_UNKNOWN, action = INSTALLSTATE_UNKNOWN;
    UINT rc = MsiGetFeatureStateW(h, feature, &installed, &action);
    if (rc != 0) return Converted(LONG(rc));
    if (ListsFeature(GetMsiPropertyValue(h, u"REINSTALL"), feature) &&
        installed == INSTALLSTATE_LOCAL)
        *out = u"Reinstall";
    else if (ListsFeature(GetMsiPropertyValue(h, u"REMOVE"), feature) &&
             installed == INSTALLSTATE_LOCAL)
        *out = u"Remove";
    else
        *out = u"None";
    return S_OK;
}

HRESULT SetFeatureActionProperties(MSIHANDLE h) {
    MSIHANDLE db = MsiGetActiveDatabase(h);
    std::vector<std::u16string> features;
    HRESULT hr = EnumFeatures(db, &features);
    MsiCloseHandle(db);
    if (FAILED(hr)) return hr;
    for (const auto& f : features) {
        std::u16string action;
        hr = EvaluateFeatureAction(h, f.c_str(), &action);
        if (FAILED(hr)) return hr;
        // A feature "Core" sets CORE_ACTION. The name is upper-cased because the installer treats
        // only all-capital names as public properties.
        std::u16string name = Upper(f) + u"_ACTION";
        SetMsiPropertyOrThrow(h, name.c_str(), action.c_str());
    }
    return S_OK;
}

HMODULE ThisLibrary() {
    return platform::ThisModule();
}

std::u16string LoadString(UINT id) {
    WCHAR b[2048] = {};
    // Looks in this library's own resources, not in those of the hosting process. An unknown id
    // gives an empty string and no error.
    int n = LoadStringW(ThisLibrary(), id, b, 2048);
    return n > 0 ? std::u16string(b, std::size_t(n)) : std::u16string();
}

namespace {

// A question to the user: [1] the text, [2] the string id that scripted answers name.
int Ask(MSIHANDLE h, std::u16string_view text, UINT id, UINT type) {
    MSIHANDLE r = MsiCreateRecord(2);
    std::u16string t(text);
    MsiRecordSetStringW(r, 0, t.c_str());
    MsiRecordSetStringW(r, 1, t.c_str());
    // With an id of 0 the field stays null, so the question carries no id for a scripted answer to
    // match.
    if (id) MsiRecordSetInteger(r, 2, int(id));
    // The button and icon flags travel in the same number as the message kind, and the result is
    // the button chosen.
    int answer = MsiProcessMessage(
        h, INSTALLMESSAGE(int(INSTALLMESSAGE_USER) | int(type | MB_TOPMOST | MB_SETFOREGROUND)), r);
    MsiCloseHandle(r);
    return answer;
}

}  // namespace

int ShowTextMessage(MSIHANDLE h, std::u16string_view text, UINT type, UINT id) {
    return Ask(h, text, id, type);
}

int ShowStringMessage(MSIHANDLE h, UINT id, UINT type) {
    // A missing string is asked with empty text, but its id is still passed on.
    return Ask(h, LoadString(id), id, type);
}

}  // namespace tvginst
