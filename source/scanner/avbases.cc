// The anti-virus bases information: the date (master.xml) and the record count
// (zimset.xml) of the signed files in the anti-virus engine's bases folder,
// published into section UpdaterStat whenever the engines start, reload or restart.
#include <cstdio>
#include <cstring>

#include "common/fileutils.h"
#include "common/signeddata.h"
#include "enginehost/enginerpc.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/oleauto.h"
#include "platform/wintime.h"
#include "platform/xml.h"
#include "scanner/scannermgr.h"
#include "sections/updstatcfg.h"

namespace scanner {

namespace {

using platform::Bstr;

// Turns two signed XML files from the engine's bases folder into an update date and a record
// count, and commits both to the configuration. UpdateAvBasesInfo drives the work: the folder
// comes from the store client's engine subset, each file is read, verified and cut to its signed
// payload, and an XPath query hands the matching elements to a parser. A failure while reading
// ends the run before the section is requested for writing, so the stored figures stay as they
// were. ReadBasesDateFromSetFile stands apart and takes a date from plain text.
HRESULT ReadSignedFilePayload(const std::u16string& path, CByteBuffer* out) {
    HRESULT hr = ReadFileBytes(path.c_str(), *out);
    if (FAILED(hr)) return hr;
    DWORD payload = 0;
    if (VerifySignedData(out->Data(), DWORD(out->Count()), &payload, true, nullptr, 0, false) !=
        SIGNED_DATA_VERIFIED)
        return E_FAIL;
    // Checked first so that Resize can only shrink the buffer; growing it would hand the XML
    // parser bytes that did not come from the file.
    if (payload > out->Count()) return E_FAIL;
    out->Resize(payload);  // shrinking keeps the contents
    return S_OK;
}

// Runs `parse` on every element the expression selects; the last one's output wins.
template <class Parse>
HRESULT SelectNodes(const CByteBuffer& payload, const char16_t* xpath, Parse parse) {
    platform::xml::Document doc;
    HRESULT hr = doc.loadBytes(payload.Data(), payload.Count());
    // S_FALSE is a success code that FAILED lets through, so it needs its own test to keep the
    // query off a document that did not load.
    if (hr == S_FALSE) return E_FAIL;
    if (FAILED(hr)) return hr;
    platform::xml::NodeList nodes;
    hr = doc.selectNodes(xpath, &nodes);
    if (FAILED(hr)) return hr;
    // An expression that matches nothing skips the loop and still ends in S_OK, so callers must
    // cope with a parser that never ran.
    for (LONG i = 0; i < nodes.length(); ++i) {
        hr = parse(nodes.item(i));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Narrows the value to ASCII, with '?' for each UTF-16 unit from 0x80 up. Only S_OK in `hr` means
// the text is usable; a value that is not a non-null BSTR gives E_INVALIDARG.
std::string AttributeText(const platform::xml::Node& node, const char16_t* name, HRESULT* hr) {
    VARIANT v;
    VariantInit(&v);
    *hr = node.getAttribute(name, &v);
    std::string text;
    if (*hr == S_OK && v.vt == VT_BSTR && v.bstrVal) {
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i)
            text += v.bstrVal[i] < 0x80 ? char(v.bstrVal[i]) : '?';
    } else if (*hr == S_OK) {
        *hr = E_INVALIDARG;
    }
    VariantClear(&v);
    return text;
}

HRESULT ParseUpdateDate(const platform::xml::Node& element, FILETIME* out) {
    HRESULT hr;
    std::string text = AttributeText(element, u"UpdateDate", &hr);
    if (hr != S_OK) return E_INVALIDARG;
    unsigned day, month, year, hour, minute;
    // The widths split the run of digits: "05032024 1430" gives day 5, month 3, year 2024, 14:30.
    // Fewer than five numbers is an error.
    if (std::sscanf(text.c_str(), "%2u%2u%4u %2u%2u", &day, &month, &year, &hour, &minute) != 5)
        return E_INVALIDARG;
    SYSTEMTIME st{};
    st.wYear = WORD(year);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    // The conversion also checks the ranges, so a month of 13 passes sscanf but fails here.
    if (!SystemTimeToFileTime(&st, out)) return E_INVALIDARG;
    return S_OK;
}

HRESULT ParseValueAttribute(const platform::xml::Node& element, DWORD* out) {
    HRESULT hr;
    std::string text = AttributeText(element, u"Value", &hr);
    if (hr != S_OK) return E_INVALIDARG;
    DWORD value = 0;
    // Stops at the first character that is not a digit: "1204 x" goes 1, 12, 120, 1204. Text with
    // no leading digit gives 0, not an error.
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + DWORD(c - '0');
    }
    *out = value;
    return S_OK;
}

std::u16string Join(const std::u16string& folder, const char16_t* name) {
    std::u16string p = folder;
    if (!p.empty() && p.back() != u'\\' && p.back() != u'/') p += u'\\';
    return p + name;
}

}  // namespace

HRESULT ReadUpdateFilesDate(const std::u16string& path, FILETIME* out) {
    if (path.empty() || !out) return E_INVALIDARG;
    CByteBuffer payload;
    HRESULT hr = ReadSignedFilePayload(path, &payload);
    if (FAILED(hr)) return hr;
    FILETIME ft{};
    // Tells a parsed date from a query without a match; in the second case the call succeeds and
    // `out` keeps the caller's value.
    bool any = false;
    hr = SelectNodes(payload, u"/UpdateFiles", [&](const platform::xml::Node& n) {
        any = true;
        return ParseUpdateDate(n, &ft);
    });
    if (SUCCEEDED(hr) && any) *out = ft;
    return hr;
}

HRESULT ReadAvRecordsCount(const std::u16string& path, DWORD* out) {
    if (path.empty() || !out) return E_INVALIDARG;
    CByteBuffer payload;
    HRESULT hr = ReadSignedFilePayload(path, &payload);
    if (FAILED(hr)) return hr;
    // Starts from the caller's value, which therefore survives when no element matches.
    DWORD count = *out;
    hr = SelectNodes(payload, u"/UpdateFiles/UpdateSettings[@Name = 'Updater/av_records']",
                     [&](const platform::xml::Node& n) { return ParseValueAttribute(n, &count); });
    if (SUCCEEDED(hr)) *out = count;
    return hr;
}

HRESULT ReadAvBasesInfo(const std::u16string& folder, FILETIME* date, DWORD* count) {
    if (!date || !count || folder.empty()) return E_INVALIDARG;
    std::u16string master = Join(folder, u"master.xml");
    std::u16string zimset = Join(folder, u"zimset.xml");
    // Both files must exist before either is read and verified.
    for (const auto& p : {master, zimset}) {
        HRESULT hr = FileExists(p.c_str());
        if (FAILED(hr)) return hr;
    }
    // Collected in locals so that the caller gets both values or neither.
    FILETIME d{};
    DWORD c = 0;
    HRESULT hr = ReadUpdateFilesDate(master, &d);
    if (FAILED(hr)) return hr;
    hr = ReadAvRecordsCount(zimset, &c);
    if (FAILED(hr)) return hr;
    *date = d;
    *count = c;
    return S_OK;
}

HRESULT ReadAvBasesFolder(ICfgMgr* cfg, BSTR* folder) {
    if (!cfg) return E_INVALIDARG;
    platform::ComPtr<IUnknown> unk;
    HRESULT hr = GetLocalConfigSubset(cfg, FALSE, IID_IScanMgrCfg, unk.put());
    if (FAILED(hr)) return hr;
    platform::ComPtr<IUnknown> subset;
    Bstr client(kStoreClientName);
    // The cast from IUnknown is valid because GetLocalConfigSubset queried for this very
    // interface.
    hr = static_cast<IScanMgrCfg*>(unk.get())->getEngineSubset(kAvEngineSubsetId, client.get(),
                                                               subset.put());
    if (FAILED(hr)) return hr;
    if (!subset) return E_NOINTERFACE;
    platform::ComPtr<IAvEngineSubset> av;
    if (FAILED(subset.As(&av))) return E_NOINTERFACE;
    return av->getBasesFolder(folder);
}

void UpdateAvBasesInfo(ICfgMgr* cfg) {
    if (!cfg) return;
    platform::Bstr folder;
    if (FAILED(ReadAvBasesFolder(cfg, folder.put()))) return;
    const std::u16string f = folder.str();
    FILETIME date{};
    DWORD count = 0;
    if (FAILED(ReadAvBasesInfo(f, &date, &count))) return;
    platform::ComPtr<IUnknown> unk;
    // TRUE requests the section for writing; the setters change this object, and the commit below
    // passes the same one back.
    if (FAILED(GetLocalConfigSubset(cfg, TRUE, IID_IUpdStatCfg, unk.put()))) return;
    auto* stat = static_cast<IUpdStatCfg*>(unk.get());
    stat->setDatabaseTime(date);
    stat->setVirusCount(count);
    Bstr ns(u"local");
    FILETIME stamp{};
    cfg->CommitObject(ns.get(), unk.get(), &stamp);
}

HRESULT ReadBasesDateFromSetFile(const std::u16string& path, FILETIME* out) {
    if (path.empty() || !out) return E_INVALIDARG;
    CByteBuffer bytes;
    HRESULT hr = ReadFileBytes(path.c_str(), bytes);
    if (FAILED(hr)) return hr;
    // The copy supplies the terminating null that sscanf needs and raw file bytes may lack.
    std::string text(reinterpret_cast<const char*>(bytes.Data()), bytes.Count());
    auto at = text.find("Recent ");
    if (at == std::string::npos) return E_UNEXPECTED;
    unsigned day, month, year, hour, minute, second;
    // Skips the 7 characters of "Recent ", so "Recent 05.03.24 14:30:15" reads as 5 March, year
    // 24, which becomes 2024 below.
    if (std::sscanf(text.c_str() + at + 7, "%2u.%2u.%2u %2u:%2u:%2u", &day, &month, &year, &hour,
                    &minute, &second) != 6)
        return E_UNEXPECTED;
    SYSTEMTIME st{};
    st.wYear = WORD(year + 2000);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    st.wSecond = WORD(second);
    if (!SystemTimeToFileTime(&st, out)) return E_INVALIDARG;
    return S_OK;
}

}  // namespace scanner
