// The section base on a record of every field kind: XML form, load rules, failures,
// and the ICfgSubset / ICfgSubsetNode half that every section object shares.
#include <gtest/gtest.h>

#include <string>

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace {

// Checks how section records turn into XML and back, using one record that holds each field kind
// and a minimal COM section built on the same record. Most tests pass literal XML through Load and
// then look at the result code, the field values or the text that Save returns. The later ones
// call the shared field accessors and the ICfgSubset and ICfgSubsetNode methods directly. Each
// test makes its own records or section, so they do not depend on the order in which they run.
constexpr GUID kGuid = platform::MakeGuid("0684989c-3a25-4b53-84b9-3914add4f672");

// The condition attached to the Checked field. It refuses spaces only; an empty text passes, so a
// record saved with its defaults can be loaded again.
bool NoBlanks(std::u16string_view s) {
    return s.find(u' ') == std::u16string_view::npos;
}

struct Inner : CCfgRecord {
    explicit Inner(CCfgRecord* owner = nullptr) : CCfgRecord(u"Inner", owner) {}
    // The default is 7 and not 0, so a test can tell a reset to the default from plain zeroing.
    CCfgDword A{u"A", this, 7};
    CCfgString B{u"B", this};
};

struct Item : CCfgRecord {
    // Takes no owner, unlike Inner: the records of a list are made by the list and do not attach
    // to a field's parent.
    Item() : CCfgRecord(u"item") {}
    CCfgInt N{u"N", this};
};

// Declared in the reverse of the written order.
struct AllKinds : CCfgRecord {
    AllKinds() : CCfgRecord(u"subset") {}
    CCfgRecordList<Item> List{u"List", this};
    // The element is called Inner after the record's own name; the member name Nested never
    // appears in the XML.
    Inner Nested{this};
    CCfgGuid Id{u"Id", this};
    CCfgFileTime Time{u"Time", this};
    CCfgCheckedString Checked{u"Checked", this, &NoBlanks};
    CCfgString Text{u"Text", this};
    CCfgInt I{u"I", this};
    CCfgLong L{u"L", this};
    CCfgDword D{u"D", this};
};

std::u16string U(std::string_view s) {
    return platform::ToUtf16(s);
}
std::string N(std::u16string_view s) {
    return platform::ToUtf8(s);
}

// Uses EXPECT and not ASSERT because a fatal assertion works only in a function returning void.
// The BSTR belongs to the caller and is freed after its text is copied.
std::string Save(AllKinds& r) {
    BSTR xml = nullptr;
    EXPECT_EQ(cfgsection::SaveRecordXml(r, &xml), S_OK);
    std::string out = N(std::u16string_view(xml, SysStringLen(xml)));
    SysFreeString(xml);
    return out;
}

// Returns the result code without judging it, so that tests can expect failures too.
HRESULT Load(CCfgRecord& r, std::string_view xml) {
    std::u16string text = U(xml);
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    HRESULT hr = cfgsection::LoadRecordXml(r, b);
    SysFreeString(b);
    return hr;
}

using platform::FileTimeToTicks;
using platform::TicksToFileTime;

TEST(SectionBase, FreshRecordSavesDefaultsInReverseDeclarationOrder) {
    AllKinds r;
    std::string xml = Save(r);
    // Every element present, in written order, with its default text.
    std::vector<std::string> order = {"<D>0</D>",
                                      "<L>0</L>",
                                      "<I>0</I>",
                                      "<Text",
                                      "<Checked",
                                      "<Time>01/01/1601 00:00:00:000:0000</Time>",
                                      "<Id>{00000000-0000-0000-0000-000000000000}</Id>",
                                      "<Inner><B",
                                      "<A>7</A></Inner>",
                                      "<List"};
    // Each search starts behind the previous match, which makes the order part of the check. The
    // pieces for Text, Checked, B and List are left open, so either way of writing an empty
    // element matches.
    std::size_t at = 0;
    for (const auto& piece : order) {
        std::size_t found = xml.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " after " << at << " in " << xml;
        at = found + piece.size();
    }
    // rfind with position 0 can match only at the very start, so this is a test of how the text
    // begins.
    EXPECT_EQ(xml.rfind("<subset>", 0), 0u) << xml;
    EXPECT_EQ(xml.find("<item"), std::string::npos);
}

TEST(SectionBase, RoundTripOfEveryKindInAnyOrder) {
    AllKinds r;
    ASSERT_EQ(Load(r,
                   "<other><!-- c --><Id>a1194b90-cae8-4049-a214-dff818ec50e2</Id>stray"
                   "<L>-5</L><Unknown>9</Unknown><D>4294967295</D><I>-2147483648</I>"
                   "<Text>x&amp;y</Text><Checked>ok</Checked>"
                   "<Time>14/12/2026 23:40:12:345:6789</Time>"
                   "<Inner><A>3</A><B>b</B></Inner><List><item><N>1</N></item>"
                   "<item><N>2</N></item></List></other>"),
              S_OK);
    EXPECT_EQ(r.D.Get(), 4294967295u);
    EXPECT_EQ(r.L.Get(), -5);
    // Written as a subtraction because 2147483648 does not fit an int, so the literal would take a
    // wider type before the minus is applied.
    EXPECT_EQ(r.I.Get(), INT(-2147483647 - 1));
    EXPECT_EQ(r.Text.Get(), u"x&y");
    EXPECT_EQ(r.Id.Get(), platform::MakeGuid("a1194b90-cae8-4049-a214-dff818ec50e2"));
    EXPECT_EQ(r.Nested.A.Get(), 3u);
    ASSERT_EQ(r.List.items().size(), 2u);
    EXPECT_EQ(r.List.items()[1]->N.Get(), 2);

    AllKinds back;
    ASSERT_EQ(Load(back, Save(r)), S_OK);
    // Comparing the two saved texts covers all the fields at once, including those not checked one
    // by one above.
    EXPECT_EQ(Save(back), Save(r));
    EXPECT_NE(Save(r).find("<Time>14/12/2026 23:40:12:345:6789</Time>"), std::string::npos);
    // The Id was loaded in lower case without braces and is saved in upper case with them.
    EXPECT_NE(Save(r).find("<Id>{A1194B90-CAE8-4049-A214-DFF818EC50E2}</Id>"), std::string::npos);
}

TEST(SectionBase, EmptySubsetResetsEveryFieldToItsDefault) {
    AllKinds r;
    r.D.Set(5);
    r.Nested.A.Set(1);
    r.List.items().push_back(CCfgRecordList<Item>::NewRecord());
    ASSERT_EQ(Load(r, "<subset/>"), S_OK);
    EXPECT_EQ(r.D.Get(), 0u);
    // Back to 7, the field's own default, which shows that the reset also reaches nested records.
    EXPECT_EQ(r.Nested.A.Get(), 7u);
    EXPECT_TRUE(r.List.items().empty());
}

// Text that is no number, the empty text included, is a type mismatch. A number outside the range
// is an overflow: 4294967296 is one more than a DWORD holds, and -1 lies below it.
TEST(SectionBase, NumberTextsThatDoNotConvertFailTheLoad) {
    struct Case {
        const char* xml;
        HRESULT hr;
    } cases[] = {
        {"<s><D>abc</D></s>", DISP_E_TYPEMISMATCH}, {"<s><D></D></s>", DISP_E_TYPEMISMATCH},
        {"<s><D>-1</D></s>", DISP_E_OVERFLOW},      {"<s><D>4294967296</D></s>", DISP_E_OVERFLOW},
        {"<s><I>abc</I></s>", DISP_E_TYPEMISMATCH},
    };
    for (const auto& c : cases) {
        AllKinds r;
        EXPECT_EQ(Load(r, c.xml), c.hr) << c.xml;
    }
    AllKinds r;
    // The text that overflowed for D is valid for the signed L, so the range belongs to the field
    // kind.
    ASSERT_EQ(Load(r, "<s><L>-1</L></s>"), S_OK);
    EXPECT_EQ(r.L.Get(), -1);
}

TEST(SectionBase, FailedFieldLeavesEarlierFieldsLoadedAndLaterOnesDefault) {
    AllKinds r;
    r.I.Set(9);
    EXPECT_EQ(Load(r, "<s><D>3</D><L>x</L><I>4</I></s>"), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(r.D.Get(), 3u);
    EXPECT_EQ(r.L.Get(), 0);
    EXPECT_EQ(r.I.Get(), 0);
}

TEST(SectionBase, OnlyTextChildrenMakeTheValueText) {
    AllKinds r;
    ASSERT_EQ(Load(r, "<s><Text>a<![CDATA[b]]><!-- c -->d<x>e</x>f</Text><D><!-- 1 -->2</D></s>"),
              S_OK);
    // Only a, d and f are text directly below the element. The CDATA b, the comment and the e
    // inside the child element are left out.
    EXPECT_EQ(r.Text.Get(), u"adf");
    EXPECT_EQ(r.D.Get(), 2u);
}

TEST(SectionBase, CheckedStringRefusesTextThatFailsItsTest) {
    AllKinds r;
    // The blank fails NoBlanks, and the code differs from the conversion errors of the number
    // fields.
    EXPECT_EQ(Load(r, "<s><Checked>a b</Checked></s>"), E_UNEXPECTED);
}

// A lone LF gains a CR and an existing CR LF stays as it is. Three CRs in a row come back as two,
// without an LF being added.
TEST(SectionBase, LineBreaksComeBackAsCrLf) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"a\nb", u"a\r\nb"},
        {u"a\r\nb", u"a\r\nb"},
        {u"a\r\r\rb", u"a\r\rb"},
        {u"\n\n", u"\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(CfgNormaliseLineBreaks(c.in), c.out) << N(c.in);

    // Through a save and a parser that turns CR LF into LF.
    AllKinds r;
    ASSERT_EQ(r.Text.Set(u"line1\r\nline2"), S_OK);
    AllKinds back;
    ASSERT_EQ(Load(back, Save(r)), S_OK);
    EXPECT_EQ(back.Text.Get(), u"line1\r\nline2");
    ASSERT_EQ(Load(back, "<s><Text>a\r\nb\nc</Text></s>"), S_OK);
    EXPECT_EQ(back.Text.Get(), u"a\r\nb\r\nc");
}

TEST(SectionBase, TimeStampTexts) {
    // The members run year, month, day of week, day, so the third value is the weekday.
    // SystemTimeToFileTime ignores it, and 0 will do.
    SYSTEMTIME st{2026, 12, 0, 14, 0, 0, 0, 0};
    FILETIME day;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &day));
    st.wHour = 10;
    st.wMinute = 5;
    FILETIME dayHm;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &dayHm));
    // An expected 0 stands for a text that was not accepted, and 31/02/2026 is among these because
    // there is no such day. The last group counts single ticks of 100 nanoseconds, so 0007 adds 7
    // to the time of 10:05.
    struct Case {
        const char* text;
        ULONGLONG ticks;
    } cases[] = {
        {"14/12/2026", FileTimeToTicks(day)},
        {"14/12/2026 10", 0},  // four fields are not accepted
        {"14/12/2026 10:05", FileTimeToTicks(dayHm)},
        {"14/12/2026 10:05:00:000:0007", FileTimeToTicks(dayHm) + 7},
        {"not a date", 0},
        {"31/02/2026", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileTimeToTicks(CfgTextToFileTime(U(c.text))), c.ticks) << c.text;

    AllKinds r;
    // Set to 1 so that the 0 afterwards proves the field was changed. A bad time does not fail the
    // load, unlike a bad number or GUID.
    r.Time.Set(TicksToFileTime(1));
    ASSERT_EQ(Load(r, "<s><Time>garbage</Time></s>"), S_OK);
    EXPECT_EQ(FileTimeToTicks(r.Time.Get()), 0u);

    st = SYSTEMTIME{2026, 12, 0, 14, 23, 40, 12, 345};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    // 6789 ticks are 0.6789 milliseconds, less than the millisecond group can show, so 345 stays
    // and they fill the last group.
    EXPECT_EQ(N(FileTimeToCfgText(TicksToFileTime(FileTimeToTicks(ft) + 6789))),
              "14/12/2026 23:40:12:345:6789");
    // A FILETIME with all bits set is outside the range that converts to a calendar date, and the
    // result is the empty text.
    EXPECT_EQ(FileTimeToCfgText(TicksToFileTime(~0ULL)), u"");
}

