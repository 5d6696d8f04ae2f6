// Tests of the mail transport and the address resolver: what arrives at a loopback
// capture server (read back by Python's email package) and what a loopback slapd
// resolves names to.
#include "common/notify/cdotransport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com.h"
#include "platform/computer.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "sealing.h"
#include "slapd_fixture.h"
#include "smtp_capture.h"

namespace {

using notify::CDOTransport;
using platform::ToUtf16;
using platform::ToUtf8;

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with "=" for the bytes that
// are lacking: "Ann" gives "QW5u", "A" gives "QQ==".
std::string Base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // The cast matters for Cyrillic text: where char is signed, a UTF-8 byte above 0x7F would
        // be negative and its sign bits would spill over the other digits.
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// A person (or group) with a display name and any number of mail values.
std::string Entry(const std::string& cn, const std::string& display,
                  const std::vector<std::string>& mails, const char* category = "person") {
    // Builds one LDIF record. The double colon after displayName marks a Base64 value, which is
    // how names outside ASCII get into LDIF. The empty line at the end closes the record, so
    // entries can simply be joined.
    std::string e = "dn: cn=" + cn +
                    ",dc=tvg,dc=test\nobjectClass: inetOrgPerson\n"
                    "objectClass: tvgDirectoryObject\ncn: " +
                    cn + "\nsn: " + cn + "\ndisplayName:: " + Base64(display) +
                    "\nobjectCategory: " + category + "\n";
    for (const auto& m : mails) e += "mail: " + m + "\n";
    return e + "\n";
}

// Each entry serves a case below: "Ann Smith" is also the beginning of "Ann Smithson", the twins
// differ in letter case only, "No Mail" and "Two Mails" do not have exactly one address, "Star*"
// holds a wildcard character, and the last entry is a group.
const std::string kDirectory =
    Entry("ivan", "Иван Петров", {"ivan@tvg.test"}) + Entry("ann", "Ann Smith", {"ann@tvg.test"}) +
    Entry("ann2", "Ann Smithson", {"ann2@tvg.test"}) + Entry("twin1", "Twin", {"twin1@tvg.test"}) +
    Entry("twin2", "twin", {"twin2@tvg.test"}) + Entry("nomail", "No Mail", {}) +
    Entry("two", "Two Mails", {"a@tvg.test", "b@tvg.test"}) +
    Entry("star", "Star*", {"star@tvg.test"}) +
    Entry("admins", "Администраторы", {"admins@tvg.test"}, "group");

// Keeps the machine state the cases depend on in the registry: the relay key and the domain role
// key. A case that needs a relay or a domain sets it up itself, before the transport is
// initialised or a name is resolved.
class NotifyMailTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // Each case starts from a machine that has no relay and joined no domain, also
        // when the cases run in one program.
        for (const char16_t* key :
             {notify::kMailRelayKey, u"SYSTEM\\CurrentControlSet\\Control\\DsRole"})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, key);
        // Paired with the CoUninitialize in TearDown, so each case has COM for its own duration.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override { CoUninitialize(); }

    // Writes only Host and Port. SetUp removed the key, so the other settings keep their defaults:
    // no STARTTLS and no login. The address counts as loopback, which is why the login case can
    // send its password without STARTTLS.
    void UseRelay(int port) {
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host",
                                           u"127.0.0.1"),
                  0);
        ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                          DWORD(port)),
                  0);
    }
    // This computer joins the domain tvg.test, served by the slapd.
    void JoinDomain(const directorytest::Slapd& slapd) {
        // These are the values under the key that SetUp deletes, so the membership ends with the
        // case. ASSERT_EQ returns from this helper only; the calling test goes on after a failure
        // here.
        for (auto [name, value] :
             {std::pair{u"DomainNameDns", u"tvg.test"}, std::pair{u"DomainForestName", u"tvg.test"},
              std::pair{u"DomainNameFlat", u"TVG"}})
            ASSERT_EQ(
                platform::reg::SetString(
                    HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\DsRole", name, value),
                0);
        // The same slapd answers for the domain on both the LDAP port and the global catalog port.
        slapd.MapHost(u"tvg.test", 389);
        slapd.MapHost(u"tvg.test", platform::ldap::kGlobalCatalogPort);
    }
    // NotifyMessage duplicates the four strings, so the originals can be freed before the send.
    // The message is moved into the transport, which then owns the copies.
    static HRESULT SendOne(CDOTransport& t, const char16_t* from, const char16_t* to,
                           const char16_t* subject, const char16_t* body) {
        BSTR f = SysAllocString(from), r = SysAllocString(to), s = SysAllocString(subject),
             b = SysAllocString(body);
        NotifyMessage m(1, f, r, s, b);
        SysFreeString(f);
        SysFreeString(r);
        SysFreeString(s);
        SysFreeString(b);
        return t.Send(std::move(m));
    }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave the test running.
#define REQUIRE_DAEMONS()                                                                \
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed"; \
    if (!directorytest::SlapdInstalled()) GTEST_SKIP() << "slapd not installed"

TEST_F(NotifyMailTransport, RussianNotificationArrivesWellFormedAtResolvedRecipients) {
    REQUIRE_DAEMONS();
    smtptest::CaptureServer capture;
    directorytest::Slapd slapd(kDirectory);
    UseRelay(capture.port());
    JoinDomain(slapd);

    CDOTransport t;
    ASSERT_EQ(t.Init(), S_OK);
    // The list mixes a person, a plain address with spaces around it, a name the directory does
    // not have, and a group. The unknown name must drop out without failing the send.
    ASSERT_EQ(SendOne(t, u"av-notify@tvg.test",
                      u"Иван Петров; admin@example.test ;Nobody Known;Администраторы",
                      u"Обнаружен вредоносный объект: «EICAR» в письме",
                      u"Первая строка\r\nВторая строка\nтретья"),
              S_OK);
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& m = got[0];
    EXPECT_EQ(m.Get("defects"), "0");
    EXPECT_EQ(m.Get("headers_ascii"), "1");
    EXPECT_EQ(m.Get("subject"), "Обнаружен вредоносный объект: «EICAR» в письме");
    // The charset name in an encoded word may be written in either case, so the raw header is
    // lowered before the comparison.
    EXPECT_EQ(
        platform::ToUtf8(platform::AsciiLower(ToUtf16(m.Get("raw_subject")))).rfind("=?utf-8?", 0),
        0u)
        << m.Get("raw_subject");
    EXPECT_EQ(m.Get("mail_from"), "av-notify@tvg.test");
    // Address headers are read back as "display name|address"; nothing before the bar means the
    // address stands without a name.
    EXPECT_EQ(m.All("from"), std::vector<std::string>{"|av-notify@tvg.test"});
    // Three recipients from four pieces, in the order of the list. The To header must show the
    // same three, with the directory names beside the resolved addresses.
    EXPECT_EQ(m.All("rcpt"),
              (std::vector<std::string>{"ivan@tvg.test", "admin@example.test", "admins@tvg.test"}));
    EXPECT_EQ(m.All("to"),
              (std::vector<std::string>{"Иван Петров|ivan@tvg.test", "|admin@example.test",
                                        "Администраторы|admins@tvg.test"}));
    EXPECT_EQ(m.Get("content_type"), "text/plain");
    EXPECT_EQ(m.Get("charset"), "utf-8");
    // The bare line feed before the third line must arrive as CR LF, like the one that was already
    // written so.
    EXPECT_NE(m.Get("body").find("Первая строка\r\nВторая строка\r\nтретья"), std::string::npos)
        << m.Get("body");
    EXPECT_FALSE(m.Get("date").empty());
    EXPECT_FALSE(m.Get("message_id").empty());
}

// Calls ResolveAddress directly, so neither a relay nor Init is needed. In the result a resolved
// name is replaced by its address, an unknown or ambiguous one stays as text, and an entry without
// exactly one address vanishes. Every piece that remains is followed by ";".
TEST_F(NotifyMailTransport, ResolutionKeepsUnsafeAndAmbiguousNamesOutOfTheRecipients) {
    REQUIRE_DAEMONS();
    directorytest::Slapd slapd(kDirectory);
    JoinDomain(slapd);
    CDOTransport t;
    struct Case {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        // unknown first, then a name the domain's directory resolves
        {u"Unknown Person;Иван Петров", u"Unknown Person;ivan@tvg.test;"},
        // begins like two entries, equals one
        {u"Ann Smith", u"ann@tvg.test;"},
        // two entries carry the name (case aside): none of them
        {u"Twin", u"Twin;"},
        // a wildcard is a name, not a pattern
        {u"*", u"*;"},
        {u"Star*", u"star@tvg.test;"},
        // a filter cannot be widened from inside a value
        {u"x)(displayName=*", u"x)(displayName=*;"},
        // found without an address, or with two: nothing to send to
        {u"No Mail", u""},
        {u"Two Mails", u""},
        // an address is used as written, never looked up
        {u" ann@tvg.test ;; Ivan@Elsewhere.test", u"ann@tvg.test;Ivan@Elsewhere.test;"},
        {u"", u""},
    };
    // The input is printed with a mismatch, as all rows share this one check.
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(t.ResolveAddress(c.in)), ToUtf8(c.out)) << ToUtf8(c.in);

    // Asks the resolver itself, which tells apart what the list form does not: an ambiguous name
    // has its own error, and an empty name is an invalid argument. GetDomainName comes first to
    // find the domain. Neither failure may add to `found`.
    std::vector<std::u16string> found;
    notify::AddressResolver r;
    ASSERT_EQ(r.GetDomainName(), S_OK);
    EXPECT_EQ(r.Resolve(u"Twin", &found), notify::RESOLVER_E_AMBIGUOUS);
    EXPECT_EQ(r.Resolve(u"", &found), E_INVALIDARG);
    EXPECT_TRUE(found.empty());
}

