/*
 * Checks the SMTP sink from its text helpers up to the registered sink object, using in-memory
 * doubles for the message, session, context and service sections. Plain tests call the helpers
 * directly. The SmtpFilter fixture builds a real object store and the doubles in SetUp, and Run()
 * passes them as a snapshot to a new CSpamMessageFilter; a test sets up doubles, runs, then reads
 * what they recorded. SmtpSinkObject reuses that fixture but lets the sink reach the same doubles
 * through COM class factories once Serve() has registered them. Recorded calls, counters and
 * message content carry over between runs in one test unless the test resets them.
 */
#include "smtpsink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/logevent.h"
#include "fakemessage.h"
#include "fakeservice.h"
#include "platform/cdo.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using platform::ComPtr;
using smtpfake::Make;

// Loads a component library and calls its own DllRegisterServer, so that later CoCreateInstance
// calls can find its classes. The ASSERT macros return from this helper only: a caller that does
// not check for fatal failures carries on, and the trouble shows up at its next step.
void RegisterLibrary(const char* name, bool copyIntoRoot) {
    std::string path = platform::testing::BinDir() + "/lib" + name + ".so";
    if (copyIntoRoot) {
        // The object store keeps its files beside its library: a copy below the root.
        fs::path dir = platform::ToHostPath(u"C:\\Program Files\\TVG");
        fs::create_directories(dir);
        fs::path lib = dir / (std::string("lib") + name + ".so");
        // copy_file without options reports an error if the target exists, so a repeated call
        // below the same root has to skip the copy.
        if (!fs::exists(lib)) fs::copy_file(path, lib);
        path = lib.string();
    }
    HMODULE m = LoadLibraryW(platform::FromHostPath(path).c_str());
    ASSERT_NE(m, nullptr) << name;
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(m);
}

// ---- Description and decoding ------------------------------------------------------

TEST(SmtpSubjectDecoder, EncodedWordsInTheKnownCharsetsAndEverythingElseAsItCame) {
    // The rows fix the decoder's limits. Charset and encoding letter match in either case, an
    // underscore in Q text is a space, and base64 without padding is accepted. An unknown charset
    // or encoding letter leaves the raw text, as does an encoded word with other text before it.
    // The bad hex pair in "a=ZZb" yields a NUL character and decoding goes on; the explicit length
    // 3 is needed because a plain literal would end at that NUL.
    struct Case {
        std::string raw;
        std::u16string text;
    } cases[] = {
        {"=?koi8-r?B?8NLJ18XU?=", u"Привет"},
        {"=?KOI8-R?b?8NLJ18XU?=", u"Привет"},
        {"=?windows-1251?B?0e/g7A==?=", u"Спам"},
        {"=?iso-8859-5?Q?=BF=E0=D8?=", u"При"},
        {"=?utf-8?Q?=D0=A2=d0=b5=D1=81=D1=82_ok?=", u"Тест ok"},
        {"=?utf-7?Q?+BB8EQAQ4-?=", u"При"},
        {"=?utf-8?Q?a=ZZb?=", std::u16string(u"a\0b", 3)},
        {"=?utf-8?B?0J/RgA?=", u"Пр"},
        {"=?x-mac?B?QUJD?=", u"=?x-mac?B?QUJD?="},
        {"=?utf-8?X?abc?=", u"=?utf-8?X?abc?="},
        {"Re: =?koi8-r?B?8NLJ18XU?=", u"Re: =?koi8-r?B?8NLJ18XU?="},
        {"plain \xcf\xf0\xe8", u"plain При"},
        {"=?", u"=?"},
        {"", u""},
    };
    // A new decoder for each row keeps state from one subject out of the next.
    for (const Case& c : cases) EXPECT_EQ(CSubjectDecoder().Decode(c.raw), c.text) << c.raw;
}

TEST(SmtpMessageInfo, ReadsTheEnvelopeAndHeaderProperties) {
    auto m = Make<smtpfake::Message>();
    // Two recipients are plain, one of them with leading blanks that must be trimmed, and the
    // third has high bytes that must become Cyrillic text.
    m->recipients = {"  first@example.com", "second@example.com", "\xcf\xe5\xf2\xf0@example.com"};
    m->strings[IMMPID_MP_SENDER_ADDRESS_SMTP] = " sender@example.com";
    m->strings[IMMPID_MP_RFC822_MSG_SUBJECT] = "=?koi8-r?B?8NLJ18XU?=";
    m->strings[IMMPID_MP_RFC822_CC_ADDRESS] = "cc@example.com";
    m->content = "0123456789";
    SmtpCommandParams params;
    params.message = ComPtr<IMailMsgProperties>(m.get());
    CMessageInfo info;
    info.Load(&params);
    EXPECT_EQ(info.to, u"first@example.com;second@example.com;Петр@example.com");
    EXPECT_EQ(info.from, u"sender@example.com");
    EXPECT_EQ(info.subject, u"Привет");
    EXPECT_EQ(info.cc, u"cc@example.com");
    EXPECT_EQ(info.bcc, u"");
    EXPECT_EQ(info.contentSize, 10u);
    EXPECT_NE(info.messageTime.dwHighDateTime, 0u);
    // The server name and the time depend on the machine and the moment, so the test can only ask
    // that they are filled in.
    EXPECT_FALSE(info.serverName.empty());
    // This test program has no version or string resources of the library.
    EXPECT_EQ(info.version, u"Error");
    EXPECT_EQ(info.vendor, u"Error");
    EXPECT_EQ(info.objectName, u"ERROR");
    m->recipients = {"only@example.com"};
    // A second Load into the same object replaces the recipient list; if it appended, the three
    // earlier addresses would still be there.
    info.Load(&params);
    EXPECT_EQ(info.to, u"only@example.com");
    EXPECT_EQ(CMessageInfo().Load(nullptr), E_INVALIDARG);
}

// ---- What the engine and the sender see ---------------------------------------------