// Braces and upper case are optional when loading, and both spellings give the same value. A text
// that is no GUID fails the load.
TEST(SectionBase, GuidTexts) {
    AllKinds r;
    ASSERT_EQ(Load(r, "<s><Id>{0684989C-3A25-4B53-84B9-3914ADD4F672}</Id></s>"), S_OK);
    EXPECT_EQ(r.Id.Get(), kGuid);
    ASSERT_EQ(Load(r, "<s><Id>0684989c-3a25-4b53-84b9-3914add4f672</Id></s>"), S_OK);
    EXPECT_EQ(r.Id.Get(), kGuid);
    EXPECT_TRUE(FAILED(Load(r, "<s><Id>not-a-guid</Id></s>")));
}

TEST(SectionBase, RecordListMakesOneRecordPerChildNode) {
    AllKinds r;
    ASSERT_EQ(Load(r, "<s><List><item><N>1</N></item><x><N>2</N></x><item/><!-- c --></List></s>"),
              S_OK);
    // The four nodes are item, x, item and the comment. Neither the name nor the kind of a node
    // matters, so the comment too yields a record, with N at its default 0.
    ASSERT_EQ(r.List.items().size(), 4u);
    EXPECT_EQ(r.List.items()[1]->N.Get(), 2);
    EXPECT_EQ(r.List.items()[3]->N.Get(), 0);

    // A failing item ends the load; the items before it stay.
    EXPECT_EQ(Load(r, "<s><List><item><N>1</N></item><item><N>z</N></item><item/></List></s>"),
              DISP_E_TYPEMISMATCH);
    // The four records of the previous load are gone as well, so the list was emptied first. The
    // item that failed is not kept, and the one after it is never reached.
    EXPECT_EQ(r.List.items().size(), 1u);

    // An element that occurs twice is loaded twice; the list keeps the last one.
    ASSERT_EQ(Load(r, "<s><List><item/></List><List><item/><item/></List><D>1</D><D>2</D></s>"),
              S_OK);
    EXPECT_EQ(r.List.items().size(), 2u);
    EXPECT_EQ(r.D.Get(), 2u);
}