// SetUp removed the domain role and JoinDomain is not called, so GetDomainName fails and no name
// can be looked up. The names survive as text; only the space around a piece goes and the closing
// ";" is added.
TEST_F(NotifyMailTransport, WithoutDomainTheListPassesUnchanged) {
    CDOTransport t;
    EXPECT_EQ(ToUtf8(t.ResolveAddress(u"Иван Петров; a@b.test")), "Иван Петров;a@b.test;");
    notify::AddressResolver r;
    EXPECT_TRUE(FAILED(r.GetDomainName()));
}

TEST_F(NotifyMailTransport, HeaderValuesCannotAddHeadersOrRecipients) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    smtptest::CaptureServer capture;
    UseRelay(capture.port());
    CDOTransport t;
    ASSERT_EQ(t.Init(), S_OK);
    // A sender text that is no address once cleaned is refused.
    EXPECT_EQ(SendOne(t, u"ZTR\r\nBcc: thief@evil.test", u"to@tvg.test", u"s", u"b"), E_INVALIDARG);
    // Of the three pieces in the To text only the first is an address without a line break. The
    // subject carries CR, LF and an escape character as well, to be checked after delivery.
    ASSERT_EQ(SendOne(t, u"ZTR", u"to@tvg.test;x\r\nBcc: thief2@evil.test;a\r\nb@evil.test",
                      u"Вирус\r\nBcc: thief3@evil.test\n\x1b[31m", u"body"),
              S_OK);
    auto got = capture.WaitFor(1);
    // One message for two sends: the refused sender above must not have reached the relay.
    ASSERT_EQ(got.size(), 1u);
    const auto& m = got[0];
    // Pieces with line breaks are no addresses: they neither join nor add recipients.
    EXPECT_EQ(m.All("rcpt"), std::vector<std::string>{"to@tvg.test"});
    EXPECT_EQ(m.All("to"), std::vector<std::string>{"|to@tvg.test"});
    // The control characters are removed and the printable rest is kept, so "Bcc:" ends up as
    // plain text inside the subject and starts no header line of its own.
    EXPECT_EQ(m.Get("subject"), "ВирусBcc: thief3@evil.test[31m");
    EXPECT_EQ(m.Get("defects"), "0");
    // An unqualified sender is qualified with this computer's name.
    WCHAR host[256];
    // Goes in as the capacity of the buffer and comes back as the length without the closing null,
    // which is what the string below is built from.
    DWORD size = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, host, &size));
    EXPECT_EQ(m.Get("mail_from"), "ZTR@" + ToUtf8(std::u16string(host, size)));
}

