// The configuration import's framework: the import context (the old configuration
// document, the running service's Watchdog and its configuration manager) and the
// section importer base, which opens one section of namespace "local" for writing,
// finds the section's element in the document, lets the importer copy the values,
// commits the section at once and, for three sections, asks the owning component in
// the service to reload.
//
// Every failure is thrown as an FW::Exception carrying the HRESULT that caused it;
// RunImporter's caller prints the failure. A section whose importer failed is never
// committed, so it stays as it was.
//
// Thread-safety: one thread; the context and the importers belong to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/fwexception.h"
#include "config/cfgmgr.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/xml.h"
#include "service/svcifaces.h"

namespace cfgimport {

using platform::ComPtr;
using platform::xml::Node;

// Throws the failure of a call.
inline void Check(HRESULT hr) {
    if (FAILED(hr)) throw FW::Exception(hr);
}

class CSubsetImporter {
public:
    // element: the section's element below "Configuration"; requested: the section's
    // id for the configuration manager.
    CSubsetImporter(std::string displayName, std::u16string element, const IID& requested);
    virtual ~CSubsetImporter();
    CSubsetImporter(const CSubsetImporter&) = delete;
    CSubsetImporter& operator=(const CSubsetImporter&) = delete;

    const std::string& GetName() const { return m_displayName; }
    // Opens the section, finds its node and imports into it.
    void Attach(ICfgMgr* cfg, const platform::xml::Document& document);
    void Commit(ICfgMgr* cfg);
    // After the commit: nothing, unless the section's component must reload.
    virtual void NotifyService(IWatchdog* watchdog);

protected:
    virtual void Import(const Node& node) = 0;
    // Holds the interface the importer writes through, from the section object.
    virtual void QueryWriter(IUnknown* section) = 0;

    // Values below `from` (the section node or a list item): the first node the path
    // selects; E_POINTER when none does.
    static LONG Number(const Node& from, std::u16string_view path);
    static DWORD Dword(const Node& from, std::u16string_view path) {
        return DWORD(Number(from, path));
    }
    static platform::Bstr Text(const Node& from, std::u16string_view path);
    static GUID Guid(const Node& from, std::u16string_view path);
    static FILETIME Time(const Node& from, std::u16string_view path);
    // Every node the path selects, in document order (none: an empty list).
    static std::vector<Node> List(const Node& from, std::u16string_view path);

private:
    static std::u16string ValueText(const Node& from, std::u16string_view path);

    std::string m_displayName;
    std::u16string m_nodePath;
    const IID& m_requested;
    ComPtr<IUnknown> m_object;  // the section as the configuration manager gave it
    Node m_node;
};

// An importer that writes through interface I of its section.
template <class I>
class SectionImporter : public CSubsetImporter {
public:
    using CSubsetImporter::CSubsetImporter;

protected:
    I* Section() const { return m_writer.get(); }
    void QueryWriter(IUnknown* section) override {
        ComPtr<IUnknown> s(section);
        Check(s.As(&m_writer));
    }

private:
    ComPtr<I> m_writer;
};

class CImportContext {
public:
    CImportContext() = default;
    ~CImportContext() { Release(); }
    CImportContext(const CImportContext&) = delete;
    CImportContext& operator=(const CImportContext&) = delete;

    // Loads the document and connects to the service; throws on failure.
    void Build(const std::string& xmlFile);
    // Prints the importer's progress line and runs it; the importer is gone afterwards,
    // whether it succeeded or not.
    void RunImporter(std::unique_ptr<CSubsetImporter> importer);
    // Service object, configuration manager, document, in this order.
    void Release();

private:
    std::unique_ptr<platform::xml::Document> m_document;
    ComPtr<IWatchdog> m_watchdog;
    ComPtr<ICfgMgr> m_cfg;
};

// Standard output, flushed after every write.
void PrintText(const char* text);
void PrintLine(const char* text);

}  // namespace cfgimport
