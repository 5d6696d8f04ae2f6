// Reading the namespaces, aliases and subset definitions of the configuration file's
// settings element (see namespaces.h). A file of its own: with it, the namespaces'
// file was a debug object of 2 MB.
#include "configuration/config2/namespaces.h"
#include "platform/text.h"

namespace Config {

namespace {

const std::u16string& RequireAttr(const xml::Element& e, std::u16string_view name) {
    const std::u16string* v = e.Attribute(name);
    // A missing attribute reads as VT_NULL where text was expected.
    if (!v) throw helpers::Misc::VariantTypeError(VT_BSTR, VT_NULL);
    return *v;
}

GUID GuidOrZero(const std::u16string& text) {
    auto g = platform::ParseBracedGuid(text);
    return g ? *g : GUID_NULL;
}

}  // namespace

LoadedSettings ReadSettingsElement(const xml::Element& settings) {
    LoadedSettings out;
    for (auto& e : settings.children) {
        if (e.name == u"namespace") {
            LoadedSettings::Ns ns;
            ns.name = RequireAttr(e, u"name");
            ns.parent = RequireAttr(e, u"parent");
            ns.id = GuidOrZero(RequireAttr(e, u"id"));
            for (auto& d : e.children) {
                if (d.name != u"data") continue;
                CCfgBinding b;
                b.subset = GuidOrZero(RequireAttr(d, u"subsetId"));
                b.data = GuidOrZero(RequireAttr(d, u"bindToNSId"));
                const std::u16string& p = RequireAttr(d, u"Persistent");
                if (platform::EqualsNoCase(p, u"yes"))
                    b.persistent = true;
                else if (platform::EqualsNoCase(p, u"no"))
                    b.persistent = false;
                else
                    throw ErrXML(E_INVALIDARG);
                ns.bindings.push_back(b);
            }
            out.namespaces.push_back(std::move(ns));
        } else if (e.name == u"subset") {
            LoadedSettings::Def d;
            auto id = platform::ParseBracedGuid(RequireAttr(e, u"id"));
            auto clsid = platform::ParseBracedGuid(RequireAttr(e, u"coclassid"));
            if (!id || !clsid) throw ErrSubsetMgr(CO_E_CLASSSTRING);
            d.id = *id;
            d.clsid = *clsid;
            d.name = RequireAttr(e, u"name");
            out.defs.push_back(std::move(d));
        }
    }
    // Without namespaces the aliases are not read at all (they keep naming nothing).
    if (out.namespaces.empty()) return out;
    for (auto& e : settings.children)
        if (e.name == u"alias")
            out.aliases.push_back({RequireAttr(e, u"name"), RequireAttr(e, u"namespace"),
                                   RequireAttr(e, u"uniqueSystemId")});
    return out;
}

}  // namespace Config