// Punycode labels that do not decode and encode back: GMime would write them decoded.
TEST_F(NotifyMailTransport, AnAddressNotWrittenAsGivenStaysOutOfTheHeader) {
    // Builds the message without sending it, so the case needs no capture server, no relay setting
    // and no Init.
    auto build = [](const char16_t* from, const char16_t* to, notify::MailEnvelope* mail) {
        BSTR f = SysAllocString(from), t = SysAllocString(to), s = SysAllocString(u"s"),
             b = SysAllocString(u"b");
        NotifyMessage m(1, f, t, s, b);
        for (BSTR x : {f, t, s, b}) SysFreeString(x);
        CDOTransport transport;
        return transport.BuildMessage(m, mail);
    };
    notify::MailEnvelope mail;
    ASSERT_EQ(build(u"n@tvg.test", u"a@b.xn--t1est;ok@xn--e1afmkfd.xn--p1ai", &mail), S_OK);
    // Both addresses stay in the envelope, so the mail is still addressed to both; only the To
    // header leaves out the one that would be written differently.
    EXPECT_EQ(mail.recipients,
              (std::vector<std::u16string>{u"a@b.xn--t1est", u"ok@xn--e1afmkfd.xn--p1ai"}));
    // The first empty line ends the headers. Every byte before it must be ASCII, which a decoded
    // label would break.
    const std::string head = mail.data.substr(0, mail.data.find("\r\n\r\n"));
    for (char c : head) ASSERT_LT(static_cast<unsigned char>(c), 0x80u) << head;
    EXPECT_NE(head.find("\r\nTo: ok@xn--e1afmkfd.xn--p1ai\r\n"), std::string::npos) << head;
    // A sender written otherwise gives no message.
    EXPECT_EQ(build(u"n@b.xn--t1est", u"ok@tvg.test", &mail), E_INVALIDARG);
}

