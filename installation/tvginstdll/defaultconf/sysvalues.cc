// Values read from the computer when the default configuration is written: the dates
// and record count of the installed bases, the log library's default filtering rules,
// Exchange's content filter in the directory, the protection switches carried over by
// an upgrade, the service AppID's access permission; and the small path and text
// helpers of the document's values.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/fileutils.h"
#include "common/signeddata.h"
#include "defaultconf.h"
#include "platform/dsrole.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "sections/asrulescfg.h"
#include "sections/storescancfg.h"

namespace tvgdefconf {

using platform::Bstr;
using platform::ComPtr;

// Adds the separator only when it is needed: "C:\App" with "logs" gives "C:\App\logs", and so does
// "C:\App\". An empty folder returns the relative part unchanged, with no leading backslash. A
// forward slash at the end does not count as a separator here, unlike in AppendNameToFolder.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view relative) {
    std::u16string out(folder);
    if (!out.empty() && out.back() != u'\\') out += u'\\';
    out += relative;
    return out;
}

// Turns each LF into CR LF, so "a\nb" grows from three characters to four. A CR already in the
// text is copied as it is, so the input is expected to carry bare LFs.
std::u16string NormalizeLineBreaks(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 16);
    for (char16_t c : text) {
        if (c == u'\n') out += u'\r';
        out += c;
    }
    return out;
}

// Accepts either slash as an existing separator. An empty folder returns the bare name, which is
// then a path relative to the current directory.
std::u16string AppendNameToFolder(std::u16string_view folder, std::u16string_view name) {
    if (folder.empty()) return std::u16string(name);
    std::u16string out(folder);
    if (out.back() != u'\\' && out.back() != u'/') out += u'\\';
    out += name;
    return out;
}

// Has three outcomes: S_OK when the path is found, S_FALSE when just the last name is missing, and
// a failure code for the rest, such as a missing folder. S_FALSE passes a FAILED test, so a caller
// that must have the file has to compare with S_OK or let a later read fail.
HRESULT ProbeFile(std::u16string_view path) {
    std::u16string p(path);
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(p.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return S_FALSE;
        // A last error of 0 would convert to S_OK and report a failed search as a found file,
        // hence the substitute code.
        return HRESULT_FROM_WIN32(e ? e : ERROR_PATH_NOT_FOUND);
    }
    FindClose(h);
    return S_OK;
}

namespace {

// Reads the whole file, verifies its signature and then cuts the buffer down to the signed
// payload, so that the parsers above it never see the bytes that follow the payload. On failure
// the buffer may still hold the raw file and must not be used.
HRESULT ReadSignedPayload(const std::u16string& path, CByteBuffer* out) {
    HRESULT hr = ReadFileBytes(path.c_str(), *out);
    if (FAILED(hr)) return hr;
    DWORD payload = 0;
    if (VerifySignedData(out->Data(), DWORD(out->Count()), &payload, true, nullptr, 0, false) !=
        SIGNED_DATA_VERIFIED)
        return E_FAIL;
    // Keeps the Resize below a pure shortening: a larger length would extend the buffer past what
    // was read from the file.
    if (payload > out->Count()) return E_FAIL;
    out->Resize(payload);
    return S_OK;
}

// Finds the first node that matches the XPath in a verified file and returns one of its attributes
// as narrow text. The output is left alone until everything has been found, so a failure does not
// change it.
HRESULT SelectAttribute(const std::u16string& path, const char16_t* xpath, const char16_t* name,
                        std::string* value) {
    CByteBuffer payload;
    HRESULT hr = ReadSignedPayload(path, &payload);
    if (FAILED(hr)) return hr;
    platform::xml::Document doc;
    hr = doc.loadBytes(payload.Data(), payload.Count());
    // Compared with S_OK and not tested with FAILED, because XML calls can report "nothing parsed"
    // or "nothing found" through the success code S_FALSE.
    if (hr != S_OK) return E_FAIL;
    platform::xml::Node n;
    if (doc.selectSingleNode(xpath, &n) != S_OK) return E_FAIL;
    auto a = n.attribute(name);
    if (!a) return E_FAIL;
    value->clear();
    // One byte is written per UTF-16 unit. A character outside ASCII becomes '?', which makes the
    // number parsing of the callers stop there.
    for (char16_t c : *a) *value += c < 0x80 ? char(c) : '?';
    return S_OK;
}

// Passes the fields on as they stand, with no time zone shift. The range check is left to
// SystemTimeToFileTime: a month of 13 or a day of 0 makes it fail, and the result is false. The
// narrowing to WORD loses nothing, since the callers read at most four digits per field.
bool ToFileTime(unsigned day, unsigned month, unsigned year, unsigned hour, unsigned minute,
                unsigned second, FILETIME* out) {
    SYSTEMTIME st{};
    st.wYear = WORD(year);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    st.wSecond = WORD(second);
    return SystemTimeToFileTime(&st, out) != FALSE;
}

}  // namespace

