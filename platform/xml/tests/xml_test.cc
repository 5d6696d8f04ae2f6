// Tests of the XML DOM wrapper: encodings on load and save, XPath, attributes,
// whitespace, refused entities, tree editing, XSLT and use from several threads.

#include "platform/xml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/oleauto.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

using platform::ToUtf16;
using platform::ToUtf8;
using platform::testing::ReadFile;
using platform::testing::TestRoot;
using platform::testing::WriteFile;
using namespace platform::xml;

// Windows-1251 bytes of a text holding ASCII and the Russian alphabet only.
std::string To1251(std::u16string_view s) {
    // The letters U+0410 to U+044F map in one run onto 0xC0 to 0xFF, so an offset is enough:
    // U+0416 gives 0xC0 + 6 = 0xC6. The letters U+0401 and U+0451 lie outside that run in both
    // sets and need their own branches. Any other character fails the test and adds no byte.
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else if (c >= 0x410 && c <= 0x44F)
            out.push_back(static_cast<char>(0xC0 + (c - 0x410)));
        else if (c == 0x401)
            out.push_back(static_cast<char>(0xA8));
        else if (c == 0x451)
            out.push_back(static_cast<char>(0xB8));
        else
            ADD_FAILURE() << "no Windows-1251 form in this helper";
    }
    return out;
}

Document Parsed(std::u16string_view text) {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one. After a failed load the caller still gets the document, now
    // empty.
    Document d;
    EXPECT_EQ(d.loadXML(text), S_OK) << ToUtf8(d.parseError().reason);
    return d;
}

Node Select(const Node& from, std::u16string_view xpath) {
    // Stays null when nothing matches; the failure is recorded and the test goes on.
    Node n;
    EXPECT_EQ(from.selectSingleNode(xpath, &n), S_OK) << ToUtf8(xpath);
    return n;
}

// Shared input of the encoding, XPath and thread tests. It is written just as the serializer
// writes it (double-quoted attributes, CR LF after the declaration and at the end, no blanks
// between elements), so output can be compared with it whole. Several expectations count on its
// shape: two items, the second with a subset of four children. Changing it means updating the
// XPath table too.
const std::u16string kConfigText =
    u"<?xml version='1.0' encoding='Windows-1251'?>\r\n"
    u"<root timestamp=\"14/12/2026 23:40:12:345:6789\">"
    u"<item guid=\"9c5b1e59-89d0-4117-97ce-1668a33754c7\" timestamp=\"01/02/2008 "
    u"00:00:00:000:0000\">"
    u"<cfgMgrSettings schemaversion=\"1.0\"><namespace name=\"Локальный\" parent=\"\" "
    u"id=\"{6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}\"/></cfgMgrSettings></item>"
    u"<item guid=\"0684989c-3a25-4b53-84b9-3914add4f672\" timestamp=\"02/02/2008 "
    u"10:00:00:000:0001\">"
    u"<subset><LogPath>C:\\Logs\\Журнал</LogPath><MaxLogSize>1024</MaxLogSize>"
    u"<Note>Ёлка &amp; ёж &lt;здесь&gt;</Note><Empty/></subset></item>"
    u"</root>\r\n";

TEST(XmlEncoding, Windows1251FileRoundTripsByteForByte) {
    // The file on disk is in the single-byte code page, while the literal in the source is UTF-16.
    // The same bytes serve as input and as the expected output.
    const std::string bytes = To1251(kConfigText);
    const std::string in = WriteFile("conf/zimtvgesrv.conf", bytes);
    Document d;
    ASSERT_EQ(d.load(in), S_OK) << ToUtf8(d.parseError().reason);

    // The declaration is visible as the first child, a processing instruction whose value keeps
    // the single quotes as written.
    Node first = d.firstChild();
    EXPECT_EQ(first.nodeType(), NODE_PROCESSING_INSTRUCTION);
    EXPECT_EQ(first.nodeName(), u"xml");
    EXPECT_EQ(first.nodeValue(), u"version='1.0' encoding='Windows-1251'");
    EXPECT_EQ(Select(d.node(), u"/root/item/subset/LogPath").text(), u"C:\\Logs\\Журнал");
    EXPECT_EQ(Select(d.node(), u"//namespace/@name").text(), u"Локальный");

    const std::string out = TestRoot() + "/conf/saved.conf";
    ASSERT_EQ(d.save(out), S_OK);
    // Compares everything, so a changed quote style, line end or escape fails here, not just a
    // wrong letter.
    EXPECT_EQ(ReadFile(out), bytes);

    // A character the code page cannot hold is written as a reference and reads back.
    ASSERT_EQ(Select(d.node(), u"//Note").put_text(u"Ёж ✓ 中"), S_OK);
    std::string saved;
    ASSERT_EQ(d.saveToBytes(&saved), S_OK);
    // The letters are expected as code page bytes and the two others as decimal references: U+2713
    // is 10003 and U+4E2D is 20013. The references are ASCII and can be appended to the converted
    // part as they are.
    EXPECT_NE(saved.find(To1251(u"<Note>Ёж ") + "&#10003; &#20013;</Note>"), std::string::npos);
    Document again;
    ASSERT_EQ(again.loadBytes(saved.data(), saved.size()), S_OK);
    EXPECT_EQ(Select(again.node(), u"//Note").text(), u"Ёж ✓ 中");
}