TEST(SmtpEnvelope, LinesComeFromTheSessionCleanedAndBounded) {
    // The HELO address is set only on the session, so the first check shows the fallback to it.
    // The line break inside the sender must not start a line of its own: it is removed and the
    // rest is glued to the MAIL FROM line, leaving two RCPT TO lines for the real recipients. The
    // empty recipient gives no line.
    auto m = Make<smtpfake::Message>();
    m->strings[IMMPID_MP_HELO_DOMAIN] = "mx.example.org";
    m->strings[IMMPID_MP_SENDER_ADDRESS_SMTP] = "a@example.org\r\nRCPT TO: forged@example.org";
    m->recipients = {"b@example.com", "", "c@example.com"};
    auto session = Make<smtpfake::Session>();
    session->strings[IMMPID_MP_CONNECTION_IP_ADDRESS] = "192.0.2.7";
    EXPECT_EQ(EnvelopeLines(ReadEnvelope(m.get(), session.get())),
              "HELO: 192.0.2.7\nHELONAME: mx.example.org\n"
              "MAIL FROM: a@example.orgRCPT TO: forged@example.org\n"
              "RCPT TO: b@example.com\nRCPT TO: c@example.com\nDATA\n");
    // The message's own property wins over the session's; a null sender stays a line.
    m->strings[IMMPID_MP_CONNECTION_IP_ADDRESS] = "198.51.100.1";
    m->strings[IMMPID_MP_SENDER_ADDRESS_SMTP] = "";
    // With no recipients there is no RCPT TO line, yet DATA still closes the envelope.
    m->recipients.clear();
    EXPECT_EQ(EnvelopeLines(ReadEnvelope(m.get(), session.get())),
              "HELO: 198.51.100.1\nHELONAME: mx.example.org\nMAIL FROM: \nDATA\n");
    EXPECT_EQ(CleanEnvelopeValue(std::string(5000, 'x')).size(), kMaxEnvelopeValue);
    // Control characters are removed, not replaced by blanks, and the ends are trimmed, so the tab
    // between a and b leaves "ab".
    EXPECT_EQ(CleanEnvelopeValue("  a\tb\x01\x7f  "), "ab");
}

// Carriage returns are dropped only when the run ends in a line feed: "a\r\r\nb" loses both and
// becomes "a\nb", while in "a\rb\r" no line feed follows and both stay.
TEST(SmtpEnvelope, RunsOfCarriageReturnsBeforeALineFeedBecomeOneLineFeed) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"a\r\r\nb", "a\nb"}, {"a\rb\r", "a\rb\r"},
        {"\r\r\r", "\r\r\r"},     {"x\n\r\n", "x\n\n"}, {"", ""},
    };
    for (const Case& c : cases) {
        // The function appends to its output, so each row needs an empty string of its own.
        std::string out;
        AppendNormalizedContent(&out, reinterpret_cast<const BYTE*>(c.in.data()), c.in.size());
        EXPECT_EQ(out, c.out);
    }
}

TEST(SmtpAnswers, TheDropAnswerCarriesACleanBoundedIdentifier) {
    EXPECT_EQ(DropResponse("<id-1@example.com>"),
              "250 2.6.0 <id-1@example.com> Queued mail for delivery\r\n");
    // Cleaning an identifier also removes inner blanks: the line break and the space go, so "250
    // OK" ends up as "250OK" inside the one answer line.
    EXPECT_EQ(DropResponse("<a@b>\r\n250 OK\x01"),
              "250 2.6.0 <a@b>250OK Queued mail for delivery\r\n");
    std::string longest = DropResponse(std::string(5000, 'x'));
    // The identifier is what gets cut: 5000 characters are shortened until the whole answer, fixed
    // words included, comes to 512.
    EXPECT_EQ(longest.size(), 512u);
    // An empty identifier and one made only of characters that cleaning removes are treated alike:
    // both get a generated identifier.
    for (std::string_view none : {std::string_view(""), std::string_view("\r\n \x7f")}) {
        std::string generated = DropResponse(none);
        // rfind with position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(generated.rfind("250 2.6.0 <", 0), 0u) << generated;
        EXPECT_NE(generated.find("@"), std::string::npos);
        // 28 is the length of the expected ending: the closing bracket, 25 characters of text with
        // its leading blank, and the line break.
        EXPECT_EQ(generated.substr(generated.size() - 28), "> Queued mail for delivery\r\n");
    }
    // Two answers generated one right after the other must still carry different identifiers.
    EXPECT_NE(DropResponse(""), DropResponse(""));
}

// Ties together the four mappings that the filter's steps rely on. The rule numbers do not follow
// the order of the categories: 9, 5, 1 and 3 map to rules 0, 1, 2 and 3. An unknown category such
// as 7 is handled like the error category, with no rule and no notification, and shares the backup
// bit of a normal message.
TEST(SmtpAnswers, CategoriesMapToRulesNamesBackupBitsAndNotifications) {
    struct Case {
        LONG category;
        // Position in the array of rules; -1 means that the category has no rule, so it must not
        // be used as an index.
        int rule;
        const char16_t* name;
        DWORD bit;
        NotifyTypeT type;
    } cases[] = {
        {0, -1, u"normal", 8, nttNone},
        {1, 2, u"formal", 128, nttFormalFound},
        {3, 3, u"obscene", 256, nttUnsensoredFound},
        {5, 1, u"suspicious to spam", 64, nttPossibleSpamFound},
        {9, 0, u"spam", 32, nttSpamFound},
        {kCategoryError, -1, u"error", 8, nttNone},
        {7, -1, u"error", 8, nttNone},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RuleOfCategory(c.category), c.rule) << c.category;
        EXPECT_EQ(std::u16string(CategoryName(c.category)), c.name);
        EXPECT_EQ(BackupStatusOfCategory(c.category), c.bit);
        EXPECT_EQ(NotificationOfCategory(c.category), c.type);
    }
    // The record starts zeroed, so the insert switch is off and the position has its zero value. A
    // mark text alone therefore changes nothing; with the switch on, the zero position puts the
    // mark in front of the subject.
    ASActionT rule{};
    rule.asmrk.bsMarkString = SysAllocString(u"[SPAM]");
    EXPECT_EQ(MarkedSubject(u"hi", rule), u"hi");
    rule.asmrk.dwInsertMark = 1;
    EXPECT_EQ(MarkedSubject(u"hi", rule), u"[SPAM]hi");
    rule.asmrk.asmp = asmpAtTheEnd;
    EXPECT_EQ(MarkedSubject(u"hi", rule), u"hi[SPAM]");
    SysFreeString(rule.asmrk.bsMarkString);
}

// ---- The message's content as a stream ------------------------------------------------

