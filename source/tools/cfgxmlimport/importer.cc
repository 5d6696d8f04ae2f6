/*
 * Connects the old configuration document to the running service and takes one section at a time
 * through its import. Build has to come first: it loads the XML, creates the Watchdog and gets the
 * configuration manager from it. RunImporter then calls Attach, Commit and NotifyService in that
 * order, and an exception from one of them skips the rest. The static readers turn a node's text
 * into a typed value, and they throw when the node is absent or the text does not convert.
 */
#include "importer.h"

#include <cstdio>
#include <fstream>

#include "importvalues.h"
#include "platform/com.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cfgimport {
namespace {

constexpr char16_t kNamespace[] = u"local";
constexpr std::size_t kMaxDocumentBytes = 64u << 20;

}  // namespace

void PrintText(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
void PrintLine(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

CSubsetImporter::CSubsetImporter(std::string displayName, std::u16string element,
                                 const IID& requested)
    : m_displayName(std::move(displayName)),
      m_nodePath(u"Configuration/" + element),
      m_requested(requested) {}

CSubsetImporter::~CSubsetImporter() = default;

void CSubsetImporter::Attach(ICfgMgr* cfg, const platform::xml::Document& document) {
    platform::Bstr ns(kNamespace);
    Check(cfg->RequestObject(ns.get(), m_requested, TRUE, m_object.put(), nullptr));
    if (!m_object) Check(E_POINTER);
    // The writer interface must be held before Import runs, because the importers write through
    // it.
    QueryWriter(m_object.get());
    Node node;
    Check(document.selectSingleNode(m_nodePath, &node));
    m_node = node;  // no match: empty, and the first value read fails
    Import(m_node);
}

void CSubsetImporter::Commit(ICfgMgr* cfg) {
    platform::Bstr ns(kNamespace);
    Check(cfg->CommitObject(ns.get(), m_object.get(), nullptr));
}

void CSubsetImporter::NotifyService(IWatchdog*) {}

std::u16string CSubsetImporter::ValueText(const Node& from, std::u16string_view path) {
    if (!from) throw FW::Exception(E_POINTER);
    Node node;
    Check(from.selectSingleNode(path, &node));
    if (!node) throw FW::Exception(E_POINTER);
    return node.text();
}

LONG CSubsetImporter::Number(const Node& from, std::u16string_view path) {
    LONG v = 0;
    Check(ReadNumber(ValueText(from, path), &v));
    return v;
}

platform::Bstr CSubsetImporter::Text(const Node& from, std::u16string_view path) {
    platform::Bstr text(NormalizeLineBreaks(ValueText(from, path)));
    if (!text.get()) throw FW::Exception(E_OUTOFMEMORY);
    return text;
}

GUID CSubsetImporter::Guid(const Node& from, std::u16string_view path) {
    GUID g{};
    Check(ReadGuid(ValueText(from, path), &g));
    return g;
}

FILETIME CSubsetImporter::Time(const Node& from, std::u16string_view path) {
    FILETIME t{};
    Check(ReadTimeOfDay(ValueText(from, path), &t));
    return t;
}

std::vector<Node> CSubsetImporter::List(const Node& from, std::u16string_view path) {
    // An absent section element throws here, while a path that matches nothing gives an empty
    // list. An importer that reads only lists therefore still fails when its whole element is
    // missing.
    if (!from) throw FW::Exception(E_POINTER);
    platform::xml::NodeList list;
    Check(from.selectNodes(path, &list));
    return std::vector<Node>(list.begin(), list.end());
}

void CImportContext::Build(const std::string& xmlFile) {
    if (xmlFile.empty()) throw FW::Exception(E_INVALIDARG);
    // A host path ("/..."), as a user gives one, or a platform path as the installer does.
    const std::string host =
        xmlFile.front() == '/' ? xmlFile : platform::ToHostPath(platform::ToUtf16(xmlFile));
    if (host.empty()) throw FW::Exception(E_INVALIDARG);
    std::ifstream in(host, std::ios::binary);
    if (!in) throw FW::Exception(E_INVALIDARG);
    // An export of the earlier version is a few hundred kilobytes; a larger file is
    // not one, and is not read into memory.
    std::string bytes;
    char buf[65536];
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides whether to go on. A file of 70000 bytes arrives as 65536, then 4464, then 0, which
    // ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, std::size_t(in.gcount()));
        if (bytes.size() > kMaxDocumentBytes) throw FW::Exception(E_INVALIDARG);
    }
    m_document = std::make_unique<platform::xml::Document>();
    HRESULT hr = m_document->loadBytes(bytes.data(), bytes.size());
    Check(hr);
    // Check lets through success codes other than S_OK, such as S_FALSE; here they too count as a
    // document that did not load.
    if (hr != S_OK) throw FW::Exception(E_INVALIDARG);
    Check(CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog,
                           m_watchdog.put_void()));
    ComPtr<IUnknown> config;
    Check(m_watchdog->GetConfig(config.put()));
    if (!config) Check(E_POINTER);
    Check(config.As(&m_cfg));
}

void CImportContext::RunImporter(std::unique_ptr<CSubsetImporter> importer) {
    PrintText(("Importing " + importer->GetName() + " subset: ").c_str());
    importer->Attach(m_cfg.get(), *m_document);
    importer->Commit(m_cfg.get());
    // Runs after the commit, so a component that reloads finds the new values in place.
    importer->NotifyService(m_watchdog.get());
    // The importer and the section object it holds are released before the success line is
    // printed.
    importer.reset();
    PrintLine("OK");
}

void CImportContext::Release() {
    m_watchdog.reset();
    m_cfg.reset();
    m_document.reset();
}

}  // namespace cfgimport