TEST(XmlEncoding, LoadXmlIgnoresDeclaredEncodingAndSaveHonoursIt) {
    // The text is UTF-16 already; its declaration still decides the file's encoding.
    Document d = Parsed(kConfigText);
    // If the declared code page were applied to text that is already UTF-16, the Cyrillic path
    // would come out garbled here.
    EXPECT_EQ(Select(d.node(), u"//LogPath").text(), u"C:\\Logs\\Журнал");
    std::string saved;
    ASSERT_EQ(d.saveToBytes(&saved), S_OK);
    EXPECT_EQ(saved, To1251(kConfigText));
    // The string form stays UTF-16 and repeats the declaration unchanged, while saveToBytes
    // converts according to it.
    EXPECT_EQ(d.xml(), kConfigText);
}

TEST(XmlEncoding, Utf16DeclarationSavesWithByteOrderMark) {
    Document d;
    // A document built by hand gets its declaration as an ordinary processing instruction named
    // "xml", and that is enough to choose the encoding used by save.
    Node pi = d.createProcessingInstruction(u"xml", u" version=\"1.0\" encoding=\"UTF-16\"");
    ASSERT_TRUE(pi);
    ASSERT_EQ(d.appendChild(pi), S_OK);
    Node root = d.createElement(u"Root");
    ASSERT_EQ(d.appendChild(root), S_OK);
    ASSERT_EQ(root.put_text(u"Отчёт"), S_OK);

    const std::string path = TestRoot() + "/report.xml";
    ASSERT_EQ(d.save(path), S_OK);
    const std::string bytes = ReadFile(path);
    const std::u16string expected =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Root>Отчёт</Root>\r\n";
    // Two bytes for the mark and two for each UTF-16 unit. A missing mark or a second one would
    // already show in the size.
    ASSERT_EQ(bytes.size(), 2 + expected.size() * 2);
    // FF FE is the little-endian mark, so in the loop below the low byte comes first.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    std::u16string decoded;
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the upper half
    // where char is signed. The condition `i + 1` keeps the pair within the buffer.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        decoded.push_back(char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    EXPECT_EQ(decoded, expected);

    Document back;
    ASSERT_EQ(back.load(path), S_OK);
    EXPECT_EQ(back.documentElement().text(), u"Отчёт");
}

TEST(XmlEncoding, NoDeclarationMeansUtf8AndUnknownEncodingFails) {
    Document d = Parsed(u"<a>ж</a>");
    std::string bytes;
    ASSERT_EQ(d.saveToBytes(&bytes), S_OK);
    // U+0436 is D0 B6 in UTF-8. No declaration is added to the output, just the closing line end.
    EXPECT_EQ(bytes, "<a>\xD0\xB6</a>\r\n");

    // Loading succeeds because the text is already decoded and the name is not needed yet. The
    // unknown encoding surfaces on saving.
    Document bad = Parsed(u"<?xml version='1.0' encoding='no-such-charset'?><a/>");
    EXPECT_EQ(bad.saveToBytes(&bytes), XML_E_ENCODING);
}

TEST(XmlEncoding, EncodeTextWritesReferencesForWhatTheEncodingLacks) {
    std::string out;
    ASSERT_EQ(EncodeText(u"A \u0416 \u20AC \u6F22 \U0001F600\r\n", "Windows-1251", &out), S_OK);
    // U+0416 and U+20AC exist in the code page as C6 and 88. U+6F22 does not and becomes 28450.
    // U+1F600 is a surrogate pair in UTF-16 but must give one reference, 128512, not two. The line
    // end passes through unchanged.
    EXPECT_EQ(out, "A \xC6 \x88 &#28450; &#128512;\r\n");
    // An empty encoding name selects UTF-8, in which U+0416 is D0 96.
    ASSERT_EQ(EncodeText(u"\u0416", "", &out), S_OK);
    EXPECT_EQ(out, "\xD0\x96");
    EXPECT_EQ(EncodeText(u"x", "no-such-encoding", &out), XML_E_ENCODING);
}

TEST(XmlLoad, FailedLoadEmptiesDocumentAndReportsWhy) {
    Document d = Parsed(u"<a><b/></a>");
    // Taken before the failing load, to check afterwards that the handle keeps its tree alive
    // after the document has dropped it.
    Node old = d.documentElement().firstChild();

    EXPECT_EQ(d.loadXML(u"<a>\n<b></a>"), S_FALSE);
    ParseError e = d.parseError();
    EXPECT_EQ(e.errorCode, XML_E_PARSE);
    EXPECT_EQ(e.line, 2);
    EXPECT_FALSE(e.reason.empty());
    EXPECT_FALSE(d.documentElement());
    EXPECT_FALSE(d.firstChild());
    // Handles into the replaced tree stay valid.
    EXPECT_EQ(old.nodeName(), u"b");

    EXPECT_EQ(d.loadXML(u""), S_FALSE);
    // A file that cannot be opened is reported the same way as a syntax error: S_FALSE from load,
    // a failure code in parseError.
    EXPECT_EQ(d.load(TestRoot() + "/missing.xml"), S_FALSE);
    EXPECT_TRUE(FAILED(d.parseError().errorCode));
    EXPECT_EQ(d.loadXML(u"<ok/>"), S_OK);
    // A successful load clears the error left by the previous one.
    EXPECT_EQ(d.parseError().errorCode, 0);
}