TEST(SmtpMailMsgStream, SeeksWithinTheContentAndIsAnOrdinaryCountedObject) {
    auto m = Make<smtpfake::Message>();
    m->content = "0123456789";
    CMailMsgStream* raw = nullptr;
    ASSERT_EQ(CMailMsgStream::CreateObject(&raw, static_cast<IMailMsgProperties*>(m.get())), S_OK);
    // CreateObject hands over one reference, and false makes the pointer take it without adding
    // another. The count of 2 expected after AddRef further down depends on this.
    ComPtr<IStream> s(raw, false);
    // The rows run in order on one stream, each starting where the last one left off: 4, then 4 +
    // 2 = 6, then the end at 10. The remaining three seeks are refused and must leave the position
    // at 10. That includes the relative move by -1, although 9 lies inside the content.
    struct Case {
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        ULONGLONG at;
    } cases[] = {
        {4, STREAM_SEEK_SET, S_OK, 4},
        {2, STREAM_SEEK_CUR, S_OK, 6},
        {0, STREAM_SEEK_END, S_OK, 10},
        {10, STREAM_SEEK_END, STG_E_WRITEFAULT, 10},
        {-1, STREAM_SEEK_CUR, STG_E_WRITEFAULT, 10},
        {11, STREAM_SEEK_SET, STG_E_WRITEFAULT, 10},
    };
    for (const Case& c : cases) {
        LARGE_INTEGER move;
        move.QuadPart = c.move;
        ULARGE_INTEGER at{};
        EXPECT_EQ(s->Seek(move, c.origin, &at), c.hr) << c.move;
        ULARGE_INTEGER now{};
        // A relative seek by zero reports the position without moving it, which confirms the
        // position independently of what the tested seek returned.
        s->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &now);
        EXPECT_EQ(now.QuadPart, c.at) << c.move;
    }
    char buf[4];
    // Starts as a value that no correct read gives here, so the 0 below must have been written by
    // Read.
    ULONG n = 7;
    EXPECT_EQ(s->Read(buf, 4, &n), S_OK);  // at the end
    // Reading at the end succeeds with a count of 0, so a reader has to stop on the count and not
    // on the return code.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->Read(buf, 4, nullptr), STG_E_INVALIDPOINTER);
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(s->Read(buf, 4, &n), S_OK);
    EXPECT_EQ(std::string(buf, n), "0123");
    // Writing past the end grows the content first.
    LARGE_INTEGER eight;
    // Four bytes written at 8 end at 12, two past the present size of 10; the bytes before 8 have
    // to survive the growth.
    eight.QuadPart = 8;
    s->Seek(eight, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(s->Write("abcd", 4, &n), S_OK);
    EXPECT_EQ(m->content, "01234567abcd");
    ULARGE_INTEGER three;
    three.QuadPart = 3;
    ASSERT_EQ(s->SetSize(three), S_OK);
    EXPECT_EQ(m->content, "012");
    STATSTG st{};
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 3u);
    ASSERT_EQ(s->Commit(0), S_OK);
    EXPECT_EQ(m->commits, 1);
    // The stream holds the message while it lives, and lets go when released.
    EXPECT_EQ(s->AddRef(), 2u);
    EXPECT_EQ(s->Release(), 1u);
    // The count includes this extra reference. Resetting the stream drops the one it held and the
    // Release below drops the extra one, hence two fewer: 3 becomes 1, for example.
    ULONG before = m->AddRef();
    s.reset();
    EXPECT_EQ(m->Release(), before - 2);
}

// ---- The per-message filter ------------------------------------------------------------

class SmtpFilter : public ::testing::Test {
protected:
    // The order is needed: COM must be up and the store's class registered before the store can be
    // created, and the doubles are then wired to it. The message is a complete one with envelope
    // properties, so a test changes only what it is about.
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        RegisterLibrary("BlobStore", true);
        RegisterLibrary("tvgcdo", false);
        ASSERT_EQ(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_ALL, IID_IBlobStore,
                                   store.put_void()),
                  S_OK);
        scanner = Make<smtpfake::Scanner>();
        scanner->store = store;
        config = Make<smtpfake::Config>();
        config->scanner = Make<smtpfake::ScannerSection>();
        // Messages sent to junk get a level one above this boundary, so the tests expect 9 with
        // this setting.
        config->scanner->junk = 8;
        config->rules = Make<smtpfake::RulesSection>();
        config->notice = Make<smtpfake::NoticeSection>();
        vault = Make<smtpfake::Vault>();
        notifier = Make<smtpfake::Notifier>();
        message = Make<smtpfake::Message>();
        message->content = kContent;
        message->strings[IMMPID_MP_SENDER_ADDRESS_SMTP] = "sender@example.org";
        message->strings[IMMPID_MP_RFC822_MSG_SUBJECT] = "Offer";
        message->strings[IMMPID_MP_CONNECTION_IP_ADDRESS] = "192.0.2.7";
        message->strings[IMMPID_MP_HELO_DOMAIN] = "mx.example.org";
        message->recipients = {"a@example.com", "b@example.com"};
        context = Make<smtpfake::Context>();
        // The vault double gets a pointer into the context, which lets a test see what had been
        // answered at the moment of the put. A test that swaps the context for another has to set
        // this pointer again.
        vault->response = &context->response;
    }
    // Deletes the stored copies behind the puts still listed, while the store is held and before
    // COM is closed. A copy whose put was cleared from the list by a test is not deleted here.
    void TearDown() override {
        for (const auto& p : vault->puts) store->DeleteObject(p.id);
        store.reset();
        CoUninitialize();
    }
    // The action goes to the rule of the given category, but the backup switch goes to the formal
    // rule, because that one holds the choice common to all categories. SetRule(9, asatReject, 1)
    // thus changes rules 0 and 2. Every call rewrites the switch, so leaving out `save` turns
    // backups off again. Only categories that have a rule (1, 3, 5, 9) may be passed, since the
    // others give index -1.
    void SetRule(LONG category, LONG asat, DWORD save = 0) {
        config->rules->rules[RuleOfCategory(category)].asat = asat;
        config->rules->rules[kRuleFormal].save = save;
    }
    // Sends the fixture's message through a new filter, so nothing is kept in a filter between
    // runs; the doubles are what persists. If Init fails, the function returns early and
    // `category` and `action` still hold the values of the run before.
    HRESULT Run(ComPtr<smtpfake::Session> session = {}) {
        SmtpServiceSnapshot s;
        s.store = store;
        s.config = ComPtr<ICfgMgr>(config.get());
        s.scanner = ComPtr<IScannerMgr>(scanner.get());
        s.backup = ComPtr<IVaultPut>(vault.get());
        s.notifier = ComPtr<INotifier>(notifier.get());
        s.connected = true;
        CSpamMessageFilter filter;
        HRESULT hr = filter.Init(&s);
        if (FAILED(hr)) return hr;
        SmtpCommandParams params;
        params.message = ComPtr<IMailMsgProperties>(message.get());
        params.context = ComPtr<ISmtpInCommandContext>(context.get());
        // Without a session the filter has only the message's own properties to read the envelope
        // from.
        if (session) params.session = ComPtr<IMailMsgPropertyBag>(session.get());
        hr = filter.ProcessMessage(&params);
        // The filter is local to this call, so its results are copied into the fixture for the
        // test to check afterwards.
        category = filter.category();
        action = filter.action();
        filter.Cleanup();
        return hr;
    }
    std::string StoredCopy(const GUID& id) {
        ComPtr<IBlobStream> object;
        ComPtr<IStream> stream;
        if (FAILED(store->OpenObject(id, object.put())) || FAILED(object.As(&stream)))
            return "<none>";
        std::string out;
        char buf[4096];
        ULONG n = 0;
        while (SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0) out.append(buf, n);
        return out;
    }

    // The doubled carriage return and the line holding a single dot are deliberate: they show that
    // line ends are normalised on the way to the engine and the backup, while the dot line passes
    // through as it is.
    static constexpr char kContent[] =
        "From: sender@example.org\r\nSubject: Offer\r\n\r\nBuy now\r\r\n.\r\n";
    ComPtr<IBlobStore> store;
    ComPtr<smtpfake::Scanner> scanner;
    ComPtr<smtpfake::Config> config;
    ComPtr<smtpfake::Vault> vault;
    ComPtr<smtpfake::Notifier> notifier;
    ComPtr<smtpfake::Message> message;
    ComPtr<smtpfake::Context> context;
    LONG category = 0, action = 0;
};