// A section object over AllKinds, to test the shared ICfgSubset half.
class TestSection : public platform::ComObject<TestSection, CCfgSubsetImpl<TestSection, AllKinds>> {
public:
    static constexpr const IID& kSubsetId = kGuid;
    // Lets the tests set and read fields directly, as this class has no getters or setters of its
    // own.
    AllKinds& root() { return m_data.root; }
};

platform::ComPtr<TestSection> NewSection() {
    TestSection* p = nullptr;
    EXPECT_EQ(TestSection::CreateObject(&p), S_OK);
    return platform::ComPtr<TestSection>(p, false);
}

// The accessors every section's getters and setters go through, system and outside
// sections alike: one rule for null texts, the section's own code for a null
// out-pointer.
TEST(SectionBase, FieldAccessorsShareOneRuleForNullTexts) {
    // The data block is used here without a COM object, since the accessors need only the block
    // and one of its fields.
    CCfgSubsetData<AllKinds> data;
    DWORD d = 0;
    EXPECT_EQ(cfgsection::SetField(data, data.root.D, DWORD(42)), S_OK);
    EXPECT_EQ(cfgsection::GetField(data, data.root.D, &d), S_OK);
    EXPECT_EQ(d, 42u);
    // The cast gives the null pointer a type from which the accessor can be chosen. Without a
    // fourth argument the code is E_POINTER; the next call passes its own.
    EXPECT_EQ(cfgsection::GetField(data, data.root.D, static_cast<DWORD*>(nullptr)), E_POINTER);
    EXPECT_EQ(cfgsection::GetField(data, data.root.D, static_cast<DWORD*>(nullptr), E_INVALIDARG),
              E_INVALIDARG);

    platform::Bstr text(u"текст");
    ASSERT_EQ(cfgsection::SetField(data, data.root.Text, text.get()), S_OK);
    platform::Bstr got;
    ASSERT_EQ(cfgsection::GetField(data, data.root.Text, got.put()), S_OK);
    EXPECT_EQ(got.view(), u"текст");

    // A null BSTR is the empty text, unless the section refuses it.
    EXPECT_EQ(
        cfgsection::SetField(data, data.root.Text, BSTR(nullptr), cfgsection::NullText::kRefused),
        E_POINTER);
    // The refused null must leave the text set before; the next call without kRefused is the one
    // that empties it.
    EXPECT_EQ(data.root.Text.Get(), u"текст");
    EXPECT_EQ(cfgsection::SetField(data, data.root.Text, BSTR(nullptr)), S_OK);
    EXPECT_EQ(data.root.Text.Get(), u"");
    ASSERT_EQ(cfgsection::GetField(data, data.root.Text, got.put()), S_OK);
    EXPECT_NE(got.get(), nullptr);  // the empty text, not a null BSTR
    EXPECT_EQ(SysStringLen(got.get()), 0u);

    // A text the file could not hold is refused and the old value kept.
    platform::Bstr control(std::u16string_view(u"a\x01", 2));
    // U+0001 is not a character XML 1.0 allows, so it is turned away when set and not first at the
    // save.
    EXPECT_EQ(cfgsection::SetField(data, data.root.Text, control.get()), E_INVALIDARG);
    EXPECT_EQ(data.root.Text.Get(), u"");

    BSTR out = nullptr;
    EXPECT_EQ(cfgsection::CopyOut(u"запись", &out), S_OK);
    EXPECT_EQ(platform::BstrView(out), u"запись");
    SysFreeString(out);
    EXPECT_EQ(cfgsection::CopyOut(u"x", nullptr), E_POINTER);
}