TEST(XmlLoad, PlatformPathsMapBelowTheRoot) {
    // The UTF-16 overloads of load and save take a platform path: the drive letter becomes a
    // lower-case directory under the test root and backslashes become slashes. The narrow-string
    // overloads used elsewhere here take the path as it is.
    WriteFile("c/data/a.xml", "<a x='1'/>");
    Document d;
    ASSERT_EQ(d.load(std::u16string_view(u"C:\\data\\a.xml")), S_OK);
    EXPECT_EQ(d.documentElement().attribute(u"x"), u"1");
    ASSERT_EQ(d.save(std::u16string_view(u"C:\\data\\b.xml")), S_OK);
    // The single quotes of the input come back as double quotes, since quote style inside elements
    // is not kept, and a final line end is added.
    EXPECT_EQ(ReadFile(TestRoot() + "/c/data/b.xml"), "<a x=\"1\"/>\r\n");
}

TEST(XmlLoad, WhitespaceOnlyTextIsDroppedUnlessPreserved) {
    // The root holds six children: blanks, b, blanks, c, a tab, d. Dropping blank text leaves the
    // three elements. The text of b has blanks around a letter and must stay whole, and xml:space
    // protects everything inside d.
    const std::u16string text =
        u"<a>\r\n  <b> x </b>\r\n  <c>   </c>\t<d xml:space='preserve'>  <e> </e></d></a>";
    Document d = Parsed(text);
    Node a = d.documentElement();
    ASSERT_EQ(a.childNodes().length(), 3);
    EXPECT_EQ(Select(a, u"b").text(), u" x ");
    // The blanks were the sole content of c, so it ends up empty, while e below keeps its blank
    // thanks to the attribute inherited from d.
    EXPECT_FALSE(Select(a, u"c").hasChildNodes());
    EXPECT_EQ(Select(a, u"d").childNodes().length(), 2);
    EXPECT_EQ(Select(a, u"d/e").text(), u" ");

    Document keep;
    // The option has to be set before loading, as it acts on parsing and cannot bring back text
    // already dropped.
    keep.put_preserveWhiteSpace(true);
    ASSERT_EQ(keep.loadXML(text), S_OK);
    EXPECT_EQ(keep.documentElement().childNodes().length(), 6);
    // Line ends come back as the parser normalises them.
    EXPECT_EQ(keep.xml(),
              u"<a>\n  <b> x </b>\n  <c>   </c>\t<d xml:space=\"preserve\">  <e> </e></d></a>\r\n");
}