TEST_F(SmtpFilter, RejectBacksUpFirstThenRefusesWithTheExactAnswer) {
    scanner->verdict = 9;
    SetRule(9, asatReject, 1);
    EXPECT_EQ(Run(), EXPE_S_CONSUMED);
    EXPECT_EQ(context->response, kRejectResponse);
    // The reported length counts the terminating NUL, as sizeof of the character array does.
    EXPECT_EQ(context->responseLength, sizeof kRejectResponse);
    EXPECT_EQ(context->statusCode, 550u);
    EXPECT_EQ(context->commandStatus, EXPE_COMPLETE_FAILURE);
    // The engine saw the envelope from the session, then the message with plain LFs.
    EXPECT_EQ(scanner->seen,
              "HELO: 192.0.2.7\nHELONAME: mx.example.org\nMAIL FROM: sender@example.org\n"
              "RCPT TO: a@example.com\nRCPT TO: b@example.com\nDATA\n"
              "From: sender@example.org\nSubject: Offer\n\nBuy now\n.\n");
    EXPECT_EQ(scanner->lastFlags, 2u);
    EXPECT_EQ(scanner->lastLimit, 200000u);
    ASSERT_EQ(vault->puts.size(), 1u);
    const auto& put = vault->puts[0];
    // The bit that BackupStatusOfCategory gives for spam, category 9.
    EXPECT_EQ(put.status, 32u);
    EXPECT_EQ(put.reason, 1u);
    EXPECT_EQ(put.itemType, 0u);
    EXPECT_TRUE(put.nameIsNull);
    EXPECT_EQ(put.to, u"a@example.com;b@example.com");
    EXPECT_EQ(vault->responseAtPut, "");  // taken before the answer
    // The backup is the message without the engine's envelope lines.
    EXPECT_EQ(StoredCopy(put.id), "From: sender@example.org\nSubject: Offer\n\nBuy now\n.\n");
}

TEST_F(SmtpFilter, ABackupIsTakenOnlyForRejectAndDeleteWithTheCommonChoice) {
    // Both conditions must hold: the switch without reject or delete stores nothing, and neither
    // does reject without the switch.
    struct Case {
        LONG asat;
        DWORD save;
        size_t puts;
    } cases[] = {{asatReject, 0, 0}, {asatDelete, 1, 1}, {asatPass, 1, 0}, {asatToJunk, 1, 0}};
    scanner->verdict = 5;
    for (const Case& c : cases) {
        // Puts pile up in the double across runs, so the list is emptied to count those of this
        // row alone.
        vault->puts.clear();
        SetRule(5, c.asat, c.save);
        // The result is left unchecked because it differs with the action; this loop is only about
        // the backups.
        Run();
        EXPECT_EQ(vault->puts.size(), c.puts) << c.asat;
        if (!vault->puts.empty()) {
            EXPECT_EQ(vault->puts[0].status, 64u);
        }
    }
    // A refused put leaves no copy behind and the answer is still given.
    vault->answer = E_FAIL;
    // The double records a put even when it refuses it, which gives the test the identifier to
    // look for in the store.
    vault->puts.clear();
    SetRule(5, asatReject, 1);
    EXPECT_EQ(Run(), EXPE_S_CONSUMED);
    ASSERT_EQ(vault->puts.size(), 1u);
    EXPECT_EQ(StoredCopy(vault->puts[0].id), "<none>");
    // The refused copy is already gone from the store, so its identifier is taken off the list
    // that TearDown works through.
    vault->puts.clear();
}

TEST_F(SmtpFilter, DeleteAnswersAcceptanceWithTheIdentifierOrAGeneratedOne) {
    scanner->verdict = 3;
    SetRule(3, asatDelete);
    // The line break at the end of the identifier must not reach the answer, where it would split
    // the line.
    message->strings[IMMPID_MP_RFC822_MSG_ID] = "<m1@example.org>\r\n";
    EXPECT_EQ(Run(), EXPE_S_CONSUMED);
    EXPECT_EQ(context->response, "250 2.6.0 <m1@example.org> Queued mail for delivery\r\n");
    EXPECT_EQ(context->responseLength, context->response.size() + 1);
    EXPECT_EQ(context->commandStatus, EXPE_DROP_SESSION);
    // Removes the property altogether, which is a different case from an empty value.
    message->strings.erase(IMMPID_MP_RFC822_MSG_ID);
    EXPECT_EQ(Run(), EXPE_S_CONSUMED);
    EXPECT_EQ(context->response.rfind("250 2.6.0 <", 0), 0u) << context->response;
    EXPECT_EQ(context->commandStatus, EXPE_DROP_SESSION);
    EXPECT_FALSE(context->protocolError);
}