TEST(SectionBase, SubsetInterfaceFlagsIdAndPointers) {
    auto s = NewSection();
    platform::ComPtr<ICfgSubset> subset;
    ASSERT_EQ(s.As(&subset), S_OK);
    platform::ComPtr<ICfgSubsetNode> node;
    ASSERT_EQ(s.As(&node), S_OK);

    // Starts at 9 so that reading 0 shows the call really wrote to it.
    DWORD v = 9;
    ASSERT_EQ(subset->GetReadOnly(&v), S_OK);
    EXPECT_EQ(v, 0u);
    // Two different values show that the first goes to the read-only flag and the second to the
    // created flag, and that they are not swapped.
    ASSERT_EQ(subset->SetFlags(1, 2), S_OK);
    subset->GetReadOnly(&v);
    EXPECT_EQ(v, 1u);
    subset->GetCreated(&v);
    EXPECT_EQ(v, 2u);
    GUID id{};
    ASSERT_EQ(subset->GetSubsetId(&id), S_OK);
    EXPECT_EQ(id, kGuid);

    EXPECT_EQ(subset->GetSubsetId(nullptr), E_POINTER);
    EXPECT_EQ(subset->GetReadOnly(nullptr), E_POINTER);
    EXPECT_EQ(subset->GetCreated(nullptr), E_POINTER);
    EXPECT_EQ(subset->SaveXml(nullptr), E_POINTER);
    EXPECT_EQ(node->LoadFromNode(nullptr), E_POINTER);
    EXPECT_EQ(node->SaveToNode(nullptr), E_POINTER);
}