TEST(XmlLoad, EntityDeclarationsAreRefused) {
    // The file exists and is readable, so a parser that did resolve the entity would show its
    // text. That makes the search for "secret" in the loop meaningful.
    const std::string canary = WriteFile("secret.txt", "top secret");
    // A `code` of 0 means that any failure code will do.
    struct Case {
        const char* name;
        std::u16string text;
        HRESULT code;
    } cases[] = {
        {"external general entity",
         u"<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + ToUtf16(canary) + u"'>]><r>&x;</r>",
         XML_E_ENTITY_REFUSED},
        {"network entity", u"<!DOCTYPE r [<!ENTITY x SYSTEM 'http://127.0.0.1:1/x'>]><r>&x;</r>",
         XML_E_ENTITY_REFUSED},
        {"external parameter entity",
         u"<!DOCTYPE r [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/p.dtd'> %p;]><r/>",
         XML_E_ENTITY_REFUSED},
        {"billion laughs",
         u"<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         u"<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
         u"<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
         u"<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
         u"]><r a='&h;'>&h;</r>",
         XML_E_ENTITY_REFUSED},
        {"entity of an unloaded external DTD",
         u"<!DOCTYPE r SYSTEM 'http://127.0.0.1:1/r.dtd'><r>&x;</r>", 0},
        {"undeclared entity", u"<r>&x;</r>", XML_E_PARSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document for each case, so nothing from an earlier one can be mistaken for the
        // result.
        Document d;
        EXPECT_EQ(d.loadXML(c.text), S_FALSE);
        if (c.code)
            EXPECT_EQ(d.parseError().errorCode, c.code);
        else
            EXPECT_TRUE(FAILED(d.parseError().errorCode));
        // The refusal has to leave no partial tree behind, not even the elements parsed before the
        // error.
        EXPECT_FALSE(d.documentElement());
        EXPECT_EQ(d.xml().find(u"secret"), std::u16string::npos);
    }
    // A document type without entities is fine, and predefined entities still work.
    Document ok = Parsed(u"<!DOCTYPE r><r>&lt;&amp;&#x416;</r>");
    // These references need no declaration: two are predefined by XML and the third is a character
    // reference, so refusing entity declarations must not affect them.
    EXPECT_EQ(ok.documentElement().text(), u"<&Ж");
}

TEST(XmlLoad, InternalEntitiesStayUnexpandedWhenAllowed) {
    const std::string canary = WriteFile("secret2.txt", "top secret");
    Document d;
    // The permission covers internal general entities alone and remains in force for the later
    // loads into this document.
    d.put_internalEntitiesAllowed(true);
    ASSERT_EQ(d.loadXML(u"<!DOCTYPE r [<!ENTITY e 'expanded'>]><r a='1'>&e;<c/></r>"), S_OK);
    // The reference survives as a node and is written back as `&e;`; the replacement text must not
    // show up in the content.
    EXPECT_EQ(d.documentElement().xml(), u"<r a=\"1\">&e;<c/></r>");
    EXPECT_EQ(d.documentElement().xml().find(u"expanded"), std::u16string::npos);
    // The same through the byte path: C6 is U+0416 in the declared code page, once inside the
    // entity's value and once as plain content. Just the latter may appear as a letter.
    const std::string bytes =
        "<?xml version='1.0' encoding='Windows-1251'?>"
        "<!DOCTYPE r [<!ENTITY e '\xC6'>]><r>&e;\xC6</r>";
    ASSERT_EQ(d.loadBytes(bytes.data(), bytes.size()), S_OK);
    EXPECT_EQ(d.documentElement().xml(), u"<r>&e;\u0416</r>");

    // Still refused with the option on. For the nested entities, `a` is 10 characters long and
    // each level multiplies by ten, so `h` would be 100,000,000 characters. The search for "aaaa"
    // below would notice a partial expansion.
    struct Case {
        const char* name;
        std::u16string text;
    } refused[] = {
        {"external entity",
         u"<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + ToUtf16(canary) + u"'>]><r>&x;</r>"},
        {"parameter entity", u"<!DOCTYPE r [<!ENTITY % p 'x'>]><r/>"},
        {"undeclared entity", u"<!DOCTYPE r [<!ENTITY e 'x'>]><r>&y;</r>"},
        {"billion laughs",
         u"<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         u"<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
         u"<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
         u"<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
         u"]><r a='&h;'>&h;</r>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // The document is reused on purpose here, so its content has to be dropped on each
        // refusal.
        EXPECT_EQ(d.loadXML(c.text), S_FALSE);
        EXPECT_TRUE(FAILED(d.parseError().errorCode));
        EXPECT_EQ(d.xml().find(u"secret"), std::u16string::npos);
        EXPECT_EQ(d.xml().find(u"aaaa"), std::u16string::npos);
    }
}

TEST(XmlXPath, SelectionsOnAConfigurationDocument) {
    Document d = Parsed(kConfigText);
    // Each row runs through both selection methods. Worked example for the nested substring
    // functions: the id starts with `{6869EF16-`, cutting before the first "-" gives `{6869EF16`,
    // and cutting after "{" leaves `6869EF16`. The second item has no such attribute, yields an
    // empty string and drops out.
    struct Case {
        const char16_t* xpath;
        int count;
        const char16_t* first;  // nodeName, or the text when it starts with '='
    } cases[] = {
        {u"/root/item[@guid='0684989c-3a25-4b53-84b9-3914add4f672']/subset/MaxLogSize", 1,
         u"=1024"},
        {u"/root/item", 2, u"item"},
        {u"//item[@guid=translate('9C5B1E59-89D0-4117-97CE-1668A33754C7','ABCDEF','abcdef')]"
         u"/cfgMgrSettings",
         1, u"cfgMgrSettings"},
        {u"/root/item/cfgMgrSettings/namespace[@name='Локальный']/@id", 1,
         u"={6869EF16-E1E9-40AD-A2CE-EB638BC9BDF4}"},
        {u"//subset/*[text()='1024']", 1, u"MaxLogSize"},
        {u"//subset/LogPath/text()", 1, u"=C:\\Logs\\Журнал"},
        {u"/root/item[count(subset/*) = 4]/@guid", 1, u"=0684989c-3a25-4b53-84b9-3914add4f672"},
        {u"/root/item[substring-after(substring-before(cfgMgrSettings/namespace/@id,'-'),'{')"
         u"='6869EF16']",
         1, u"item"},
        {u"//subset/*[not(node())]", 1, u"Empty"},
        {u"/root/item[@guid='none']", 0, nullptr},
        {u"/UpdateFiles", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ToUtf8(c.xpath));
        NodeList list;
        ASSERT_EQ(d.selectNodes(c.xpath, &list), S_OK);
        EXPECT_EQ(list.length(), c.count);
        Node single;
        // The two methods report no match differently: selectNodes gives S_OK with an empty list,
        // selectSingleNode gives S_FALSE.
        EXPECT_EQ(d.selectSingleNode(c.xpath, &single), c.count ? S_OK : S_FALSE);
        // Holds for empty results too, because item(0) of an empty list is a null node and
        // `single` is null as well.
        EXPECT_EQ(single, list.item(0));
        if (!c.first) {
            EXPECT_FALSE(single);
        } else if (c.first[0] == '=') {
            // Skips the "=" marker before comparing the text.
            EXPECT_EQ(single.text(), std::u16string(c.first + 1));
        } else {
            EXPECT_EQ(single.nodeName(), c.first);
        }
    }
}

TEST(XmlXPath, RelativeContextAndErrors) {
    Document d = Parsed(kConfigText);
    // Expressions without a leading slash start at this node, and ".." leads from it to its item.
    Node subset = Select(d.node(), u"/root/item/subset");
    EXPECT_EQ(Select(subset, u"MaxLogSize").text(), u"1024");
    EXPECT_EQ(Select(subset, u"../@guid").text(), u"0684989c-3a25-4b53-84b9-3914add4f672");
    Node n;
    // A syntax error is told apart from "no match" and leaves the output node null.
    EXPECT_EQ(subset.selectSingleNode(u"/root/[", &n), XML_E_XPATH);
    EXPECT_FALSE(n);
    NodeList l;
    // Valid XPath, but its value is a number, which cannot be returned as nodes.
    EXPECT_EQ(d.selectNodes(u"count(//item)", &l), XML_E_NOT_NODESET);
    EXPECT_EQ(d.selectNodes(u"", &l), XML_E_XPATH);
    EXPECT_EQ(Node().selectSingleNode(u"a", &n), E_POINTER);
}

TEST(XmlAttributes, MissingAttributeReadsAsNull) {
    Document d = Parsed(u"<e a='1' b=''>t</e>");
    Node e = d.documentElement();
    VARIANT v;
    v.vt = VT_EMPTY;
    ASSERT_EQ(e.getAttribute(u"a", &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)), u"1");
    VariantClear(&v);
    // Present but empty: the type is still VT_BSTR, with length 0. Callers that treat VT_NULL as
    // "not set" depend on this difference.
    ASSERT_EQ(e.getAttribute(u"b", &v), S_OK);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
    // getAttribute overwrites the VARIANT without clearing it, so each string is released before
    // the variable is used again.
    VariantClear(&v);
    EXPECT_EQ(e.getAttribute(u"missing", &v), S_FALSE);
    EXPECT_EQ(v.vt, VT_NULL);
    EXPECT_EQ(e.getAttribute(u"A", &v), S_FALSE);  // names are case-sensitive
    // The first child is the text node "t", and a node that is no element has no attributes to ask
    // for.
    EXPECT_EQ(e.firstChild().getAttribute(u"a", &v), E_NOINTERFACE);
    EXPECT_EQ(e.getAttribute(u"a", nullptr), E_POINTER);
}

TEST(XmlAttributes, SetKeepsWritingOrderAndRemoveDetaches) {
    Document d;
    Node e = d.createElement(u"item");
    ASSERT_EQ(d.appendChild(e), S_OK);
    ASSERT_EQ(e.setAttribute(u"guid", u"g"), S_OK);
    ASSERT_EQ(e.setAttribute(u"timestamp", u"t\"<&>'"), S_OK);
    NodeList attrs = e.attributes();
    ASSERT_EQ(attrs.length(), 2);
    // Held over the change and the removal below, to show that the attribute node is reused and
    // then detached, not recreated or freed.
    Node guid = attrs.item(0);
    EXPECT_EQ(guid.nodeType(), NODE_ATTRIBUTE);
    ASSERT_EQ(e.setAttribute(u"guid", u"h"), S_OK);  // keeps its place
    EXPECT_EQ(guid.nodeValue(), u"h");
    // The double quote is escaped because values are written in double quotes; the apostrophe
    // needs no escape there.
    EXPECT_EQ(e.xml(), u"<item guid=\"h\" timestamp=\"t&quot;&lt;&amp;&gt;'\"/>");
    EXPECT_EQ(e.removeAttribute(u"guid"), S_OK);
    EXPECT_EQ(e.removeAttribute(u"guid"), S_FALSE);
    EXPECT_EQ(guid.nodeValue(), u"h");  // the removed attribute is still readable
    EXPECT_EQ(e.xml(), u"<item timestamp=\"t&quot;&lt;&amp;&gt;'\"/>");
    EXPECT_EQ(e.setAttribute(u"bad name", u"x"), E_INVALIDARG);
    // The document node is a parent of elements but not an element itself.
    EXPECT_EQ(d.node().setAttribute(u"a", u"x"), E_NOINTERFACE);
}

TEST(XmlEditing, BuildAndRearrangeATree) {
    Document d;
    Node root = d.createElement(u"root");
    ASSERT_EQ(d.appendChild(root), S_OK);
    Node a = d.createElement(u"a"), b = d.createElement(u"b"), c = d.createElement(u"c");
    Node out;
    ASSERT_EQ(root.appendChild(a, &out), S_OK);
    EXPECT_EQ(out, a);
    ASSERT_EQ(root.appendChild(c), S_OK);
    // Added out of order (a, c, then b before c) so that b has to be linked between two existing
    // nodes; the four checks after the markup cover its links in both directions.
    ASSERT_EQ(root.insertBefore(b, c), S_OK);
    EXPECT_EQ(root.xml(), u"<root><a/><b/><c/></root>");
    EXPECT_EQ(b.previousSibling(), a);
    EXPECT_EQ(b.nextSibling(), c);
    EXPECT_EQ(b.parentNode(), root);
    EXPECT_EQ(root.lastChild(), c);

    // Two text nodes side by side stay two nodes.
    ASSERT_EQ(a.appendChild(d.createTextNode(u"x<")), S_OK);
    ASSERT_EQ(a.appendChild(d.createTextNode(u"&y")), S_OK);
    // libxml2's own linking functions would merge the two and free one of them, leaving its handle
    // dangling.
    EXPECT_EQ(a.childNodes().length(), 2);
    EXPECT_EQ(a.text(), u"x<&y");
    EXPECT_EQ(a.xml(), u"<a>x&lt;&amp;y</a>");

    // Moving, replacing and removing; detached nodes remain usable.
    ASSERT_EQ(root.appendChild(a), S_OK);
    // Appending a node that already has a place moves it; no removeChild is needed first.
    EXPECT_EQ(root.xml(), u"<root><b/><c/><a>x&lt;&amp;y</a></root>");
    Node z = d.createElement(u"z");
    ASSERT_EQ(root.replaceChild(z, c, &out), S_OK);
    // For replaceChild the output is the node taken out, not the one put in.
    EXPECT_EQ(out, c);
    EXPECT_FALSE(c.parentNode());
    ASSERT_EQ(root.removeChild(b, &out), S_OK);
    EXPECT_EQ(out, b);
    EXPECT_EQ(root.xml(), u"<root><z/><a>x&lt;&amp;y</a></root>");
    ASSERT_EQ(c.appendChild(b), S_OK);  // build inside a detached node, then put it back
    ASSERT_EQ(root.insertBefore(c, z), S_OK);
    EXPECT_EQ(root.xml(), u"<root><c><b/></c><z/><a>x&lt;&amp;y</a></root>");

    // Text replaces children; the old children survive as detached nodes.
    Node oldText = a.firstChild();
    ASSERT_EQ(a.put_text(u"new"), S_OK);
    EXPECT_EQ(a.xml(), u"<a>new</a>");
    // The text node was cut off, not freed or overwritten, so it still has its own value.
    EXPECT_EQ(oldText.nodeValue(), u"x<");

    Node copy;
    ASSERT_EQ(c.cloneNode(true, &copy), S_OK);
    EXPECT_EQ(copy.xml(), u"<c><b/></c>");
    EXPECT_FALSE(copy.parentNode());
    ASSERT_EQ(z.setAttribute(u"k", u"v"), S_OK);
    ASSERT_EQ(z.appendChild(d.createElement(u"inner")), S_OK);
    ASSERT_EQ(z.cloneNode(false, &copy), S_OK);
    // A shallow clone keeps the attribute and leaves out the child element.
    EXPECT_EQ(copy.xml(), u"<z k=\"v\"/>");
}

TEST(XmlEditing, RefusedChanges) {
    Document d = Parsed(u"<root><a><b/></a><c/></root>");
    Node root = d.documentElement();
    Node a = Select(root, u"a"), b = Select(root, u"a/b"), c = Select(root, u"c");
    // The calls run while the table is being filled, in the order of the rows, and the loop then
    // compares the codes. All of them work on the same document, so the markup check after the
    // loop shows that no refused call left a partial change.
    struct Case {
        const char* name;
        HRESULT got;
        HRESULT want;
    } cases[] = {
        {"ancestor into descendant", b.appendChild(a), XML_E_HIERARCHY},
        {"node into itself", a.appendChild(a), XML_E_HIERARCHY},
        {"second document element", d.appendChild(d.createElement(u"x")), XML_E_HIERARCHY},
        {"text at document level", d.appendChild(d.createTextNode(u"t")), XML_E_HIERARCHY},
        {"child of a text node", d.createTextNode(u"t").appendChild(d.createElement(u"x")),
         XML_E_HIERARCHY},
        {"attribute as child",
         root.appendChild(Parsed(u"<q k='v'/>").documentElement().attributes().item(0)),
         XML_E_HIERARCHY},
        {"reference not a child", root.insertBefore(d.createElement(u"x"), b), XML_E_NOTCHILD},
        {"remove a grandchild", root.removeChild(b), XML_E_NOTCHILD},
        {"replace without old child", root.replaceChild(d.createElement(u"x"), Node()),
         E_INVALIDARG},
        {"null child", root.appendChild(Node()), E_INVALIDARG},
        {"null parent", Node().appendChild(a), E_POINTER},
    };
    // Named `c2` because `c` is already a node of this test.
    for (const auto& c2 : cases) EXPECT_EQ(c2.got, c2.want) << c2.name;
    EXPECT_EQ(d.xml(), u"<root><a><b/></a><c/></root>\r\n");
    // Replacing the document element itself is allowed.
    EXPECT_EQ(d.replaceChild(d.createElement(u"new"), root), S_OK);
    EXPECT_EQ(d.xml(), u"<new/>\r\n");
    // Creation functions return a null node for a name that is not valid XML instead of an error
    // code.
    EXPECT_FALSE(d.createElement(u"bad name"));
    EXPECT_FALSE(d.createElement(u""));
}

TEST(XmlEditing, NodeOfAnotherDocumentIsMovedAcross) {
    // The configuration store's pattern: parse into a scratch document, then put the
    // parsed element into an item of the file's document.
    Document file = Parsed(u"<root><item guid='x'/></root>");
    Document scratch = Parsed(u"<subset><Value>Ж</Value></subset>");
    Node item = file.documentElement().firstChild();
    Node moved;
    // A node cannot change its libxml2 document, so a copy is inserted and the original is
    // detached. `moved` names the copy; a handle to the original would still belong to the scratch
    // document.
    ASSERT_EQ(item.appendChild(scratch.documentElement(), &moved), S_OK);
    EXPECT_EQ(moved.ownerDocument(), file);
    EXPECT_EQ(file.xml(),
              u"<root><item guid=\"x\"><subset><Value>Ж</Value></subset></item></root>\r\n");
    // The element has left the source, so this is a move and not a duplicate.
    EXPECT_FALSE(scratch.documentElement());
    // The copy lives on when the scratch document is reused.
    ASSERT_EQ(scratch.loadXML(u"<other/>"), S_OK);
    EXPECT_EQ(Select(moved, u"Value").text(), u"Ж");
    // A query in the target document finds the very node reached through the returned handle.
    EXPECT_EQ(Select(file.node(), u"//subset/Value"), moved.firstChild());
}

TEST(XmlEditing, NodeValuesByKind) {
    // One child of each kind that has a value: text, CDATA, comment and processing instruction, in
    // this order, which the table below follows.
    Document d = Parsed(u"<a x='1'>t<![CDATA[<c>]]><!--m--><?p d?></a>");
    Node a = d.documentElement();
    NodeList kids = a.childNodes();
    ASSERT_EQ(kids.length(), 4);
    struct Case {
        DOMNodeType type;
        const char16_t* name;
        const char16_t* value;
    } cases[] = {{NODE_TEXT, u"#text", u"t"},
                 {NODE_CDATA_SECTION, u"#cdata-section", u"<c>"},
                 {NODE_COMMENT, u"#comment", u"m"},
                 {NODE_PROCESSING_INSTRUCTION, u"p", u"d"}};
    for (LONG i = 0; i < 4; ++i) {
        EXPECT_EQ(kids.item(i).nodeType(), cases[i].type);
        EXPECT_EQ(kids.item(i).nodeName(), cases[i].name);
        EXPECT_EQ(kids.item(i).nodeValue(), cases[i].value);
    }
    EXPECT_EQ(a.nodeValue(), std::nullopt);
    EXPECT_EQ(d.node().nodeType(), NODE_DOCUMENT);
    EXPECT_EQ(d.node().nodeName(), u"#document");
    EXPECT_EQ(a.put_nodeValue(u"x"), E_FAIL);
    // The text of an element joins text and CDATA but leaves out the comment and the instruction.
    EXPECT_EQ(a.text(), u"t<c>");
    ASSERT_EQ(kids.item(0).put_nodeValue(u"T"), S_OK);
    // On an attribute put_text acts like put_nodeValue.
    ASSERT_EQ(a.attributes().item(0).put_text(u"2"), S_OK);
    EXPECT_EQ(a.xml(), u"<a x=\"2\">T<![CDATA[<c>]]><!--m--><?p d?></a>");
    // Out of range gives a null node, not an error.
    EXPECT_FALSE(kids.item(9));
}

// Also used by the thread test. The default of `title` has quotes inside the quotes because
// `select` takes an expression and the value has to be a string literal. The blank between the
// cells is wrapped in xsl:text since XSLT strips blank text from a stylesheet.
const char16_t kSheet[] =
    u"<?xml version='1.0' encoding='UTF-8'?>\n"
    u"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>\n"
    u"  <xsl:output method='html' encoding='unicode'/>\n"
    u"  <xsl:param name='title' select=\"'нет'\"/>\n"
    u"  <xsl:template match='/Root'>\n"
    u"    <h1><xsl:value-of select='$title'/></h1>\n"
    u"    <table><xsl:for-each select='Fields'><tr><td><xsl:value-of select='Name'/></td>"
    u"<xsl:text> </xsl:text><td><xsl:value-of select='Count'/></td></tr></xsl:for-each></table>\n"
    u"  </xsl:template>\n"
    u"</xsl:stylesheet>";

Document ReportData() {
    Document data;
    Node root = data.createElement(u"Root");
    EXPECT_EQ(data.appendChild(root), S_OK);
    // std::pair deduces plain pointers from the literals, so words of different length give the
    // same type and fit into one list. The counts 3 and 5 are summed by a later test.
    for (auto [name, count] : {std::pair{u"Вирус", u"3"}, std::pair{u"Спам", u"5"}}) {
        Node fields = data.createElement(u"Fields");
        EXPECT_EQ(root.appendChild(fields), S_OK);
        Node n = data.createElement(u"Name"), c = data.createElement(u"Count");
        EXPECT_EQ(fields.appendChild(n), S_OK);
        EXPECT_EQ(fields.appendChild(c), S_OK);
        EXPECT_EQ(n.put_text(name), S_OK);
        EXPECT_EQ(c.put_text(count), S_OK);
    }
    return data;
}

TEST(XmlXslt, TransformsToTextAndToADocument) {
    Document sheet = Parsed(kSheet);
    Document data = ReportData();
    std::u16string html;
    ASSERT_EQ(data.transformNode(sheet.node(), &html), S_OK);
    // No parameter is passed, so the heading shows the default from the sheet.
    EXPECT_NE(html.find(u"<h1>нет</h1>"), std::u16string::npos) << ToUtf8(html);
    // The line feeds inside the row come from the HTML serializer, not from the sheet.
    EXPECT_NE(html.find(u"<tr>\n<td>Вирус</td> <td>3</td>\n</tr>"), std::u16string::npos)
        << ToUtf8(html);

    // A parameter is a string, never an expression.
    ASSERT_EQ(data.transformNode(sheet.node(), &html, {{u"title", u"Отчёт ' \" /Root"}}), S_OK);
    // The value contains both kinds of quotes, so no XPath string literal could hold it, and it
    // ends in something that looks like a path. It has to appear in the output as it is.
    EXPECT_NE(html.find(u"<h1>Отчёт ' \" /Root</h1>"), std::u16string::npos) << ToUtf8(html);

    const char16_t xmlSheet[] =
        u"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        u"<xsl:template match='/'><Total><xsl:value-of select='sum(//Count)'/></Total>"
        u"</xsl:template></xsl:stylesheet>";
    // Starts with content of its own, to show that the result replaces it instead of being added.
    Document out = Parsed(u"<old/>");
    ASSERT_EQ(data.transformNodeToObject(Parsed(xmlSheet).node(), out), S_OK);
    EXPECT_EQ(out.documentElement().nodeName(), u"Total");
    // 3 + 5 from the two Count elements.
    EXPECT_EQ(out.documentElement().text(), u"8");
    // The source document is untouched.
    NodeList fields;
    ASSERT_EQ(data.selectNodes(u"/Root/*", &fields), S_OK);
    EXPECT_EQ(fields.length(), 2);
}

TEST(XmlXslt, BadSheetsAndForbiddenEffects) {
    Document data = ReportData();
    std::u16string text;
    // Well-formed XML that is no stylesheet fails with XML_E_XSLT, while a null node is rejected
    // as a bad pointer.
    EXPECT_EQ(data.transformNode(Parsed(u"<notASheet/>").node(), &text), XML_E_XSLT);
    EXPECT_EQ(data.transformNode(Node(), &text), E_POINTER);

    const std::string target = TestRoot() + "/written.txt";
    const std::u16string writer =
        u"<xsl:stylesheet version='1.1' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        u"<xsl:template match='/'><xsl:document href='" +
        ToUtf16(target) + u"' method='text'>owned</xsl:document></xsl:template></xsl:stylesheet>";
    // xsl:document would create a file. The whole transformation has to fail, and the next line
    // checks that the file was not written before the failure.
    EXPECT_EQ(data.transformNode(Parsed(writer).node(), &text), XML_E_XSLT);
    EXPECT_FALSE(std::filesystem::exists(target));

    const char16_t fetcher[] =
        u"<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        u"<xsl:template match='/'><r><xsl:copy-of select=\"document('http://127.0.0.1:1/x.xml')\"/>"
        u"</r></xsl:template></xsl:stylesheet>";
    HRESULT hr = data.transformNode(Parsed(fetcher).node(), &text);
    // Two outcomes are accepted: the transformation fails, or document() yields nothing and the
    // element stays empty. What must not happen is fetched content in the result.
    EXPECT_TRUE(hr == XML_E_XSLT || text.find(u"<r/>") != std::u16string::npos) << ToUtf8(text);
}

TEST(XmlThreads, OneDocumentFromManyThreads) {
    Document d = Parsed(kConfigText);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    Node root = d.documentElement();
    std::vector<Node> own;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets an element of its own, created here before the threads start, so the
        // number of children can be predicted although all of them change the same tree.
        Node e = d.createElement(u"t" + ToUtf16(std::to_string(t)));
        ASSERT_EQ(root.appendChild(e), S_OK);
        own.push_back(e);
    }
    // Counted instead of asserted inside the threads, since a gtest ASSERT would merely return
    // from the lambda. Checked once after the join.
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop variable changes while the threads are
        // starting; the rest is shared by reference and outlives them.
        threads.emplace_back([&, t] {
            Node mine = own[t];
            for (int i = 0; i < kRounds; ++i) {
                Node n = d.createElement(u"n");
                if (mine.appendChild(n) != S_OK) ++failures;
                if (n.setAttribute(u"i", ToUtf16(std::to_string(i))) != S_OK) ++failures;
                Node found;
                // Reads a part of the tree no thread changes, so the answer has to be 1024 at any
                // moment, however the edits next to it interleave.
                if (d.selectSingleNode(u"//item/subset/MaxLogSize", &found) != S_OK ||
                    found.text() != u"1024")
                    ++failures;
                // Odd rounds remove the oldest child: one after round 0, two and back to one in
                // round 1, and so on. 200 additions and 100 removals leave 100.
                if (i % 2 == 1 && mine.removeChild(mine.firstChild()) != S_OK) ++failures;
                if (i % 50 == 0 && d.xml().empty()) ++failures;
                // Rounds 0, 10 and so on to 190 make 20 transformations per thread, each with a
                // newly parsed sheet over the document being edited by the others.
                if (i % 10 == 0) {
                    std::u16string copy;
                    if (FAILED(d.transformNode(Parsed(kSheet).node(), &copy))) ++failures;
                }
            }
        });
    }
    // Explicit although std::jthread joins in its destructor, because the counter and the tree are
    // read below while the vector still exists.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        NodeList l;
        ASSERT_EQ(own[t].selectNodes(u"n", &l), S_OK);
        // A lost or doubled link from a race would show as a count other than 100.
        EXPECT_EQ(l.length(), kRounds / 2);
    }
}

}  // namespace