// The expected level is the larger of the present one and boundary + 1. With the boundary at 8, a
// message sent to junk at level 3 rises to 9, while one already at 12 stays there. Verdict 0 and
// the pass action leave the level as it was.
TEST_F(SmtpFilter, TheSpamLevelIsOnlyEverRaised) {
    struct Case {
        LONG verdict;
        LONG asat;
        bool preset;
        DWORD before, after;
    } cases[] = {
        {9, asatToJunk, false, 0, 9},  {9, asatToJunk, true, 9, 9}, {9, asatToJunk, true, 3, 9},
        {9, asatToJunk, true, 12, 12}, {0, asatToJunk, true, 5, 5}, {0, asatReject, false, 0, 0},
        {5, asatPass, true, 5, 5},
    };
    for (const Case& c : cases) {
        message->dwords.clear();
        // Rows without a preset have no level property at all, rather than one set to 0.
        if (c.preset) message->dwords[IMMPID_CP_START] = c.before;
        scanner->verdict = DWORD(c.verdict);
        // Both rules get the action, so whichever of the two the row's verdict selects is set;
        // verdict 0 selects neither.
        SetRule(9, c.asat);
        SetRule(5, c.asat);
        EXPECT_EQ(Run(), S_OK);
        EXPECT_EQ(message->SpamLevel(), c.after) << c.verdict << " " << c.before;
        // The level the service's junk folder starts at is the junk boundary's.
        EXPECT_EQ(message->dwords[IMMPID_CP_START + kJunkLevelOffset], 9u);
    }
    // Moving the boundary to 4 must move both values to 5, which shows that neither is a fixed
    // number.
    config->scanner->junk = 4;
    scanner->verdict = 9;
    SetRule(9, asatToJunk);
    message->dwords.clear();
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(message->SpamLevel(), 5u);
    EXPECT_EQ(message->dwords[IMMPID_CP_START + kJunkLevelOffset], 5u);
}

TEST_F(SmtpFilter, MessagesThatAreNotToBeFilteredAreNeitherScannedNorTouched) {
    message->dwords[IMMPID_CP_START] = kSpamLevelNotFiltered;
    EXPECT_EQ(Run(), S_OK);
    message->dwords.clear();
    auto trusted = Make<smtpfake::Session>();
    trusted->trusted = true;
    EXPECT_EQ(Run(trusted), S_OK);
    config->rules->enabled = 0;
    EXPECT_EQ(Run(), S_OK);
    config->rules->enabled = 1;
    // Checked once for the three runs above: a scan in any of them would make the count nonzero.
    EXPECT_EQ(scanner->scans, 0);
    EXPECT_EQ(message->content, kContent);
    EXPECT_TRUE(message->dwords.empty());
    EXPECT_TRUE(notifier->sent.empty());
    // Without the spam-level range the switch alone decides.
    config->scanner->junkAnswer = S_OK;
    message->rangeFails = true;
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(scanner->scans, 1);
}

TEST_F(SmtpFilter, AScanWithoutVerdictFailsTheCommandNeverPassesTheMessage) {
    struct Case {
        HRESULT answer;
        DWORD status;
    } cases[] = {{E_FAIL, 1},
                 {E_OUTOFMEMORY, 0},  // the scanner's queue was full
                 {S_OK, sresultAvScanError},
                 {S_OK, sresultAvTimeout},
                 {S_OK, sresultAvNonScanned}};
    // A rule that would both refuse and mark the message makes a wrongly applied verdict visible
    // in the answer or the content.
    config->rules->rules[kRuleSpam] = {asatReject, 0, 1, u"[SPAM]"};
    config->scanner->timeout = 20;  // a refusal is asked again within the limit
    for (const Case& c : cases) {
        scanner->answer = c.answer;
        scanner->status = c.status;
        // The double offers a spam verdict even with the failing statuses; the filter has to
        // disregard it.
        scanner->verdict = 9;
        message->dwords.clear();
        HRESULT hr = Run();
        EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        // A failure code from the scanner itself comes back unchanged. Where the call succeeds but
        // the status is bad, the filter supplies the failure code, so only the fact of failing is
        // checked.
        if (FAILED(c.answer)) {
            EXPECT_EQ(hr, c.answer);
        }
        EXPECT_EQ(category, kCategoryError);
        EXPECT_EQ(context->response, "");
        EXPECT_EQ(message->content, kContent);
        EXPECT_TRUE(message->dwords.empty());  // no level: nothing to pass on as a verdict
    }
    EXPECT_TRUE(notifier->sent.empty());
}