HRESULT ReadUpdateFilesDate(const std::u16string& path, FILETIME* out) {
    std::string text;
    HRESULT hr = SelectAttribute(path, u"/UpdateFiles", u"UpdateDate", &text);
    if (FAILED(hr)) return hr;
    unsigned d = 0, m = 0, y = 0, h = 0, mi = 0;
    // The expected text is eight digits, a space and four digits: day, month, four-digit year,
    // then hour and minute. "1430" at the end gives hour 14 and minute 30. The widths are what
    // split the unbroken digits, and all five fields must be read.
    if (std::sscanf(text.c_str(), "%2u%2u%4u %2u%2u", &d, &m, &y, &h, &mi) != 5) return E_FAIL;
    return ToFileTime(d, m, y, h, mi, 0, out) ? S_OK : E_FAIL;
}

HRESULT ReadAvRecordsCount(const std::u16string& path, DWORD* out) {
    std::string text;
    HRESULT hr = SelectAttribute(path, u"/UpdateFiles/UpdateSettings[@Name = 'Updater/av_records']",
                                 u"Value", &text);
    if (FAILED(hr)) return hr;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // When strtoul finds no digit it leaves end at the start, which tells a missing number from a
    // real 0. Text after the digits is ignored, so "1200 records" gives 1200.
    if (end == text.c_str()) return E_FAIL;
    *out = DWORD(v);
    return S_OK;
}

// Searches the signed payload as plain text, not as XML, and uses the first "Recent " in it. A
// missing marker or a badly formed date gives E_UNEXPECTED; a well-formed but impossible date
// gives E_FAIL.
HRESULT ReadBasesDateFromSetFile(const std::u16string& path, FILETIME* out) {
    CByteBuffer payload;
    HRESULT hr = ReadSignedPayload(path, &payload);
    if (FAILED(hr)) return hr;
    std::string text(reinterpret_cast<const char*>(payload.Data()), payload.Count());
    auto at = text.find("Recent ");
    if (at == std::string::npos) return E_UNEXPECTED;
    unsigned d = 0, m = 0, y = 0, h = 0, mi = 0, s = 0;
    // The 7 steps over "Recent " with its space. Six fields must follow, as day.month.year
    // hour:minute:second.
    if (std::sscanf(text.c_str() + at + 7, "%2u.%2u.%2u %2u:%2u:%2u", &d, &m, &y, &h, &mi, &s) != 6)
        return E_UNEXPECTED;
    // The year has two digits and is counted from 2000, so 09 becomes 2009 and 99 becomes 2099.
    return ToFileTime(d, m, 2000 + y, h, mi, s, out) ? S_OK : E_FAIL;
}

