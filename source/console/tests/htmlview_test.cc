// The HTML description view on a page of the window model, with the model's own
// WebBrowser control: documents given before and after the first navigation, the
// external object's calls as the front end makes them, and a failing creation.
#include "console/htmlview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/ole.h"

namespace {

using console::CHtmlView;
using platform::ComPtr;

// Dispatches what is queued on this thread and returns once the queue is empty, without waiting
// for more. The browser's first navigation completes only in here, so a test decides by calling it
// when a view passes from not ready to ready.
void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// Records each call instead of acting on it. Both lists grow together, so an entry in one belongs
// to the entry at the same index in the other.
class Owner final : public console::CHtmlViewOwner {
public:
    void OnExternalCall(CHtmlView* view, LPCWSTR method) override {
        views.push_back(view);
        // The name is copied into a string, so the record does not depend on how long the caller's
        // pointer stays valid.
        calls.emplace_back(method);
    }
    std::vector<CHtmlView*> views;
    std::vector<std::u16string> calls;
};

// Gives each test a COM apartment, the window classes and a page holding a static control. A view
// is a local of the test body, so it is destroyed before TearDown takes the page away, and the
// owner it points to outlives it.
class HtmlView : public ::testing::Test {
protected:
    void SetUp() override {
        // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialized on this
        // thread; that case needs the matching CoUninitialize too.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        m_page = CreateWindowExW(0, WC_DIALOGW, u"Действия", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300,
                                 nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_page, nullptr);
        // The static whose place the view takes, as the product's pages have.
        ASSERT_NE(CreateWindowExW(0, WC_STATICW, u"", WS_CHILD | WS_VISIBLE, 10, 10, 380, 50,
                                  m_page, reinterpret_cast<HMENU>(477), nullptr, nullptr),
                  nullptr);
    }
    void TearDown() override {
        // The order matters: the page goes first, then the messages left in the queue are
        // dispatched, and COM is closed only when nothing more is to run. The handle is null if
        // SetUp stopped early.
        if (m_page) DestroyWindow(m_page);
        Pump();
        CoUninitialize();
    }
    // The browser's own window inside the view's host.
    HWND Document(CHtmlView& view) { return GetWindow(view.HostWindow(), GW_CHILD); }

    HWND m_page = nullptr;
    Owner m_owner;
};

TEST_F(HtmlView, TheLastTextGivenBeforeTheFirstNavigationIsShownOnceItCompletes) {
    CHtmlView view;
    view.Create(m_page, &m_owner, RECT{10, 10, 390, 60});
    ASSERT_NE(view.HostWindow(), nullptr);
    EXPECT_EQ(GetParent(view.HostWindow()), m_page);
    // GW_CHILD gives the child at the top of the Z order, so this shows that the host lies above
    // the static made earlier in SetUp.
    EXPECT_EQ(GetWindow(m_page, GW_CHILD), view.HostWindow()) << "the view is on top";
    HWND doc = Document(view);
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(view.IsReady());
    view.LoadHtml(u"<p>первый</p>");
    view.LoadHtml(u"<p>второй</p>");
    // Neither text may appear yet, since the navigation is still waiting in the queue. After Pump
    // only the second is shown: a waiting text is replaced by the next one, not added to it.
    EXPECT_EQ(platform::ui::HtmlViewText(doc), u"");
    Pump();
    EXPECT_TRUE(view.IsReady());
    EXPECT_EQ(platform::ui::HtmlViewText(doc), u"<p>второй</p>");

    // Afterwards each text replaces the whole document at once.
    view.LoadHtml(
        u"<html><body>Если <a href=\"javascript:external.changeText()\">вирус</a></body></html>");
    EXPECT_EQ(
        platform::ui::HtmlViewText(doc),
        u"<html><body>Если <a href=\"javascript:external.changeText()\">вирус</a></body></html>");

    // The host was told how the document looks, and who its external object is.
    ComPtr<IUnknown> site;
    ASSERT_EQ(AxHostGetHost(view.HostWindow(), site.put()), S_OK);
    ComPtr<IAxWinAmbientDispatch> ambient;
    ASSERT_EQ(site->QueryInterface(IID_IAxWinAmbientDispatch, ambient.put_void()), S_OK);
    DWORD flags = 0;
    // Starts as VARIANT_TRUE, the opposite of what is expected, so the check below proves that the
    // value was really set to false.
    VARIANT_BOOL menu = VARIANT_TRUE;
    ASSERT_EQ(ambient->get_DocHostFlags(&flags), S_OK);
    ASSERT_EQ(ambient->get_AllowContextMenu(&menu), S_OK);
    EXPECT_EQ(flags, 0x0028000Fu);
    EXPECT_EQ(menu, VARIANT_FALSE);
}