TEST_F(SmtpFilter, AScanTheScannerRefusesForAFullQueueWaitsForAPlaceWithinTheTimeLimit) {
    // Refused a few times, then admitted: the message gets its verdict.
    scanner->refusals = 5;
    scanner->verdict = 9;
    SetRule(9, asatReject);
    EXPECT_EQ(Run(), EXPE_S_CONSUMED);
    EXPECT_EQ(category, kCategorySpam);
    // The count covers admitted scans only: the five refusals before this one do not show in it.
    EXPECT_EQ(scanner->scans, 1);
    EXPECT_EQ(context->response, kRejectResponse);
    // Refused for longer than the check's time limit: the refusal stands, after the
    // limit and not long after it.
    config->scanner->timeout = 50;
    // Far more refusals than can be used up within 50 milliseconds, so only the time limit can end
    // the wait.
    scanner->refusals = 1 << 30;
    std::vector<std::vector<std::u16string>> classified;
    // The observer captures the local list by reference and is itself passed by address, so it has
    // to be taken out again before the test ends.
    logevent::EventObserver observer = [&](DWORD id, const std::vector<std::u16string>& args) {
        if (id == smtpevs::kClassified) classified.push_back(args);
    };
    logevent::SetEventObserverForTesting(&observer);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), E_OUTOFMEMORY);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The time-out of a check is told from the refusal by its code.
    scanner->refusals = 0;
    scanner->status = sresultAvTimeout;
    EXPECT_EQ(Run(), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    logevent::SetEventObserverForTesting(nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The upper bound is generous so that a slow machine does not fail the test; the lower one is
    // the limit itself.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(category, kCategoryError);
    // One scan from the first run and one from the run that timed out; the run refused until its
    // limit never got a scan admitted.
    EXPECT_EQ(scanner->scans, 2);
    // The first run came before the observer was set, so only the two failing runs are listed.
    ASSERT_EQ(classified.size(), 2u);
    ASSERT_EQ(classified[0].size(), 6u);
    EXPECT_EQ(classified[0][0], u"error");
    EXPECT_EQ(classified[0][4], u"");  // no action taken
    // The code is logged as a signed decimal number: E_OUTOFMEMORY, 0x8007000E, appears as
    // -2147024882.
    EXPECT_EQ(classified[0][5], platform::ToUtf16(std::to_string(LONG(E_OUTOFMEMORY))));
    EXPECT_EQ(classified[1].back(),
              platform::ToUtf16(std::to_string(LONG(HRESULT_FROM_WIN32(ERROR_TIMEOUT)))));
}

TEST_F(SmtpFilter, SettingsThatCannotBeReadFailTheCommandInsteadOfSwitchingFilteringOff) {
    config->unreadable = true;
    EXPECT_TRUE(FAILED(Run()));
    config->unreadable = false;
    // Here the sections can be read but the junk boundary cannot; one missing value is enough to
    // fail the command.
    config->scanner->junkAnswer = E_FAIL;
    EXPECT_TRUE(FAILED(Run()));
    EXPECT_EQ(scanner->scans, 0);
    EXPECT_EQ(message->content, kContent);
    EXPECT_TRUE(message->dwords.empty());
    // A session the server trusts is not filtered, whatever the settings.
    config->unreadable = true;
    auto trusted = Make<smtpfake::Session>();
    trusted->trusted = true;
    EXPECT_EQ(Run(trusted), S_OK);
}

// The settings of a connection are read from the sections once per commit of theirs:
// while both sections keep their commit stamps the values come from the connection's
// cache, a commit of either reads them all again, and sections without stamps are
// read for every message.
TEST_F(SmtpFilter, SettingsAreReadAgainWhenASectionsCommitStampMoves) {
    auto cache = std::make_shared<CSpamSettingsCache>();
    // Every call uses new settings over the one cache, as successive messages do, and packs the
    // result into a string: boundary, switch, spam action, mark. "8 1 0 " is boundary 8, filtering
    // on, action 0 and an empty mark; a null mark would read "null".
    auto load = [&] {
        CSpamFilterSettings settings;
        EXPECT_EQ(settings.Init(config.get(), cache), S_OK);
        settings.Load();
        EXPECT_EQ(settings.loadResult, S_OK);
        const ASActionT& spam = settings.rules[kRuleSpam];
        return std::to_string(settings.junkBoundary) + " " + std::to_string(settings.enabled) +
               " " + std::to_string(spam.asat) + " " +
               (spam.asmrk.bsMarkString ? platform::ToUtf8(spam.asmrk.bsMarkString) : "null");
    };
    config->scannerStamp = {7, 1};
    config->rulesStamp = {9, 1};
    EXPECT_EQ(load(), "8 1 0 ");
    // Changes the doubles behind the stamps' back, so an answer that stays the same proves that it
    // came from the cache.
    config->scanner->junk = 5;
    config->rules->rules[kRuleSpam] = {asatReject, 0, 1, u"[SPAM]"};
    EXPECT_EQ(load(), "8 1 0 ");  // not committed yet as far as the stamps tell
    // Only the stamp of the rules moves, yet the new boundary from the scanner section appears
    // too: one moved stamp renews the values of both sections.
    config->rulesStamp = {10, 1};
    EXPECT_EQ(load(), "5 1 1 [SPAM]");
    config->rules->enabled = 0;
    EXPECT_EQ(load(), "5 1 1 [SPAM]");
    // The reverse direction: a move of the scanner's stamp brings in the switch changed in the
    // rules.
    config->scannerStamp = {8, 1};
    EXPECT_EQ(load(), "5 0 1 [SPAM]");
    // The values kept keep their marks apart from the records handed out.
    EXPECT_EQ(load(), "5 0 1 [SPAM]");
    // An empty stamp on one section is enough to turn the cache off, so the next two changes show
    // at once although the stamp of the rules stands still.
    config->scannerStamp = {};
    config->rules->enabled = 1;
    EXPECT_EQ(load(), "5 1 1 [SPAM]");
    config->rules->enabled = 0;
    EXPECT_EQ(load(), "5 0 1 [SPAM]");
    // A connection without a cache reads every time.
    config->scannerStamp = {8, 1};
    // Both sections have stamps again, so it is the missing cache alone that makes the new
    // boundary 6 visible.
    CSpamFilterSettings uncached;
    ASSERT_EQ(uncached.Init(config.get()), S_OK);
    config->scanner->junk = 6;
    uncached.Load();
    EXPECT_EQ(uncached.junkBoundary, 6u);
}

TEST_F(SmtpFilter, FailuresOfTheContentOrOfTheAnswerFailTheCommand) {
    // Content that cannot be mapped ends the command before the scanner is asked.
    message->mapFails = true;
    EXPECT_EQ(Run(), E_FAIL);
    EXPECT_EQ(scanner->scans, 0);
    message->mapFails = false;
    scanner->verdict = 9;
    SetRule(9, asatReject);
    // The verdict is reached but the answer cannot be set. The context's code is returned, and no
    // notification may tell of an action that did not take place.
    context->failWith = E_ACCESSDENIED;
    EXPECT_EQ(Run(), E_ACCESSDENIED);
    EXPECT_TRUE(notifier->sent.empty());
    // Mappings must be given back on the failing paths as well as on the successful ones.
    EXPECT_EQ(message->maps, message->unmaps);
}

TEST_F(SmtpFilter, PassAndMarkRewritesOnlyTheSubjectInPlace) {
    const std::string body = "--b\r\nContent-Type: text/plain\r\n\r\nline\r\n.\r\n--b--\r\n";
    message->content =
        "Subject: =?utf-8?Q?=41=41=41=41=41=41=41=41=41=41=41=41?=\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
        body;
    scanner->verdict = 1;
    // The mark is not plain ASCII, so the rewritten subject has to be an encoded word again.
    config->rules->rules[kRuleFormal] = {asatPass, 0, 1, u"[Формально] "};
    EXPECT_EQ(Run(), S_OK);
    // The new field is shorter than the encoded one: nothing of the old text is left.
    EXPECT_EQ(message->content.rfind("Subject: =?", 0), 0u) << message->content;
    // Compares the tail byte for byte, multipart boundaries and the single dot line included.
    EXPECT_EQ(message->content.substr(message->content.size() - body.size()), body);
    EXPECT_NE(message->content.find("\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b"),
              std::string::npos);
    EXPECT_GE(message->commits, 1);
    // Reads the result back through the message parser, because the exact form of the encoded
    // subject is left open; what counts is the decoded text, the mark followed by the twelve
    // letters of the original.
    ComPtr<ICdoMessage> reread;
    ASSERT_EQ(
        CoCreateInstance(CLSID_CdoMessage, nullptr, CLSCTX_ALL, IID_ICdoMessage, reread.put_void()),
        S_OK);
    ComPtr<ICdoDataSource> source;
    ASSERT_EQ(reread->get_DataSource(source.put()), S_OK);
    CMailMsgStream* raw = nullptr;
    ASSERT_EQ(CMailMsgStream::CreateObject(&raw, static_cast<IMailMsgProperties*>(message.get())),
              S_OK);
    ComPtr<IStream> stream(raw, false);
    BSTR kind = SysAllocString(u"IStream");
    ASSERT_EQ(source->OpenObject(stream.get(), kind), S_OK);
    SysFreeString(kind);
    BSTR subject = nullptr;
    ASSERT_EQ(reread->get_Subject(&subject), S_OK);
    EXPECT_EQ(std::u16string(subject), u"[Формально] AAAAAAAAAAAA");
    // The getter hands the string over to the caller, who has to free it.
    SysFreeString(subject);

    // A mark at the end; to junk marks too.
    message->content = "Subject: Hello\r\n\r\nbody\r\n";
    scanner->verdict = 9;
    // With an ASCII mark and an ASCII subject the field stays plain text, so the whole content can
    // be compared directly.
    config->rules->rules[kRuleSpam] = {asatToJunk, 0, 1, u" [SPAM]", asmpAtTheEnd};
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(message->content, "Subject: Hello [SPAM]\r\n\r\nbody\r\n");
}

TEST_F(SmtpFilter, AnUnchangedSubjectLeavesTheMessageAsItCame) {
    scanner->verdict = 5;
    // The mark text is present but its switch is 0, so the subject stays the same and the message
    // must be neither rewritten nor committed.
    config->rules->rules[kRuleSuspicious] = {asatPass, 0, 0, u"[?]"};
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(message->content, kContent);
    EXPECT_EQ(message->commits, 0);
    // A normal message is never marked.
    scanner->verdict = 0;
    EXPECT_EQ(Run(), S_OK);
    EXPECT_EQ(message->commits, 0);
}

TEST_F(SmtpFilter, TheCategoryIsNotifiedToTheListTheRecipientsAndTheEventLog) {
    scanner->verdict = 9;
    message->strings[IMMPID_MP_RFC822_MSG_SUBJECT] = "=?koi8-r?B?8NLJ18XU?=";
    SetRule(9, asatToJunk);
    EXPECT_EQ(Run(), S_OK);
    // One spam verdict gives three notifications in a fixed order: the configured list, the
    // recipients, then the event log. Later checks rely on these positions.
    ASSERT_EQ(notifier->sent.size(), 3u);
    EXPECT_EQ(notifier->sent[0].channel, 1u);
    EXPECT_EQ(notifier->sent[0].to, u"admin@example.com");
    EXPECT_EQ(notifier->sent[0].subject, u"Привет");
    // Without Cc the recipients text ends with the separator.
    EXPECT_EQ(notifier->sent[1].to, u"a@example.com;b@example.com;");
    EXPECT_EQ(notifier->sent[2].channel, 3u);
    EXPECT_EQ(notifier->sent[2].body, notifier->sent[0].body);
}

// ---- The sink object and its connection --------------------------------------------------

// Hands out watchdogs over the shared doubles; can be told to fail.
class [[gnu::visibility("hidden")]] WatchdogFactory final
    : public platform::ComObject<WatchdogFactory, IClassFactory> {
public:
    ComPtr<smtpfake::Config> config;
    ComPtr<smtpfake::Vault> vault;
    ComPtr<smtpfake::Notifier> notifier;
    std::atomic<int> made{0};
    // Set to a failure code, it makes every further activation fail with that code until it is set
    // back.
    std::atomic<HRESULT> answer{S_OK};
    std::mutex mu;
    // Every watchdog handed out (the object store asks for its own too).
    std::vector<ComPtr<smtpfake::Watchdog>> live;

    // Three references are in play: the one from creation, one kept in `live` and the caller's
    // from QueryInterface. The creation reference is released at the end, so the caller and the
    // factory hold one each, and AllReleased depends on exactly that.
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        if (FAILED(answer)) return answer;
        smtpfake::Watchdog* w = nullptr;
        smtpfake::Watchdog::CreateObject(&w);
        w->config = config;
        w->vault = vault;
        w->notifier = notifier;
        ++made;
        {
            // Commands on several threads can activate at the same time, so the list is locked,
            // but only while it is being changed.
            std::lock_guard lock(mu);
            live.emplace_back(w);
        }
        HRESULT hr = w->QueryInterface(riid, ppv);
        w->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override {
        return S_OK;
    }
    // The service process went away: every reference to it answers with failures.
    void KillAll() {
        std::lock_guard lock(mu);
        // The objects are only marked as dead and stay allocated, so pointers still held by the
        // sink remain valid and can report the failure.
        for (auto& w : live) w->alive = false;
    }
    // True when nobody but this factory holds a watchdog.
    bool AllReleased() {
        std::lock_guard lock(mu);
        for (auto& w : live) {
            // Release returns the remaining count, so this pair reads it without changing it; 1
            // means that only `live` holds the object.
            w->AddRef();
            if (w->Release() != 1) return false;
        }
        return true;
    }
};

// Hands out the same scanner double at each activation, so its counts of inits, terms and scans
// run on across reconnections.
class [[gnu::visibility("hidden")]] ScannerFactory final
    : public platform::ComObject<ScannerFactory, IClassFactory> {
public:
    ComPtr<smtpfake::Scanner> scanner;
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return scanner->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override {
        return S_OK;
    }
};

class SmtpSinkObject : public SmtpFilter {
protected:
    void SetUp() override {
        SmtpFilter::SetUp();
        watchdogs = Make<WatchdogFactory>();
        watchdogs->config = config;
        watchdogs->vault = vault;
        watchdogs->notifier = notifier;
        scanners = Make<ScannerFactory>();
        scanners->scanner = scanner;
    }
    // Kept out of SetUp because one test needs the classes to be absent. Multiple use lets one
    // registration serve repeated activations, which reconnecting requires.
    void Serve() {
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, watchdogs.get(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookies[0]),
                  S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_ScannerMgr, scanners.get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookies[1]),
                  S_OK);
    }
    // The class objects are revoked before the base class closes COM. A cookie of 0 means that
    // Serve was not called or did not get that far.
    void TearDown() override {
        for (DWORD c : cookies)
            if (c) CoRevokeClassObject(c);
        SmtpFilter::TearDown();
    }
    HRESULT Command(SmtpEvtFilter* sink) {
        return sink->OnSmtpInCommand(nullptr, nullptr, message.get(), context.get());
    }
    ComPtr<WatchdogFactory> watchdogs;
    ComPtr<ScannerFactory> scanners;
    DWORD cookies[2] = {};
};