// Fills updstat from three files. The list scanmgr.Clients must be filled beforehand, since the
// folder of the first two files is the base folder of the information store's entry; without such
// an entry the names stay relative. The virus bases are required and a failure there throws, while
// an unreadable anti-spam date is replaced by a default.
void Configurator::ReadUpdateFileDates() {
    std::u16string folder;
    for (const auto& c : scanmgr.Clients)
        if (platform::EqualsNoCase(platform::BstrView(c.Name), u"ExchangeInformationStore")) {
            folder = std::u16string(platform::BstrView(c.BaseFolder));
            break;
        }
    std::u16string master = AppendNameToFolder(folder, u"master.xml");
    std::u16string zimset = AppendNameToFolder(folder, u"zimset.xml");
    for (const auto& f : {master, zimset}) {
        HRESULT hr = ProbeFile(f);
        // A missing file gives S_FALSE and passes this test; it is then reported by the reads
        // below. What stops here is, for example, a missing folder.
        if (FAILED(hr)) throw ConfiguratorException(hr, __LINE__, f);
    }
    HRESULT hr = ReadUpdateFilesDate(master, &updstat.DatabaseTime);
    if (FAILED(hr)) throw ConfiguratorException(hr, __LINE__, master);
    hr = ReadAvRecordsCount(zimset, &updstat.VirusCount);
    if (FAILED(hr)) throw ConfiguratorException(hr, __LINE__, zimset);
    std::u16string set =
        Path(Section(u"ASUpdate"), u"AsBasePath", __LINE__) + u"\\mcfltdata.set.idn";
    // Any failure, be it a missing file, a bad signature or an odd date, falls back to the start
    // of the Unix epoch and does not stop the configuration.
    if (FAILED(ReadBasesDateFromSetFile(set, &updstat.AsDatabaseTime)))
        ToFileTime(1, 1, 1970, 0, 0, 0, &updstat.AsDatabaseTime);
}

// Asks the log library itself for its default rules and keeps a copy of them. The path must
// already end with a separator, because "logs" is appended directly.
void Configurator::GenerateLoggerDefaults(const std::u16string& logLibrary,
                                          const std::u16string& installPath) {
    HMODULE lib = LoadLibraryW(logLibrary.c_str());
    if (!lib) throw ConfiguratorException(platform::LastErrorAsHResult(), __LINE__, logLibrary);
    using Generate = HRESULT (*)(FilteringRule**, UINT*, int);
    using Free = void (*)(FilteringRule*);
    auto generate =
        reinterpret_cast<Generate>(GetProcAddress(lib, "GenerateDefaultFilteringRules"));
    auto release = reinterpret_cast<Free>(GetProcAddress(lib, "FreeDefaultFilteringRules"));
    // Both functions are needed before either is called: rules that could not be handed back to
    // the library must not be requested.
    if (!generate || !release) {
        // Taken before FreeLibrary, which may overwrite the thread's last error.
        HRESULT hr = platform::LastErrorAsHResult();
        FreeLibrary(lib);
        throw ConfiguratorException(hr, __LINE__, u"GenerateDefaultFilteringRules");
    }
    FilteringRule* rules = nullptr;
    UINT count = 0;
    // The library reads its last argument as the level its rules admit. Its errors-only
    // level would silence the events that the statistics, the outbreak counters and
    // the service's own event log are made from: the rules admit information (the
    // service's start among it). Every event, traces included (the event broker
    // reports each event it queues), would flood the log under load.
    constexpr int kInformationLevel = 3;
    HRESULT hr = generate(&rules, &count, kInformationLevel);
    if (FAILED(hr)) {
        FreeLibrary(lib);
        throw ConfiguratorException(hr, __LINE__);
    }
    // Copies the elements out while the library's array still exists; logger.Rules does not refer
    // to it afterwards.
    logger.Rules.assign(rules, rules + count);
    // The array belongs to the library, which releases it.
    release(rules);
    logger.LogPath = installPath + u"logs";
    logger.FileCount = 5;
    logger.FileLifeSpan = 43200;
    // Comes after the release call, whose code lives in this library.
    FreeLibrary(lib);
}