TEST_F(HtmlView, ALaterNavigationEmptiesTheDocumentAndLoadsNothingAgain) {
    CHtmlView view;
    view.Create(m_page, &m_owner, RECT{0, 0, 200, 40});
    view.LoadHtml(u"<p>правило</p>");
    Pump();
    HWND doc = Document(view);
    ASSERT_EQ(platform::ui::HtmlViewText(doc), u"<p>правило</p>");
    // A link followed in the document: the browser navigates, the view stays as it was.
    ASSERT_TRUE(platform::ui::FollowLink(doc, u"http://example.invalid/"));
    // A script address is the document's own: the model refuses it.
    EXPECT_FALSE(platform::ui::FollowLink(doc, u"JavaScript:external.changeText()"));
    Pump();
    // The completed navigation leaves an empty document. The text given earlier is not written a
    // second time, because only the first completion delivers a waiting text.
    EXPECT_EQ(platform::ui::HtmlViewText(doc), u"");
    EXPECT_TRUE(view.IsReady());
    view.LoadHtml(u"<p>снова</p>");
    // The view stayed ready, so this text is shown without another Pump.
    EXPECT_EQ(platform::ui::HtmlViewText(doc), u"<p>снова</p>");
}

TEST_F(HtmlView, ExternalCallsReachTheOwnerByTheNameFirstAskedFor) {
    CHtmlView view;
    view.Create(m_page, &m_owner, RECT{0, 0, 200, 40});
    Pump();
    HWND doc = Document(view);
    // The third name differs from the first only in case. It resolves to the same entry, so the
    // owner is told "changeAction" in the spelling that came first.
    for (const char16_t* name : {u"changeAction", u"changeText", u"CHANGEACTION"})
        ASSERT_TRUE(platform::ui::CallExternal(doc, name));
    Pump();
    EXPECT_EQ(m_owner.calls,
              (std::vector<std::u16string>{u"changeAction", u"changeText", u"changeAction"}));
    for (CHtmlView* v : m_owner.views) EXPECT_EQ(v, &view);
    // Names the model takes: 1 … 64 characters, and only for a browser's document.
    EXPECT_FALSE(platform::ui::CallExternal(doc, u""));
    // 65 characters is one more than the longest name taken.
    EXPECT_FALSE(platform::ui::CallExternal(doc, std::u16string(65, u'a')));
    EXPECT_FALSE(platform::ui::CallExternal(m_page, u"changeText"));
}