TEST_F(NotifyMailTransport, RefusedRecipientsFailTheSendOnlyWhenNoneIsLeft) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    // The server is told to refuse one address; the two empty strings leave it without a login, in
    // contrast to the login case.
    smtptest::CaptureServer capture({{"bad@tvg.test"}, "", ""});
    UseRelay(capture.port());
    CDOTransport t;
    ASSERT_EQ(t.Init(), S_OK);
    HRESULT hr = SendOne(t, u"n@tvg.test", u"bad@tvg.test", u"s", u"b");
    EXPECT_TRUE(FAILED(hr));
    // The mask clears the low byte and bits 12 to 15, so the check accepts any error of the
    // MAIL_E_SMTP family and does not depend on the exact reply code.
    EXPECT_EQ(hr & 0xFFFF0F00, notify::MAIL_E_SMTP(0) & 0xFFFF0F00);
    // One accepted recipient is enough for success; the refused one is not reported to the caller.
    EXPECT_EQ(SendOne(t, u"n@tvg.test", u"bad@tvg.test;good@tvg.test", u"s", u"b"), S_OK);
    // Nothing deliverable at all is refused before the relay is asked.
    EXPECT_EQ(SendOne(t, u"n@tvg.test", u"Just A Name", u"s", u"b"), E_INVALIDARG);
    // Of three sends only the middle one may arrive, and with the accepted recipient alone.
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].All("rcpt"), std::vector<std::string>{"good@tvg.test"});
}

TEST_F(NotifyMailTransport, LoginUsesThePasswordSealedInTheRegistry) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    smtptest::CaptureServer capture({{}, "relayuser", "s3cret pass"});
    UseRelay(capture.port());
    // With no User value set the transport does not log in, and this server demands a login, so
    // the send must fail.
    CDOTransport none;
    ASSERT_EQ(none.Init(), S_OK);
    EXPECT_TRUE(FAILED(SendOne(none, u"n@tvg.test", u"x@tvg.test", u"s", u"b")));

    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"User", u"relayuser"),
        0);
    // Written in the clear by hand: sealed in place on first use.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Password",
                                       u"s3cret pass"),
              0);
    CDOTransport t;
    // The sealing is checked straight after Init and before any send: the relay settings, with the
    // password, are read here.
    ASSERT_EQ(t.Init(), S_OK);
    auto stored = platform::reg::GetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Password");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(outsidecfg::IsSealed(*stored));
    EXPECT_EQ(stored->find(u"s3cret"), std::u16string::npos);
    EXPECT_EQ(SendOne(t, u"n@tvg.test", u"x@tvg.test", u"s", u"b"), S_OK);

    // Replaces the stored password through the sealing function. A new transport is used, so that
    // its Init reads the changed value.
    ASSERT_EQ(notify::StoreMailRelayPassword(u"wrong"), S_OK);
    CDOTransport wrong;
    ASSERT_EQ(wrong.Init(), S_OK);
    EXPECT_TRUE(FAILED(SendOne(wrong, u"n@tvg.test", u"x@tvg.test", u"s", u"b")));

    // Three transports tried to send; only the one with the right password may have delivered.
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Get("login"), "relayuser");
}

