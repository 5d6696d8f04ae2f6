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
    : displayName_(std::move(displayName)),
      nodePath_(u"Configuration/" + element),
      requested_(requested) {}

CSubsetImporter::~CSubsetImporter() = default;

void CSubsetImporter::Attach(ICfgMgr* cfg, const platform::xml::Document& document) {
    platform::Bstr ns(kNamespace);
    Check(cfg->RequestObject(ns.get(), requested_, TRUE, object_.put(), nullptr));
    if (!object_) Check(E_POINTER);
    QueryWriter(object_.get());
    Node node;
    Check(document.selectSingleNode(nodePath_, &node));
    node_ = node;  // no match: empty, and the first value read fails
    Import(node_);
}

void CSubsetImporter::Commit(ICfgMgr* cfg) {
    platform::Bstr ns(kNamespace);
    Check(cfg->CommitObject(ns.get(), object_.get(), nullptr));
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
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, std::size_t(in.gcount()));
        if (bytes.size() > kMaxDocumentBytes) throw FW::Exception(E_INVALIDARG);
    }
    document_ = std::make_unique<platform::xml::Document>();
    HRESULT hr = document_->loadBytes(bytes.data(), bytes.size());
    Check(hr);
    if (hr != S_OK) throw FW::Exception(E_INVALIDARG);
    Check(
        CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog, watchdog_.put_void()));
    ComPtr<IUnknown> config;
    Check(watchdog_->GetConfig(config.put()));
    if (!config) Check(E_POINTER);
    Check(config.As(&cfg_));
}

void CImportContext::RunImporter(std::unique_ptr<CSubsetImporter> importer) {
    PrintText(("Importing " + importer->GetName() + " subset: ").c_str());
    importer->Attach(cfg_.get(), *document_);
    importer->Commit(cfg_.get());
    importer->NotifyService(watchdog_.get());
    importer.reset();
    PrintLine("OK");
}

void CImportContext::Release() {
    watchdog_.reset();
    cfg_.reset();
    document_.reset();
}

}  // namespace cfgimport