// Creation connects to the service, so without registered classes it has to fail and leave the
// pointer null.
TEST_F(SmtpSinkObject, WithoutTheServiceTheSinkCannotBeMade) {
    SmtpEvtFilter* sink = nullptr;
    HRESULT hr = SmtpEvtFilter::CreateObject(&sink);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(sink, nullptr);
}

TEST_F(SmtpSinkObject, ARestartedServiceIsReconnectedAndAnUnreachableOneFailsTheCommand) {
    Serve();
    SmtpEvtFilter* raw = nullptr;
    ASSERT_EQ(SmtpEvtFilter::CreateObject(&raw), S_OK);
    ComPtr<SmtpEvtFilter> sink(raw, false);
    ComPtr<IEventIsCacheable> cacheable;
    ASSERT_EQ(sink.As(&cacheable), S_OK);
    EXPECT_EQ(cacheable->IsCacheable(), S_OK);
    // This pointer is a reference to the sink; kept, it would stop the reset at the end from
    // destroying it.
    cacheable.reset();
    // The connection is made when the sink is created, before the first command.
    EXPECT_EQ(scanner->inits, 1);
    EXPECT_EQ(Command(sink.get()), S_OK);
    EXPECT_EQ(scanner->scans, 1);

    // The service went away and came back: the next message reconnects, once, however
    // many commands race for it.
    watchdogs->KillAll();
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            // COM is set up per thread, so each worker opens and closes it for itself.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            // Each thread has its own message, leaving the sink and the service's doubles as what
            // they share.
            auto m = Make<smtpfake::Message>();
            m->content = "Subject: x\r\n\r\ny\r\n";
            if (sink->OnSmtpInCommand(nullptr, nullptr, m.get(), nullptr) == S_OK) ++ok;
            CoUninitialize();
        });
    // All threads must have finished before the counts below are final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 6);
    // One term for the old connection and a second init for the new one: six commands found the
    // service dead, but only one of them reconnected.
    EXPECT_EQ(scanner->terms, 1);
    EXPECT_EQ(scanner->inits, 2);

    // Gone for good: the command fails with the reason, so the message is not taken.
    watchdogs->KillAll();
    watchdogs->answer = HRESULT(0x80080005);
    EXPECT_EQ(Command(sink.get()), HRESULT(0x80080005));
    // A failed reconnection is not remembered: once activation works again, the next command
    // connects and passes.
    watchdogs->answer = S_OK;
    EXPECT_EQ(Command(sink.get()), S_OK);

    // Destroying the sink releases the service's objects (on its own thread).
    EXPECT_FALSE(watchdogs->AllReleased());
    sink.reset();
    EXPECT_TRUE(watchdogs->AllReleased());
    // Every init, including those of the reconnections, must have its matching term.
    EXPECT_EQ(scanner->terms.load(), scanner->inits.load());
}