// The bad text lacks the end of its root element, although its D could be read. D staying at 42
// shows that the text is parsed as a whole before the record is touched, whereas a field that
// fails to convert leaves a partly loaded record.
TEST(SectionBase, LoadXmlOfNoTextOrBadTextFailsAndKeepsTheSection) {
    auto s = NewSection();
    s->root().D.Set(42);
    BSTR empty = SysAllocString(u"");
    BSTR bad = SysAllocString(u"<subset><D>1</D>");
    EXPECT_EQ(s->LoadXml(nullptr), E_FAIL);
    EXPECT_EQ(s->LoadXml(empty), E_FAIL);
    EXPECT_EQ(s->LoadXml(bad), E_FAIL);
    EXPECT_EQ(s->root().D.Get(), 42u);
    SysFreeString(empty);
    SysFreeString(bad);
}

TEST(SectionBase, SaveToNodeAppendsAfterExistingChildren) {
    auto s = NewSection();
    s->root().D.Set(5);
    platform::xml::Document doc;
    ASSERT_EQ(doc.loadXML(u"<root><keep/></root>"), S_OK);
    IXMLDOMNode node{doc.documentElement()};
    ASSERT_EQ(s->SaveToNode(&node), S_OK);
    std::string xml = N(doc.documentElement().xml());
    // The fields go straight below the given node, with no subset element around them. D comes
    // right after keep because it is the first field written.
    EXPECT_EQ(xml.rfind("<root><keep/><D>5</D>", 0), 0u) << xml;

    auto t = NewSection();
    // The node still contains keep, which is no field of the record and does not stop the load.
    ASSERT_EQ(t->LoadFromNode(&node), S_OK);
    EXPECT_EQ(t->root().D.Get(), 5u);
}

}  // namespace