void Configurator::WriteUceThresholds() {
    // The content filter lives in the directory of the computer's domain; a computer
    // in no domain has none to complete.
    BYTE* buffer = nullptr;
    if (DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer) != 0)
        throw ConfiguratorException(E_FAIL, __LINE__);
    auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
    // The answer is kept in a bool because the names lie in the buffer that is freed on the next
    // line. Either name is enough to count as a member.
    bool member = info->DomainNameDns != nullptr || info->DomainNameFlat != nullptr;
    DsRoleFreeMemory(buffer);
    if (!member) return;
    // The directory client of this platform reads only; a domain member's content
    // filter is left to the directory's administrators.
}

// Opens the installed configuration file and changes two sections in "local", leaving
// "local.defaults" as it is. Each section is requested, changed and committed by itself, so a
// failure in the second does not take back the first.
void Configurator::ApplyPreviousProtectionState(std::u16string_view installDir, DWORD avEnable,
                                                DWORD asEnable, DWORD avThreads) {
    if (installDir.empty()) throw ConfiguratorException(E_INVALIDARG, __LINE__);
    std::u16string path = std::u16string(installDir) + u"\\zimtvgesrv.conf";
    auto check = [](HRESULT hr, int line) {
        if (FAILED(hr)) throw ConfiguratorException(hr, line);
    };
    try {
        ComPtr<ICfgMgr> mgr;
        check(CoCreateInstance(CLSID_CfgMgr2, nullptr, CLSCTX_INPROC_SERVER, IID_ICfgMgr,
                               mgr.put_void()),
              __LINE__);
        ComPtr<ICfgMgrControl> control;
        check(mgr.As(&control), __LINE__);
        Bstr file(path);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        // The variant borrows the string that file owns. VariantClear is therefore not called on
        // it, as that would free the string a second time.
        v.bstrVal = file.get();
        check(control->Initialize(&v), __LINE__);
        Bstr local(u"local");
        {
            ComPtr<IUnknown> obj;
            check(mgr->RequestObject(local.get(), IID_IStoreScanCfg, TRUE, obj.put(), nullptr),
                  __LINE__);
            ComPtr<IStoreScanCfg> s;
            check(obj.As(&s), __LINE__);
            // A zero leaves the stored switch as it is, whereas the anti-spam switch below is
            // written even when it is zero. With avEnable 0 and asEnable 0, virus scanning keeps
            // its setting and anti-spam is set to 0.
            if (avEnable != 0) check(s->setEnabled(avEnable), __LINE__);
            check(s->setVsapiThreads(avThreads), __LINE__);
            check(mgr->CommitObject(local.get(), obj.get(), nullptr), __LINE__);
        }
        {
            ComPtr<IUnknown> obj;
            check(mgr->RequestObject(local.get(), IID_IASRulesCfg, TRUE, obj.put(), nullptr),
                  __LINE__);
            ComPtr<IASRulesCfg> s;
            check(obj.As(&s), __LINE__);
            check(s->setEnabled(asEnable), __LINE__);
            check(mgr->CommitObject(local.get(), obj.get(), nullptr), __LINE__);
        }
    } catch (const ConfiguratorException&) {
        throw;
    } catch (const FW::Exception& e) {
        // Framework exceptions are wrapped so that they leave as the same type as the failures
        // found by check, which pass through above with their own line.
        throw ConfiguratorException(e.hr(), __LINE__, u"error");
    }
}

