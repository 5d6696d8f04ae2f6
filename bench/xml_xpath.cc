// XPath lookups on a configuration-sized document: about 50 items of a few KB each,
// found the way the configuration store and the installer find them (by the item's
// guid attribute, by a path below the settings item, and by a search of the whole tree).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/xml.h"

namespace {

using platform::xml::Document;
using platform::xml::Node;
using platform::xml::NodeList;

// For i = 1 this gives 9c5b0001-89d0-4117-97ce-000000001eef, since 7919 is 0x1eef. The digits are
// lowercase and there are no braces, so the text matches an item's guid attribute as it stands.
// With its 36 characters it fits the buffer.
std::u16string GuidText(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-89d0-4117-97ce-%012x", 0x9c5b0000 + i, i * 7919);
    return platform::ToUtf16(buf);
}

// The configuration file: a settings item and 50 section items of about 3 KB each.
const Document& ConfigDocument() {
    // Built once, on the first call, and shared by the benchmarks, so parsing stays out of their
    // timed loops. A document that does not load ends the run, since the lookups would otherwise
    // time misses.
    static const Document doc = [] {
        std::u16string text =
            u"<?xml version='1.0' encoding='Windows-1251'?>\r\n<root timestamp=\"x\">";
        text +=
            u"<item guid=\"9c5b1e59-89d0-4117-97ce-1668a33754c7\" timestamp=\"t\"><cfgMgrSettings "
            u"schemaversion=\"1.0\"><namespace name=\"Локальный\" parent=\"\" id=\"{N}\">";
        // A data element ties a subset to a section: subsetId is the guid with an S in front,
        // inside braces, and bindToNSId is the plain guid in braces. BM_SelectThroughSettings
        // starts from the first and follows the second to the item.
        for (int i = 0; i < 50; ++i)
            text += u"<data subsetId=\"{S" + GuidText(i) + u"}\" bindToNSId=\"{" + GuidText(i) +
                    u"}\" Persistent=\"yes\"/>";
        text +=
            u"</namespace><alias name=\"local\" namespace=\"Локальный\" uniqueSystemId=\"\"/>"
            u"</cfgMgrSettings></item>";
        for (int i = 0; i < 50; ++i) {
            text += u"<item guid=\"" + GuidText(i) + u"\" timestamp=\"t\"><subset>";
            // Forty fields stand before Enabled in a subset, so a lookup of Enabled by name has to
            // pass them.
            for (int f = 0; f < 40; ++f)
                text += u"<Field" + platform::ToUtf16(std::to_string(f)) +
                        u">Значение поля для проверки производительности " +
                        platform::ToUtf16(std::to_string(f)) + u"</Field" +
                        platform::ToUtf16(std::to_string(f)) + u">";
            text += u"<Enabled>1</Enabled></subset></item>";
        }
        text += u"</root>";
        Document d;
        if (d.loadXML(text) != S_OK) std::abort();
        return d;
    }();
    return doc;
}

void BM_SelectItemByGuid(benchmark::State& state) {
    const Document& doc = ConfigDocument();
    std::vector<std::u16string> paths;
    for (int i = 0; i < 50; ++i)
        paths.push_back(u"/root/item[@guid='" + GuidText(i) + u"']/subset");
    std::size_t k = 0;
    for (auto _ : state) {
        Node n;
        // k walks through the 50 paths and wraps round, so the time averages items near the start
        // and near the end of the root.
        if (doc.selectSingleNode(paths[k++ % paths.size()], &n) != S_OK)
            state.SkipWithError("miss");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SelectItemByGuid);

void BM_SelectFieldInSection(benchmark::State& state) {
    const Document& doc = ConfigDocument();
    Node subset;
    // Found before the timed loop, so the loop measures one step from a node to its child.
    doc.selectSingleNode(u"/root/item[@guid='" + GuidText(25) + u"']/subset", &subset);
    for (auto _ : state) {
        Node n;
        if (subset.selectSingleNode(u"Enabled", &n) != S_OK) state.SkipWithError("miss");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SelectFieldInSection);

void BM_SelectSettingsElement(benchmark::State& state) {
    const Document& doc = ConfigDocument();
    for (auto _ : state) {
        Node n;
        if (doc.selectSingleNode(u"/root/item/cfgMgrSettings", &n) != S_OK)
            state.SkipWithError("miss");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SelectSettingsElement);

// The installer's nested lookup of a section's switch through the settings element.
void BM_SelectThroughSettings(benchmark::State& state) {
    const Document& doc = ConfigDocument();
    // Read it from the inside: the alias named local gives the namespace's name, the data element
    // gives bindToNSId, the two substring calls strip its braces, and translate lowers A to F
    // before the comparison with guid. For item 40 the bound guid starts with 9c5b0028.
    const std::u16string path =
        u"/root/item[@guid=translate(substring-after(substring-before(/root/item/cfgMgrSettings/"
        u"namespace[@name = /root/item/cfgMgrSettings/alias[@name=\"local\"]/@namespace]/"
        u"data[@subsetId=\"{S" +
        GuidText(40) +
        u"}\"]/@bindToNSId, \"}\"), \"{\"), "
        u"\"ABCDEF\", \"abcdef\")]/subset/Enabled";
    for (auto _ : state) {
        Node n;
        if (doc.selectSingleNode(path, &n) != S_OK) state.SkipWithError("miss");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SelectThroughSettings);

void BM_SearchWholeTree(benchmark::State& state) {
    const Document& doc = ConfigDocument();
    for (auto _ : state) {
        NodeList l;
        doc.selectNodes(u"//Enabled[text()='1']", &l);
        // Each of the 50 sections holds one Enabled with the text 1, so another count means the
        // search went wrong.
        if (l.length() != 50) state.SkipWithError("count");
        benchmark::DoNotOptimize(l);
    }
}
BENCHMARK(BM_SearchWholeTree);

}  // namespace
