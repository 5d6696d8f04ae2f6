// The message object loaded from its library the way the sink reaches it: registered,
// then created by class id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cdo.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/stream.h"
#include "rawmessage.h"

namespace {

using platform::ComPtr;

// These tests check how the message object decodes, edits and saves a mail, often down to the
// exact bytes. SetUp registers the class, which must come before Open creates a message by class
// id. Open puts a text into a memory stream and attaches a new message to it; the test then edits
// that message, and Saved writes it back and returns the stream's content. Stream and data source
// are fixture members, so Saved works on the message opened last. Bstr frees strings passed in,
// Take those handed out.
struct Bstr {
    BSTR p;
    explicit Bstr(std::u16string_view s) : p(SysAllocStringLen(s.data(), UINT(s.size()))) {}
    ~Bstr() { SysFreeString(p); }
};

// Takes ownership of the string, so the caller must not free or use it afterwards; null gives an
// empty text.
std::u16string Take(BSTR b) {
    std::u16string s(b ? b : u"", SysStringLen(b));
    SysFreeString(b);
    return s;
}

class CdoMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HMODULE lib = LoadLibraryW(u"tvgcdo");
        ASSERT_NE(lib, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(lib, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(lib);
    }
    void TearDown() override { CoUninitialize(); }

    ComPtr<ICdoMessage> Open(const std::string& text) {
        EXPECT_EQ(platform::CreateMemoryStream(text.data(), text.size(), stream.put()), S_OK);
        ComPtr<ICdoMessage> m;
        EXPECT_EQ(
            CoCreateInstance(CLSID_CdoMessage, nullptr, CLSCTX_ALL, IID_ICdoMessage, m.put_void()),
            S_OK);
        // EXPECT lets the function run on after a failed creation, and ASSERT cannot be used in a
        // function that returns a value, so a null message is handed back for the test to check.
        if (!m) return m;
        EXPECT_EQ(m->get_DataSource(source.put()), S_OK);
        EXPECT_EQ(source->OpenObject(stream.get(), Bstr(u"IStream").p), S_OK);
        return m;
    }
    std::string Saved() {
        EXPECT_EQ(source->Save(), S_OK);
        std::vector<BYTE> bytes;
        EXPECT_TRUE(platform::MemoryStreamBytes(stream.get(), &bytes));
        return std::string(bytes.begin(), bytes.end());
    }

    ComPtr<IStream> stream;
    ComPtr<ICdoDataSource> source;
};

// Covers both encodings, B and Q, in three character sets. In Q an underscore stands for a blank,
// the blank between an encoded word and plain text is kept, and unfolding drops only the line
// break: "plain\r\n folded" reads "plain folded".
TEST_F(CdoMessageTest, DecodesEncodedWordsInTheSubject) {
    struct Case {
        const char* header;
        std::u16string subject;
    } cases[] = {
        {"=?koi8-r?B?8NLJ18XU?=", u"Привет"},
        {"=?windows-1251?B?0e/g7A==?= and more", u"Спам and more"},
        {"=?utf-8?Q?=D0=A2=D0=B5=D1=81=D1=82_ok?=", u"Тест ok"},
        {"plain\r\n folded", u"plain folded"},
    };
    for (const auto& c : cases) {
        auto m = Open(std::string("From: a@b\r\nSubject: ") + c.header + "\r\n\r\nbody\r\n");
        ASSERT_TRUE(m);
        BSTR s = nullptr;
        ASSERT_EQ(m->get_Subject(&s), S_OK);
        EXPECT_EQ(Take(s), c.subject) << c.header;
    }
}

TEST_F(CdoMessageTest, ANewSubjectIsEncodedAndOnlyItsFieldChanges) {
    // The body has a trailing blank, a line with a lone dot and boundary lines, details that
    // re-encoding or reformatting would be likely to disturb.
    const std::string body =
        "--b\r\nContent-Type: text/plain\r\n\r\nline one \r\n\r\n.\r\n--b--\r\n";
    const std::string text =
        "Received: x\r\nSubject: very long old subject that is longer\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
        body;
    auto m = Open(text);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->put_Subject(Bstr(u"[СПАМ] hi").p), S_OK);
    std::string saved = Saved();
    // Position 0 shows that the new subject took the place of the old one, still right after
    // Received, and begins with an encoded word.
    EXPECT_EQ(saved.find("Received: x\r\nSubject: =?"), 0u) << saved;
    EXPECT_EQ(saved.find("СПАМ"), std::string::npos);
    EXPECT_NE(saved.find("\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + body),
              std::string::npos);
    EXPECT_EQ(platform::mail::RawMessage::Parse(saved).Body(), body);
    // The stream holds exactly the new message: a shorter one leaves no old tail.
    ASSERT_LT(saved.size(), text.size() + 20);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, saved.size());