// ---- The binding ---------------------------------------------------------------------------

TEST(SmtpSinkRegistration, EveryVirtualServerGetsOneBindingAndLosesItAgain) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    RegisterLibrary("tvgseo", false);
    namespace bind = platform::smtpbind;
    for (const char16_t* id : {u"1", u"2"})
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                           std::u16string(bind::kVirtualServersRoot) + u"\\" + id,
                                           u"DisplayName", u"SMTP"),
                  0);
    ASSERT_EQ(DllRegInterceptor(), S_OK);
    // Switched off between the two registrations, so the second one can be seen to keep the
    // setting and not turn it on again.
    ASSERT_EQ(bind::SetSinkBindingEnabled(kSmtpSinkBindingId, false), 0);
    ASSERT_EQ(DllRegInterceptor(), S_OK);  // again: still one each, switch kept
    auto all = bind::ListBindings(bind::kInboundCommandEvent);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& b : all) {
        EXPECT_EQ(b.id, kSmtpSinkBindingId);
        EXPECT_EQ(b.sinkClass, u"Tvg4esmtp.SmtpEvtFilter");
        EXPECT_EQ(b.displayName, u"TVG4Exchange filter");
        EXPECT_EQ(b.rule, u"_EOD");
        EXPECT_EQ(b.priority, 0u);
        EXPECT_FALSE(b.enabled);
    }
    // A server that lost its binding does not keep the next one bound.
    ASSERT_EQ(bind::RemoveBinding(u"1", bind::kInboundCommandEvent, kSmtpSinkBindingId), 0);
    EXPECT_EQ(DllUnregInterceptor(), S_OK);
    EXPECT_TRUE(bind::ListBindings(bind::kInboundCommandEvent).empty());
    CoUninitialize();
}

}  // namespace