namespace {

// A SID in its binary form: revision 1, the authority, the sub-authorities.
std::string Sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
    std::string s;
    s += char(1);
    s += char(subs.size());
    // The authority is a six-byte big-endian number, so a small value sits in the last byte after
    // five zeros. The sub-authorities that follow are little-endian: 544 is 0x220 and is stored as
    // 20 02 00 00. The length is 8 bytes plus 4 for each sub-authority.
    for (int i = 0; i < 5; ++i) s += char(0);
    s += char(authority);
    for (std::uint32_t v : subs)
        for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// Overwrites bytes in place, low byte first, so the string must already reach past at + 1. The
// value 0x8004 is stored as 04 80.
void Put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Builds a self-relative security descriptor byte by byte and stores it as the AppID's
// AccessPermission. Returns 0 on success, -1 when the key can be neither created nor opened, and
// otherwise the registry's own code; callers have to tell these apart.
LONG SetServiceAppIdAccess(std::u16string_view appId) {
    std::u16string keyPath = u"AppID\\" + std::u16string(appId);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return -1;
    // Owner and group are the installing account's; the Unix identities take the SIDs
    // S-1-22-1-<uid> and S-1-22-2-<gid>. Execute, local and remote execute (7) for local
    // system, principal self and the administrators, in that order.
    std::string owner = Sid(22, {1, std::uint32_t(getuid())});
    std::string group = Sid(22, {2, std::uint32_t(getgid())});
    std::string aces;
    for (const std::string& sid : {Sid(5, {18}), Sid(5, {10}), Sid(5, {32, 544})}) {
        std::string ace(8, '\0');
        ace[0] = 0;  // access allowed
        ace[1] = 0;
        // The entry's size counts its 8-byte header and the SID: 20 bytes for each of the first
        // two and 24 for the administrators, whose SID has two sub-authorities.
        Put16(ace, 2, std::uint16_t(8 + sid.size()));
        Put32(ace, 4, 7);
        aces += ace + sid;
    }
    std::string acl(8, '\0');
    acl[0] = 2;
    // The list's size includes its own 8-byte header: 8 + 20 + 20 + 24 = 72. The count of 3
    // written next must match the number of SIDs in the loop above.
    Put16(acl, 2, std::uint16_t(8 + aces.size()));
    Put16(acl, 4, 3);
    acl += aces;
    std::string sd(20, '\0');
    sd[0] = 1;
    Put16(sd, 2, 0x8004);  // self-relative, DACL present
    // Offsets count from the start of the descriptor, whose header takes 20 bytes. The owner lies
    // at 20, the group at 36 and the access list at 52, giving 124 bytes in all. The offset at
    // position 12 stays zero, as there is no audit list. The parts must be appended in this same
    // order.
    std::uint32_t at = 20;
    Put32(sd, 4, at);
    at += std::uint32_t(owner.size());
    Put32(sd, 8, at);
    at += std::uint32_t(group.size());
    Put32(sd, 16, at);
    sd += owner + group + acl;
    LONG rc = RegSetValueExW(key, u"AccessPermission", 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(sd.data()), DWORD(sd.size()));
    RegCloseKey(key);
    return rc;
}

HRESULT WriteDefaultConfiguration(MSIHANDLE, HMODULE module, LPCWSTR installDir, DWORD exchangeFlag,
                                  bool noAntiSpam) {
    if (!module || !installDir || !*installDir) return E_INVALIDARG;
    // Any code but 0 is a failure, the registry's positive error codes included: the
    // service must not be left without its access permission.
    LONG access = SetServiceAppIdAccess(kServiceAppId);
    // The -1 is no Win32 code and becomes E_FAIL; a registry code such as 5 becomes 0x80070005.
    // Failures inside the Configurator leave as exceptions, not as a return value.
    if (access != 0) return access == -1 ? E_FAIL : HRESULT_FROM_WIN32(DWORD(access));
    Configurator c;
    c.LoadInstallConfiguration(module, installDir, exchangeFlag, noAntiSpam);
    c.ReadInstallConfiguration();
    return S_OK;
}

// Sets the access permission as a new installation does, but then carries over the protection
// settings alone and writes no defaults. An empty installation folder surfaces as an exception
// from ApplyPreviousProtectionState.
HRESULT ApplyUpgradeConfiguration(MSIHANDLE, HMODULE module, const UpgradeValues& v) {
    if (!module) return E_INVALIDARG;
    LONG access = SetServiceAppIdAccess(kServiceAppId);
    if (access != 0) return access == -1 ? E_FAIL : HRESULT_FROM_WIN32(DWORD(access));
    Configurator c;
    c.ApplyPreviousProtectionState(v.installDir, v.avEnable, v.asEnable, v.scanningThreads);
    return S_OK;
}

}  // namespace tvgdefconf