    auto again = Open(saved);
    BSTR s = nullptr;
    ASSERT_EQ(again->get_Subject(&s), S_OK);
    EXPECT_EQ(Take(s), u"[СПАМ] hi");
}

TEST_F(CdoMessageTest, LineBreaksInANewSubjectCannotAddAHeader) {
    auto m = Open("Subject: a\r\n\r\nbody");
    ASSERT_EQ(m->put_Subject(Bstr(u"x\r\nBcc: victim@example.com").p), S_OK);
    std::string saved = Saved();
    EXPECT_EQ(saved.find("\r\nBcc:"), std::string::npos) << saved;
    // The last six characters are a line end and "body", so the body still follows the header
    // block unchanged.
    EXPECT_EQ(saved.substr(saved.size() - 6), "\r\nbody");
}

TEST_F(CdoMessageTest, FieldsChangeTheMessageOnUpdate) {
    auto m = Open("From: a@b\r\nX-Old: 1\r\n\r\nbody\r\n");
    ComPtr<ICdoFields> fields;
    ASSERT_EQ(m->get_Fields(fields.put()), S_OK);
    VARIANT v;
    ASSERT_EQ(fields->get_Item(Bstr(u"urn:schemas:mailheader:from").p, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(v.bstrVal), u"a@b");
    VariantClear(&v);

    VARIANT put;
    VariantInit(&put);
    put.vt = VT_BSTR;
    put.bstrVal = SysAllocString(u"new");
    ASSERT_EQ(fields->put_Item(Bstr(u"urn:schemas:mailheader:subject").p, &put), S_OK);
    // The value is freed before Update, so put_Item must have kept its own copy for the later
    // change to work.
    VariantClear(&put);
    VARIANT none;
    VariantInit(&none);
    // An empty variant asks for the field's removal; X-Old is gone from the bytes compared at the
    // end.
    ASSERT_EQ(fields->put_Item(Bstr(u"X-Old").p, &none), S_OK);
    // A name with a blank is refused by put_Item itself, without waiting for Update.
    EXPECT_EQ(fields->put_Item(Bstr(u"bad name").p, &none), E_INVALIDARG);
    // Nothing changes before Update.
    BSTR s = nullptr;
    // A message without a Subject field answers S_OK and an empty text, not an error.
    ASSERT_EQ(m->get_Subject(&s), S_OK);
    EXPECT_EQ(Take(s), u"");
    ASSERT_EQ(fields->Update(), S_OK);
    // The new field goes to the end of the header block, while From and the body keep their bytes.
    EXPECT_EQ(Saved(), "From: a@b\r\nSubject: new\r\n\r\nbody\r\n");
}

TEST_F(CdoMessageTest, SavingNeedsAnOpenedStream) {
    ComPtr<ICdoMessage> m;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CdoMessage, nullptr, CLSCTX_ALL, IID_ICdoMessage, m.put_void()),
        S_OK);
    ComPtr<ICdoDataSource> ds;
    ASSERT_EQ(m->get_DataSource(ds.put()), S_OK);
    EXPECT_EQ(ds->Save(), E_UNEXPECTED);
    ComPtr<IStream> s;
    ASSERT_EQ(platform::CreateMemoryStream("x", 1, s.put()), S_OK);
    // The stream is valid, so the refusal comes from the interface name given with it.
    EXPECT_EQ(ds->OpenObject(s.get(), Bstr(u"IDispatch").p), E_INVALIDARG);
}

}  // namespace