TEST_F(HtmlView, TheDispatchAnswersAsTheBrowsersExternalObject) {
    CHtmlView view;
    view.Create(m_page, &m_owner, RECT{0, 0, 200, 40});
    Pump();
    IDispatch* d = &view;
    // Both calls answer 1 whatever came before: the view's life is that of the local variable, and
    // the count does not govern it.
    EXPECT_EQ(d->AddRef(), 1u);
    EXPECT_EQ(d->Release(), 1u);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(d->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    ComPtr<IPersistStreamInit> none;
    EXPECT_EQ(d->QueryInterface(IID_IPersistStreamInit, none.put_void()), E_NOINTERFACE);
    // Set to 7 so that the zero expected below must have been written by the call.
    UINT count = 7;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(d->GetTypeInfoCount(nullptr), E_INVALIDARG);
    EXPECT_EQ(d->GetTypeInfo(0, 0, nullptr), E_NOTIMPL);

    std::u16string a = u"changeAction2nd", b = u"named";
    // LPOLESTR points to writable characters, hence the named strings above instead of literals.
    LPOLESTR names[2] = {a.data(), b.data()};
    DISPID ids[2] = {0, 0};
    EXPECT_EQ(d->GetIDsOfNames(IID{}, nullptr, 1, 0, ids), E_INVALIDARG);
    EXPECT_EQ(d->GetIDsOfNames(IID{}, names, 1, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(d->GetIDsOfNames(IID{}, names, 0, 0, ids), S_OK);
    // Only the first name is a member; those after it would be named arguments, which the view
    // does not know. The call fails as a whole, yet the first still gets its number, 1. "named"
    // uses up no number, as the loop further down starts at 2.
    EXPECT_EQ(d->GetIDsOfNames(IID{}, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);

    DISPPARAMS no{nullptr, nullptr, 0, 0};
    // Numbers begin at 1 and only 1 has been given out, so 0 and 2 belong to no name; -1 is
    // DISPID_UNKNOWN.
    for (DISPID bad : {0, 2, -1})
        EXPECT_EQ(d->Invoke(bad, IID{}, 0, DISPATCH_METHOD, &no, nullptr, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(m_owner.calls.empty());
    // Invoke reaches the owner before it returns, so no Pump is needed before the check.
    EXPECT_EQ(d->Invoke(1, IID{}, 0, DISPATCH_METHOD, &no, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_owner.calls, (std::vector<std::u16string>{u"changeAction2nd"}));

    // A document that asks for ever more names is bounded: the view keeps 256.
    for (int i = 2; i <= int(console::kMaxExternalNames); ++i) {
        // The names m2 to m256 must receive the numbers 2 to 256 in turn. Together with
        // "changeAction2nd" as number 1 they fill the table exactly.
        std::u16string n = u"m" + platform::ToUtf16(std::to_string(i));
        LPOLESTR one[1] = {n.data()};
        ASSERT_EQ(d->GetIDsOfNames(IID{}, one, 1, 0, ids), S_OK);
        ASSERT_EQ(ids[0], i);
    }
    std::u16string extra = u"oneTooMany";
    LPOLESTR one[1] = {extra.data()};
    EXPECT_EQ(d->GetIDsOfNames(IID{}, one, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    // Names already known still resolve.
    EXPECT_EQ(d->GetIDsOfNames(IID{}, names, 1, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
}

TEST_F(HtmlView, AViewWhoseBrowserCannotBeMadeShowsTheConsolesWarning) {
    std::vector<std::u16string> texts;
    // The hook plays the user: it collects the texts of the box's static controls and clicks OK,
    // so that the modal box closes and Create can return. Statics without text are passed over and
    // do not disturb the count checked below.
    platform::ui::SetModalHook([&](HWND box) {
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t cls[32] = {}, text[1024] = {};
            GetClassNameW(c, cls, 32);
            GetWindowTextW(c, text, 1024);
            if (std::u16string_view(cls) == u"Static" && text[0]) texts.emplace_back(text);
        }
        if (HWND ok = GetDlgItem(box, IDOK)) platform::ui::Click(ok);
    });
    CHtmlView view;
    // A window that is already destroyed leaves a handle that is no valid parent, which makes the
    // creation fail.
    HWND gone = CreateWindowExW(0, WC_DIALOGW, u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    DestroyWindow(gone);
    view.Create(gone, &m_owner, RECT{0, 0, 10, 10});
    // The hook refers to the local list of texts, so it is removed before the first ASSERT that
    // could leave the test.
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(texts.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest of it open.
    EXPECT_EQ(texts[0].rfind(u"Не удается  выполнить операцию:\n", 0), 0u)
        << platform::ToUtf8(texts[0]);
    // The page goes on without a description: texts are kept, nothing breaks.
    view.LoadHtml(u"<p>x</p>");
    EXPECT_FALSE(view.IsReady());
}

// What the page writes reaches the document as a stream: its marks and bounds.
TEST(DocumentBytes, TheMarksChooseTheEncodingAndBadOrLargeStreamsAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        std::u16string text;
    };
    // The UTF-16 rows state their length, because a plain literal would end at its first zero
    // byte. In the first, 42 04 is the little-endian unit 0x0442. Five bytes leave three after the
    // mark, which is no whole number of units; 0xD800 lacks its second half; and 0xC3 needs a
    // continuation byte, which "(" is not.
    const Case cases[] = {
        {"UTF-16LE after its mark", std::string("\xFF\xFE<\0p\0\x42\x04", 8), true, u"<pт"},
        {"UTF-8 after its mark", "\xEF\xBB\xBF<b>\xD1\x82</b>", true, u"<b>т</b>"},
        {"UTF-8 without a mark", "plain", true, u"plain"},
        {"empty", "", true, u""},
        {"an odd UTF-16 length", std::string("\xFF\xFE<\0p", 5), false, u""},
        {"a lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), false, u""},
        {"bytes that are no UTF-8", "\xC3(", false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset text shows two things: a refused stream leaves the output untouched, while an
        // empty one is accepted and clears it.
        std::u16string text = u"unchanged";
        EXPECT_EQ(DecodeDocumentBytes(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size(),
                                      &text),
                  c.ok);
        EXPECT_EQ(text, c.ok ? c.text : u"unchanged");
    }
    // The bound is inclusive: one byte over kMaxDocumentBytes is refused, and after pop_back the
    // stream of exactly that size is accepted.
    std::string big(kMaxDocumentBytes + 1, 'a');
    std::u16string text;
    EXPECT_FALSE(DecodeDocumentBytes(reinterpret_cast<const BYTE*>(big.data()), big.size(), &text));
    big.pop_back();
    EXPECT_TRUE(DecodeDocumentBytes(reinterpret_cast<const BYTE*>(big.data()), big.size(), &text));
}

}  // namespace