TEST_F(NotifyMailTransport, AttachmentsAndCopiesGoWithTheNextSendOnly) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    smtptest::CaptureServer capture;
    UseRelay(capture.port());
    // The file name is not ASCII, so the check below also covers how the attachment's name is
    // encoded.
    std::string file = platform::testing::WriteFile("reports/отчёт.html", "<p>report</p>");
    CDOTransport t;
    // Before Init a send gives E_ABORT. The null arguments below are refused without spoiling the
    // copies and attachment that are set afterwards.
    EXPECT_EQ(SendOne(t, u"n@tvg.test", u"x@tvg.test", u"s", u"b"), E_ABORT);
    ASSERT_EQ(t.Init(), S_OK);
    EXPECT_EQ(t.SetCC(nullptr), E_INVALIDARG);
    EXPECT_EQ(t.AddAttachment(nullptr), E_INVALIDARG);
    ASSERT_EQ(t.SetCC(u"copy@tvg.test"), S_OK);
    ASSERT_EQ(t.AddAttachment(ToUtf16(file).c_str()), S_OK);
    ASSERT_EQ(SendOne(t, u"n@tvg.test", u"x@tvg.test", u"Отчёт", u"см. вложение"), S_OK);
    // The same transport sends again with nothing set in between. Copies or attachments left over
    // from the first send would show up in the second message.
    ASSERT_EQ(SendOne(t, u"n@tvg.test", u"x@tvg.test", u"again", u"plain"), S_OK);
    auto got = capture.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Get("content_type"), "multipart/mixed");
    EXPECT_EQ(got[0].Get("body"), "см. вложение");
    EXPECT_EQ(got[0].All("attachment"), std::vector<std::string>{"отчёт.html|<p>report</p>"});
    EXPECT_EQ(got[0].All("cc"), std::vector<std::string>{"|copy@tvg.test"});
    // Copy recipients join the envelope after those of To; a Cc header alone would not get the
    // mail to them.
    EXPECT_EQ(got[0].All("rcpt"), (std::vector<std::string>{"x@tvg.test", "copy@tvg.test"}));
    EXPECT_EQ(got[0].Get("defects"), "0");
    // Without an attachment the mail is a single text part again, not a multipart with one part.
    EXPECT_EQ(got[1].Get("content_type"), "text/plain");
    EXPECT_TRUE(got[1].All("cc").empty());
    EXPECT_EQ(got[1].All("rcpt"), std::vector<std::string>{"x@tvg.test"});
}

// A report's copy recipients, written as names, resolve as the same names in To do.
TEST_F(NotifyMailTransport, CopiesGivenAsDisplayNamesResolveAsInTo) {
    REQUIRE_DAEMONS();
    smtptest::CaptureServer capture;
    directorytest::Slapd slapd(kDirectory);
    UseRelay(capture.port());
    JoinDomain(slapd);
    CDOTransport t;
    ASSERT_EQ(t.Init(), S_OK);
    // The list has a group name, a plain address after a space and a person's name, so it covers
    // looked-up and literal pieces together.
    ASSERT_EQ(t.SetCC(u"Администраторы; copy@tvg.test;Ann Smith"), S_OK);
    ASSERT_EQ(SendOne(t, u"n@tvg.test", u"Иван Петров", u"Отчёт", u"b"), S_OK);
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].All("to"), std::vector<std::string>{"Иван Петров|ivan@tvg.test"});
    EXPECT_EQ(got[0].All("cc"),
              (std::vector<std::string>{"Администраторы|admins@tvg.test", "|copy@tvg.test",
                                        "Ann Smith|ann@tvg.test"}));
    // The recipient of To comes first, then the copies in the order they were given to SetCC.
    EXPECT_EQ(got[0].All("rcpt"), (std::vector<std::string>{"ivan@tvg.test", "admins@tvg.test",
                                                            "copy@tvg.test", "ann@tvg.test"}));
}

TEST_F(NotifyMailTransport, RelaySettingIsChecked) {
    // "/" and "?" are outside the characters IsHostText allows, so Load fails and Init passes its
    // E_INVALIDARG on. In a URL they would begin a path and a query.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host",
                                       u"relay.test/evil?x"),
              0);
    CDOTransport t;
    EXPECT_EQ(t.Init(), E_INVALIDARG);
    notify::MailRelaySettings s;
    // An IPv6 literal passes because ":" is allowed. Url puts brackets around a host with a colon,
    // to keep it apart from the port; 25 is the default, as no Port was written.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"::1"),
              0);
    ASSERT_EQ(s.Load(), S_OK);
    EXPECT_EQ(s.Url(), "smtp://[::1]:25");
    EXPECT_TRUE(s.IsLoopback());

    // A password is not handed to a relay elsewhere over a plain connection.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host",
                                       u"relay.invalid"),
              0);
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"User", u"u"),
              0);
    ASSERT_EQ(notify::StoreMailRelayPassword(u"p"), S_OK);
    CDOTransport plain;
    // Init succeeds, since the settings are valid in themselves; the refusal comes at the send.
    // E_ACCESSDENIED rather than a connection error shows that the rule was applied, as names
    // under .invalid never resolve.
    ASSERT_EQ(plain.Init(), S_OK);
    EXPECT_EQ(SendOne(plain, u"n@tvg.test", u"x@tvg.test", u"s", u"b"), E_ACCESSDENIED);
}

}  // namespace
