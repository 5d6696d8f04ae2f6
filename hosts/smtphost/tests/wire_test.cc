// The SMTP host as a real process, seen from the wire: real clients (swaks, Python's
// smtplib, a plain socket), the test sink bound in place of the filter, Maildir
// delivery and relaying to a real next hop.
#include <fcntl.h>

#include <cstring>

#include "hostfixture.h"

namespace {

using namespace smtphost_test;

// Lines end in a bare LF, the form in which the stored file is compared. The body holds what a
// transfer can easily damage: 8-bit UTF-8, lines that start with one dot, two dots, or a dot and a
// tab, and an empty line in the middle.
const char kPlain[] =
    "From: Sender <a@b.test>\n"
    "To: user@example.test\n"
    "Subject: plain %CLIENT%\n"
    "Message-ID: <%CLIENT%@b.test>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.\n"
    ".a line that starts with a dot\n"
    "..two dots\n"
    ".\tdot and tab\n"
    "\n"
    "last line\n";

std::string PlainFor(const std::string& client) {
    std::string m = kPlain;
    // The search starts from the beginning after each replacement, so it ends only if the client
    // name does not itself contain the placeholder. The 8 is the length of "%CLIENT%", which
    // occurs in the Subject and in the Message-ID.
    for (size_t at; (at = m.find("%CLIENT%")) != std::string::npos;) m.replace(at, 8, client);
    return m;
}

// A message for the scripted sink: X-Test-Sink names what it answers.
std::string Scripted(const std::string& mode, bool withId = true) {
    std::string m = "Subject: " + mode + "\r\n";
    if (withId) m += "Message-ID: <" + mode + "@b.test>\r\n";
    m += "X-Test-Sink: " + mode + "\r\n\r\nbody\r\n";
    return m;
}

// One transaction for user@example.test up to its final dot, the scripted sink told to
// answer by `mode`; the answer is the caller's to read.
void SendScripted(Client& c, const std::string& mode) {
    // A failed ASSERT returns from this helper but not from the test that called it, which is why
    // the callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(c.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    ASSERT_EQ(c.Command("RCPT TO:<user@example.test>").substr(0, 3), "250");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    ASSERT_TRUE(c.Send(Scripted(mode) + ".\r\n"));
}

class SmtpHostWire : public HostTest {};

TEST_F(SmtpHostWire, PlainMailFromSwaksAndSmtplibIsStoredByteIdenticalBehindTheTraceField) {
    StartHost();
    std::string swaksMessage = PlainFor("swaks");
    // swaks ends the data with a line end of its own.
    std::string file =
        platform::testing::WriteFile("swaks.eml", swaksMessage.substr(0, swaksMessage.size() - 1));
    Output s =
        Capture({"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--from", "a@b.test",
                 "--to", "user@example.test", "--data", "@" + file, "--helo", "swaks.example"});
    ASSERT_EQ(s.code, 0) << s.text;
    // swaks marks a reply it takes as success with "<-" and one it takes as an error with "<**";
    // the checks on its output here and in the next test rest on that.
    EXPECT_NE(s.text.find("<-  250 2.0.0 Ok: queued as "), std::string::npos) << s.text;

    std::string pyMessage = PlainFor("smtplib");
    std::string pyFile = platform::testing::WriteFile("smtplib.eml", pyMessage);
    // smtplib sends a bytes message with its line ends as they are, so the script turns LF into
    // CRLF first. It doubles leading dots on its own, and BODY=8BITMIME declares the non-ASCII
    // body.
    Output p = Capture({"/usr/bin/python3", "-c",
                        "import smtplib, sys\n"
                        "msg = open(sys.argv[2], 'rb').read().replace(b'\\n', b'\\r\\n')\n"
                        "with smtplib.SMTP('127.0.0.1', int(sys.argv[1])) as s:\n"
                        "    s.ehlo('smtplib.example')\n"
                        "    s.sendmail('a@b.test', ['user@example.test'], msg,\n"
                        "               mail_options=['BODY=8BITMIME'])\n",
                        std::to_string(port), pyFile});
    ASSERT_EQ(p.code, 0) << p.text;

    auto files = Delivered();
    ASSERT_EQ(files.size(), 2u);
    std::string first = Slurp(files[0]), second = Slurp(files[1]);
    // The order in which the two files are listed is not relied on: the one that mentions swaks is
    // put first, since the trace check below holds for that one alone.
    if (first.find("swaks") == std::string::npos) std::swap(first, second);
    // Equality with the LF original shows three things at once: CRLF was turned back into LF, the
    // dots doubled for the wire were undone, and the 8-bit bytes were left as they were.
    EXPECT_EQ(WithoutTrace(first), swaksMessage);
    EXPECT_EQ(WithoutTrace(second), pyMessage);
    std::string trace = "Received: from swaks.example ([127.0.0.1])\n\tby ";
    EXPECT_EQ(first.substr(0, trace.size()), trace);
    EXPECT_NE(first.find("\tby mx.example.test (tvgsmtphost) with ESMTP id "), std::string::npos);
    EXPECT_EQ(host.Stop(), 0) << Slurp(hostLog);
}

TEST_F(SmtpHostWire, TheSinksAnswerReachesTheClientAndTheMessageIsNotDelivered) {
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    // One row is one message on its own connection. In the "inject" row the sink's text has to
    // arrive as a well-formed two-line reply, "550-" and then "550 ", with a question mark where a
    // control character would otherwise reach the client's terminal.
    struct Case {
        std::string mode;
        // False leaves out the Message-ID. The two "drop" rows differ in just this: with an id the
        // client reads a 250 that quotes it, without one a 421.
        bool withId;
        std::string reply;  // whole, or its start when `prefix`
        bool prefix;
        // Whether the server ends the connection after its answer. Where it does not, the session
        // must still be usable, which the loop checks with a NOOP.
        bool closed;
    } cases[] = {
        {"reject", true, "550 5.7.1 Requested action not taken: message refused\r\n", false, false},
        {"drop", true, "250 2.6.0 <drop@b.test> Queued mail for delivery\r\n", false, true},
        {"drop", false, "421 5.1.0 Dropping connection due to an error on this server\r\n", false,
         true},
        {"fail", true, "451 4.3.0 ", true, false},
        {"throw", true, "451 4.3.0 ", true, false},
        {"garbage", true, "451 4.3.0 ", true, false},
        {"inject", true, "550-5.7.1 bad?thing\r\n550 5.7.1 ?[31mred\r\n", false, false},
    };
    // A new client is needed for each row, because the "drop" rows leave their connection closed.
    for (const Case& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.ok());
        Greeted(client);
        std::string reply =
            client.SendMail("a@b.test", {"user@example.test"}, Scripted(c.mode, c.withId));
        // The 451 rows fix just the code and the enhanced status, the ten characters "451 4.3.0 ",
        // and leave the text after them open.
        if (c.prefix)
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.mode;
        else
            EXPECT_EQ(reply, c.reply) << c.mode;
        if (c.closed) {
            EXPECT_TRUE(client.ClosedByServer()) << c.mode;
        } else {
            EXPECT_EQ(client.Command("NOOP").substr(0, 3), "250") << c.mode;
        }
    }
    // This covers the "drop" row that was answered 250 as well: the client is told the mail is
    // queued, yet nothing is stored.
    EXPECT_TRUE(Delivered().empty());

    // swaks sees the same on the wire.
    std::string reject = platform::testing::WriteFile("reject.eml", Scripted("reject"));
    Output s = Capture({"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--from",
                        "a@b.test", "--to", "user@example.test", "--data", "@" + reject});
    EXPECT_NE(s.text.find("<** 550 5.7.1 Requested action not taken: message refused"),
              std::string::npos)
        << s.text;
    std::string drop = platform::testing::WriteFile("drop.eml", Scripted("drop"));
    s = Capture({"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--from", "a@b.test",
                 "--to", "user@example.test", "--data", "@" + drop});
    EXPECT_NE(s.text.find("<-  250 2.6.0 <drop@b.test> Queued mail for delivery"),
              std::string::npos)
        << s.text;
    // The session is gone: swaks's QUIT finds no one to answer it.
    EXPECT_EQ(s.text.find("<-  221"), std::string::npos) << s.text;
    EXPECT_TRUE(Delivered().empty());
    EXPECT_EQ(host.Stop(), 0) << Slurp(hostLog);
}

TEST_F(SmtpHostWire, TheSinkSeesTheMessageAsTheFilterReadsItAndWhatItLeavesIsDelivered) {
    Sz(u"TrustedNetworks", "127.0.0.0/8");
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    Client c(port);
    Greeted(c);
    std::string content =
        "Subject: =?utf-8?Q?hi_there?=\r\nMessage-ID: <p@b.test>\r\nCc: c@d.test\r\n\r\nbody\r\n";
    ASSERT_EQ(c.SendMail("a@b.test", {"user@example.test", "B@Example.test"}, content).substr(0, 3),
              "250");
    // The content names no X-Test-Sink, and the sink logs it as mode=pass. The subject is logged
    // undecoded, so the first "=" is the log's own separator and the second belongs to the encoded
    // word. The size counts the content with its CRLFs, without the final dot or the trace field.
    std::string expected =
        "mode=pass from=a@b.test to=user@example.test;B@Example.test "
        "subject==?utf-8?Q?hi_there?= msgid=<p@b.test> cc=c@d.test size=" +
        std::to_string(content.size()) +
        " crlf=1 trusted=1 ip=127.0.0.1 helo=client.example msgip=127.0.0.1 "
        "level=- arrival=1";
    EXPECT_NE(Slurp(sinkLog).find(expected), std::string::npos) << Slurp(sinkLog);
    EXPECT_EQ(Delivered("example.test/b").size(), 1u);

    // A message the sink marks as junk goes to the junk folder, its level in the trace:
    // the junk level the sink named decides, with no value of the server's to keep in
    // step. A level without one is the server's JunkThreshold's, none by default.
    ASSERT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("junk")).substr(0, 3), "250");
    auto junk = FilesIn(mail + "/example.test/user/.Junk/unscanned");
    ASSERT_EQ(junk.size(), 1u);
    EXPECT_NE(Slurp(junk[0]).find("\t(spam level 5);\n"), std::string::npos) << Slurp(junk[0]);
    ASSERT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("level")).substr(0, 3), "250");
    // The "level" message stays out of the junk folder, which still holds the one file from
    // before. The inbox now has two: the first message and this one.
    EXPECT_EQ(FilesIn(mail + "/example.test/user/.Junk/unscanned").size(), 1u);
    EXPECT_EQ(Delivered().size(), 2u);

    // What the sink wrote into the content is what is stored.
    ASSERT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("rewrite")).substr(0, 3),
              "250");
    auto files = Delivered();
    ASSERT_EQ(files.size(), 3u);
    std::string rewritten;
    // The rewritten message is found by its header, not by its place in the list, since three
    // files lie in the inbox and their order is not relied on.
    for (const auto& f : files)
        if (Slurp(f).find("X-Test-Sink: rewrite") != std::string::npos) rewritten = Slurp(f);
    // The added line comes first and the rest follows unchanged, with CRLF stored as LF here too.
    EXPECT_EQ(WithoutTrace(rewritten),
              "X-Rewritten: yes\nSubject: rewrite\nMessage-ID: "
              "<rewrite@b.test>\nX-Test-Sink: rewrite\n\nbody\n");

    // The sink said it may be kept: one object served all four messages.
    std::string log = Slurp(sinkLog);
    // Stepping one character past each match keeps the search from finding the same "created"
    // again.
    size_t created = 0;
    for (size_t at = 0; (at = log.find("created", at)) != std::string::npos; ++at) ++created;
    EXPECT_EQ(created, 1u) << log;
    EXPECT_EQ(host.Stop(), 0) << Slurp(hostLog);
}

TEST_F(SmtpHostWire, WithNoBindingForThisServerTheMailPassesAndAnUncreatableSinkFailsIt) {
    RegisterSinks();
    // The first binding is switched off and the second has source 2 instead of 1. The message sent
    // below asks for "reject", so a sink wrongly picked through either one would show as a 550 in
    // place of the 250.
    Bind(u"SmtpHostTest.ScriptedSink", u"1", false, u"{DISABLED}");
    Bind(u"SmtpHostTest.ScriptedSink", u"2", true, u"{OTHER-SERVER}");
    StartHost();
    Client c(port);
    Greeted(c);
    EXPECT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("reject")).substr(0, 4),
              "250 ");
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(Slurp(sinkLog).find("mode="), std::string::npos);

    // Bound, but its class is not there: the mail is not accepted unchecked.
    Bind(u"SmtpHostTest.Missing", u"1", true, u"{MISSING}");
    // The host has been running since before this binding was added, and the client is still in
    // the same session, so the 451 also shows that a change of bindings takes effect without a
    // restart.
    EXPECT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("pass")).substr(0, 10),
              "451 4.3.0 ");
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(host.Stop(), 0) << Slurp(hostLog);
}

TEST_F(SmtpHostWire, MailIsAcceptedOnlyForLocalDomainsOrFromRelayNetworks) {
    StartHost();
    Client c(port);
    Greeted(c);
    ASSERT_EQ(c.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    // The reply is compared over its own length, so a short one such as "554 5.7.1 " checks just
    // the codes. The second row has the local domain as the front part of a foreign one and must
    // be refused like any other foreign domain.
    struct Case {
        const char* rcpt;
        const char* reply;
    } cases[] = {
        {"<user@other.test>", "554 5.7.1 <user@other.test>: Relay access denied"},
        {"<user@example.test.other.test>", "554 5.7.1 "},
        {"<a/b@example.test>", "550 5.1.3 <a/b@example.test>: Recipient address rejected"},
        {"<\"a b\"@example.test>", "550 5.1.3 "},
        {"<.x@example.test>", "501 5.1.3 "},
        {"<User@Example.TEST>", "250 2.1.5 Ok"},
        {"<postmaster>", "250 2.1.5 Ok"},
    };
    // All recipients belong to the one transaction opened above. A refused one must leave it open,
    // so that the last two rows are accepted and the single DATA below delivers to both.
    for (const Case& k : cases) {
        std::string r = c.Command(std::string("RCPT TO:") + k.rcpt);
        EXPECT_EQ(r.substr(0, std::strlen(k.reply)), k.reply) << k.rcpt;
    }
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    c.Send("Subject: x\r\n\r\nx\r\n.\r\n");
    EXPECT_EQ(c.Reply().substr(0, 3), "250");
    EXPECT_EQ(Delivered("example.test/user").size(), 1u);
    EXPECT_EQ(Delivered("example.test/postmaster").size(), 1u);
    EXPECT_FALSE(fs::exists(mail + "/other.test"));
    host.Stop();

    // Clients of a relay network may send anywhere.
    Sz(u"RelayNetworks", "127.0.0.0/8");
    // The recipient is listed as well, so that the mailbox rule does not get in the way and the
    // relay network is what decides.
    Sz(u"Mailboxes", "user@other.test");
    StartHost();
    Client d(port);
    Greeted(d);
    EXPECT_EQ(d.SendMail("a@b.test", {"user@other.test"}, "x\r\n").substr(0, 3), "250");
    EXPECT_EQ(Delivered("other.test/user").size(), 1u);
}

TEST_F(SmtpHostWire, OnlyMailboxesThatExistOrAreListedTakeMail) {
    // The entry is in mixed case on purpose: the recipient is given in lower case below, and the
    // mailbox made for it is in lower case too.
    Sz(u"Mailboxes", "New.Hire@example.test");
    StartHost();
    Client c(port);
    Greeted(c);
    ASSERT_EQ(c.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    EXPECT_EQ(c.Command("RCPT TO:<nobody@example.test>").substr(0, 40),
              "550 5.1.1 <nobody@example.test>: Recipie");
    EXPECT_EQ(c.Command("RCPT TO:<USER@example.test>").substr(0, 3), "250");
    EXPECT_EQ(c.Command("RCPT TO:<new.hire@example.test>").substr(0, 3), "250");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    c.Send("Subject: x\r\n\r\nx\r\n.\r\n");
    EXPECT_EQ(c.Reply().substr(0, 3), "250");
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(Delivered("example.test/new.hire").size(), 1u);
    EXPECT_FALSE(fs::exists(mail + "/example.test/nobody"));
    // Made-up names by the hundred make no mailbox.
    ASSERT_EQ(c.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    std::string pipelined;
    for (int i = 0; i < 15; ++i)
        pipelined += "RCPT TO:<made-up" + std::to_string(i) + "@example.test>\r\n";
    // All fifteen commands go out in one write and the answers are read afterwards. Each must
    // still be 550 5.1.1, so a run of refusals may not change the answer or end the session.
    c.Send(pipelined);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(c.Reply().substr(0, 9), "550 5.1.1");
    size_t boxes = 0;
    for (auto& e : fs::directory_iterator(mail + "/example.test")) boxes += e.is_directory();
    EXPECT_EQ(boxes, 4u);  // user, b, postmaster and the listed new.hire
}

TEST_F(SmtpHostWire, AClientThatClosesRightAfterItsDataGetsNoDelivery) {
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    {
        Client c(port);
        Greeted(c);
        // The sink takes its time; the client does not wait for the answer.
        ASSERT_NO_FATAL_FAILURE(SendScripted(c, "slow"));
        ::shutdown(c.fd(), SHUT_WR);
        // SHUT_WR closes just the sending side: the server sees the end of the stream, but its
        // answer can still be read here. The 451 tells the client that the mail was not taken,
        // which agrees with the empty mailbox checked below.
        std::string answer = c.Reply(20s);
        EXPECT_EQ(answer.substr(0, 9), "451 4.3.0") << answer;
    }
    EXPECT_TRUE(WaitFor([&] {
        return Slurp(hostLog).find("the client closed before the answer, not delivered") !=
               std::string::npos;
    })) << Slurp(hostLog);
    EXPECT_TRUE(Delivered().empty());
    // One that waits for it gets its message delivered.
    Client d(port);
    Greeted(d);
    EXPECT_EQ(d.SendMail("a@b.test", {"user@example.test"}, Scripted("slow")).substr(0, 3), "250");
    EXPECT_EQ(Delivered().size(), 1u);
}

// Descriptors, threads and resident memory of a process.
struct Usage {
    size_t fds = 0, threads = 0, rssKb = 0;
};
// Reads /proc, so it works on Linux for a process of the same user. For a process that has gone,
// the descriptor count stays zero instead of an exception being thrown.
Usage UsageOf(pid_t pid) {
    Usage u;
    std::error_code ec;
    // The error_code forms are used because the process may close descriptors or end while the
    // directory is being read; an error ends the count.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++u.fds;
    std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The offsets 8 and 6 are the lengths of "Threads:" and "VmRSS:". stoul skips the blanks
        // after the label and stops at the unit, so a line "VmRSS:    5120 kB" gives 5120.
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stoul(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::stoul(line.substr(6));
    }
    return u;
}

TEST_F(SmtpHostWire, AThousandIdleClientsFromOneAddressLockNobodyOut) {
    Dw(u"MaxConnectionsPerClient", 20);
    StartHost();
    // Runs a whole session from the given source address and returns the answer to the message.
    // Without a greeting it returns a text that cannot match "250", so the caller's check fails
    // with a readable reason.
    auto serve = [&](const char* from) {
        Client c(port, from);
        if (c.Reply().substr(0, 4) != "220 ") return std::string("no greeting");
        c.Command("EHLO legit.example");
        return c.SendMail("a@b.test", {"user@example.test"}, "legit\r\n");
    };
    // One message is delivered before the first reading, so what the host opens for a first
    // delivery does not count as growth. It is also why `served` starts at 1.
    ASSERT_EQ(serve("127.0.0.2").substr(0, 3), "250");
    const Usage before = UsageOf(host.pid());
    std::vector<std::unique_ptr<Client>> idle;
    size_t refused = 0, held = 0, served = 1;
    for (int i = 0; i < 1000; ++i) {
        // The clients are kept in the vector because destroying one would close its connection and
        // free a place under the limit.
        idle.push_back(std::make_unique<Client>(port, "127.0.0.1"));
        ASSERT_TRUE(idle.back()->ok()) << i;
        // True at i = 99, 199 and so on up to 999, ten times in all, which brings `served` from 1
        // to 11. With the message sent after the count, 12 files are expected at the end.
        if (i % 100 == 99) {
            // Someone else is served all along.
            ASSERT_EQ(serve("127.0.0.2").substr(0, 3), "250") << i;
            ++served;
        }
    }
    // The greetings are read only after all thousand have connected. An answer that is neither the
    // 421 nor a 220 is counted on neither side and shows up in the totals of 20 and 980.
    for (auto& c : idle) {
        std::string r = c->Reply(10s);
        if (r.rfind("421 4.7.0 ", 0) == 0 &&
            r.find("too many connections from 127.0.0.1") != std::string::npos) {
            ++refused;
            EXPECT_TRUE(c->ClosedByServer(10s));
        } else if (r.rfind("220 ", 0) == 0) {
            ++held;
        }
    }
    const Usage during = UsageOf(host.pid());
    std::printf(
        "1000 idle clients from one address: %zu held, %zu refused; host descriptors "
        "%zu -> %zu, threads %zu -> %zu, resident %zu -> %zu KiB\n",
        held, refused, before.fds, during.fds, before.threads, during.threads, before.rssKb,
        during.rssKb);
    EXPECT_EQ(held, 20u);
    EXPECT_EQ(refused, 980u);
    // Besides the held sessions, up to two files made ahead for the Maildir's tmp/ come
    // and go with the deliveries: a constant, not a descriptor per client.
    constexpr size_t kFilesMadeAhead = 2;
    // This allows 24 descriptors above the first reading, 20 of them for the held sessions. A host
    // that kept the refused connections open would be over it by hundreds.
    EXPECT_LE(during.fds, before.fds + 20 + 2 + kFilesMadeAhead);
    // Equality, not a bound: a held session may not cost a thread.
    EXPECT_EQ(during.threads, before.threads);
    EXPECT_LT(during.rssKb, before.rssKb + 8 * 1024);
    ASSERT_EQ(serve("127.0.0.2").substr(0, 3), "250");
    EXPECT_EQ(Delivered().size(), served + 1);
    idle.clear();
    // The host needs a moment to notice the closed connections, so the count is polled. The bound
    // has no share for sessions any more, so a leaked one can be seen.
    EXPECT_TRUE(
        WaitFor([&] { return UsageOf(host.pid()).fds <= before.fds + kFilesMadeAhead; }, 10s));
}

TEST_F(SmtpHostWire, SessionsThatDoNotMoveOnAreCutOff) {
    // The two limits lie apart so that the time of the cut-off tells which one struck: about 2
    // seconds for a session without progress, about 4 for one that does make progress.
    Dw(u"CommandTimeout", 2);
    Dw(u"SessionTimeout", 4);
    StartHost();
    // A NOOP now and then no longer keeps a session: it is no progress.
    Client noop(port);
    Greeted(noop);
    // One that trickles its data falls below the minimum rate.
    Client trickle(port);
    Greeted(trickle);
    ASSERT_EQ(trickle.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    ASSERT_EQ(trickle.Command("RCPT TO:<user@example.test>").substr(0, 3), "250");
    ASSERT_EQ(trickle.Command("DATA").substr(0, 3), "354");
    // One that keeps starting transactions is progress, until the whole session's time.
    Client busy(port);
    Greeted(busy);
    auto start = std::chrono::steady_clock::now();
    std::string noopEnd, trickleEnd, busyEnd;
    double noopAt = 0, trickleAt = 0, busyAt = 0;
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // One thread serves the three clients in turn. The 20 seconds end the loop if the host cuts
    // nobody off; the end text then stays empty and fails its check below.
    while (seconds() < 20 && (noopEnd.empty() || trickleEnd.empty() || busyEnd.empty())) {
        if (noopEnd.empty()) {
            std::string r = noop.Command("NOOP");
            if (r.rfind("250", 0) != 0) noopEnd = r, noopAt = seconds();
        }
        // No reply is due in the middle of the data, so an empty result after 100 ms is normal,
        // and the first text that does arrive is the cut-off.
        if (trickleEnd.empty()) {
            trickle.Send("x");
            std::string r = trickle.Reply(100ms);
            if (!r.empty()) trickleEnd = r, trickleAt = seconds();
        }
        if (busyEnd.empty()) {
            // RSET closes the transaction, because SMTP does not allow a second MAIL while one is
            // open.
            std::string r = busy.Command("MAIL FROM:<a@b.test>");
            if (r.rfind("250", 0) == 0) r = busy.Command("RSET");
            if (r.rfind("250", 0) != 0) busyEnd = r, busyAt = seconds();
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(noopEnd.substr(0, 9), "421 4.4.2") << noopEnd;
    EXPECT_EQ(trickleEnd.substr(0, 9), "421 4.4.2") << trickleEnd;
    EXPECT_EQ(busyEnd.substr(0, 9), "421 4.4.2") << busyEnd;
    // Below 3.9 seconds it cannot have been the session limit of 4 that ended these two.
    EXPECT_LT(noopAt, 3.9);
    EXPECT_LT(trickleAt, 3.9);
    // The clock starts after all three clients were greeted, while the busy session began a little
    // earlier, so its end can be seen somewhat before 4 seconds.
    EXPECT_GT(busyAt, 3.5);
    EXPECT_LT(busyAt, 6.0);
}

TEST_F(SmtpHostWire, OverLongLinesAndOverSizeMessagesGetTheStandardReplies) {
    Dw(u"MaxMessageSize", 2048);
    Dw(u"MaxLineLength", 200);
    StartHost();
    Client c(port);
    Greeted(c);
    EXPECT_EQ(c.Command("NOOP " + std::string(5000, 'x')).substr(0, 9), "500 5.5.2");
    // The size is refused as soon as it is declared, 4096 against a limit of 2048, before any data
    // is sent.
    EXPECT_EQ(c.Command("MAIL FROM:<a@b.test> SIZE=4096").substr(0, 9), "552 5.3.4");
    std::string big;
    // 40 lines of 102 bytes make 4080, over the size limit of 2048, while each line stays under
    // 200, so the size alone can be the reason. The next message is the reverse: 302 bytes in all,
    // but a line of 300.
    for (int i = 0; i < 40; ++i) big += std::string(100, 'b') + "\r\n";
    EXPECT_EQ(c.SendMail("a@b.test", {"user@example.test"}, big).substr(0, 9), "552 5.3.4");
    EXPECT_EQ(
        c.SendMail("a@b.test", {"user@example.test"}, std::string(300, 'l') + "\r\n").substr(0, 9),
        "500 5.5.2");
    EXPECT_TRUE(Delivered().empty());
    // The same connection is used throughout, so this also shows that none of the refusals left
    // the session stuck in the data or out of step.
    EXPECT_EQ(c.SendMail("a@b.test", {"user@example.test"}, "fine\r\n").substr(0, 3), "250");
    EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(SmtpHostWire, PipelinedCommandsAreAnsweredInOrder) {
    StartHost();
    Client c(port);
    ASSERT_EQ(c.Reply().substr(0, 3), "220");
    std::string tx = "MAIL FROM:<a@b.test>\r\nRCPT TO:<user@example.test>\r\nDATA\r\nx\r\n.\r\n";
    ASSERT_TRUE(c.Send("EHLO x\r\n" + tx + "RSET\r\n" + tx + "QUIT\r\n"));
    std::vector<std::string> codes;
    // Ends when the server closes after QUIT, or after 10 seconds without a reply. Eleven codes
    // are expected: one for EHLO, four for each transaction (MAIL, RCPT, DATA, final dot), one for
    // RSET between them and the 221.
    for (std::string r; !(r = c.Reply(10s)).empty();) codes.push_back(r.substr(0, 3));
    EXPECT_EQ(codes, (std::vector<std::string>{"250", "250", "250", "354", "250", "250", "250",
                                               "250", "354", "250", "221"}));
    EXPECT_EQ(Delivered().size(), 2u);
}

TEST_F(SmtpHostWire, SlowAndSilentClientsAreCutOffWhileOthersAreServed) {
    Dw(u"CommandTimeout", 1);
    Dw(u"DataTimeout", 2);
    StartHost();
    // A client that trickles a command never completes it in time.
    Client slow(port);
    Greeted(slow);
    slow.Send("NO");
    // One that trickles its message never finishes the data in time.
    Client dribble(port);
    Greeted(dribble);
    ASSERT_EQ(dribble.Command("MAIL FROM:<a@b.test>").substr(0, 3), "250");
    ASSERT_EQ(dribble.Command("RCPT TO:<user@example.test>").substr(0, 3), "250");
    ASSERT_EQ(dribble.Command("DATA").substr(0, 3), "354");
    // One that floods commands and never reads a reply.
    Client flood(port);
    ::fcntl(flood.fd(), F_SETFL, O_NONBLOCK);
    std::string noops;
    for (int i = 0; i < 10000; ++i) noops += "NOOP\r\n";
    size_t flooded = 0;
    for (int i = 0; i < 100; ++i) {
        // Each send offers 60,000 bytes on a non-blocking socket, so the loop stops once the
        // buffers are full instead of hanging the test. MSG_NOSIGNAL keeps a connection closed by
        // the host from killing the test process with SIGPIPE.
        ssize_t n = ::send(flood.fd(), noops.data(), noops.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        flooded += size_t(n);
    }
    EXPECT_GT(flooded, 0u);

    auto start = std::chrono::steady_clock::now();
    std::string slowReply, dribbleReply;
    // Each client sends again after at most about 0.4 seconds, well inside its limit of 1 or 2
    // seconds. A limit that began anew with every byte would therefore not strike; the time has to
    // run for the whole command and the whole message.
    while (std::chrono::steady_clock::now() - start < 20s &&
           (slowReply.empty() || dribbleReply.empty())) {
        if (slowReply.empty()) {
            slow.Send("O");
            slowReply = slow.Reply(200ms);
        }
        if (dribbleReply.empty()) {
            dribble.Send("more data\r\n");
            dribbleReply = dribble.Reply(200ms);
        }
    }
    EXPECT_EQ(slowReply.substr(0, 9), "421 4.4.2") << slowReply;
    EXPECT_EQ(dribbleReply.substr(0, 9), "421 4.4.2") << dribbleReply;
    EXPECT_TRUE(slow.ClosedByServer());
    EXPECT_TRUE(dribble.ClosedByServer());

    // Everyone else was served meanwhile and is served still.
    Client quick(port);
    Greeted(quick);
    EXPECT_EQ(quick.SendMail("a@b.test", {"user@example.test"}, "quick\r\n").substr(0, 3), "250");
    // One file: the unfinished message of the client that was cut off has left nothing behind.
    ASSERT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(WithoutTrace(Slurp(Delivered()[0])), "quick\n");
}

TEST_F(SmtpHostWire, ASinkThatTakesTooLongIsAnswered451AndItsMessageNeverDelivered) {
    Dw(u"SinkTimeout", 1);
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    Client c(port);
    Greeted(c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.SendMail("a@b.test", {"user@example.test"}, Scripted("slow")).substr(0, 9),
              "451 4.3.0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The sink finishes later; its message stays undelivered.
    EXPECT_TRUE(WaitFor(
        [&] { return Slurp(hostLog).find("too late, not delivered") != std::string::npos; }));
    // This has to come after the wait for the log line. While the sink is still at work, an empty
    // mailbox would prove nothing.
    EXPECT_TRUE(Delivered().empty());
    EXPECT_EQ(c.Command("NOOP").substr(0, 3), "250");
}

TEST_F(SmtpHostWire, StoppingAnswersTheMessageInHandThenSays421AndExitsCleanly) {
    // The first three clients below fill this limit exactly, and the fourth goes over it.
    Dw(u"MaxConnections", 3);
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    Client idle(port);
    Greeted(idle);
    Client busy(port);
    Greeted(busy);
    Client third(port);
    Greeted(third);
    // Beyond MaxConnections a client is turned away.
    Client fourth(port);
    EXPECT_EQ(fourth.Reply().substr(0, 9), "421 4.7.0");
    EXPECT_TRUE(fourth.ClosedByServer());

    ASSERT_NO_FATAL_FAILURE(SendScripted(busy, "slow"));
    // The signal must arrive while the message is with the sink. Sent earlier, it could find the
    // session still reading data, and the test would check a different case.
    ASSERT_TRUE(WaitFor([&] { return Slurp(sinkLog).find("mode=slow") != std::string::npos; }));
    ::kill(host.pid(), SIGTERM);
    // The idle client has asked nothing, so the 421 comes unprompted. The busy one gets two
    // replies, and their order counts: first the 250 for its message, then the 421.
    EXPECT_EQ(idle.Reply().substr(0, 9), "421 4.3.2");
    EXPECT_TRUE(idle.ClosedByServer());
    EXPECT_EQ(busy.Reply().substr(0, 4), "250 ");
    EXPECT_EQ(busy.Reply().substr(0, 9), "421 4.3.2");
    EXPECT_TRUE(busy.ClosedByServer());
    EXPECT_EQ(Delivered().size(), 1u);
    EXPECT_EQ(host.Wait(60s), 0) << Slurp(hostLog);
}

// A sink that never returns does not keep the host from stopping before a supervisor
// kills it: its message is answered 451 and never delivered, and the host ends on its
// own, with no further wait for the sink.
TEST_F(SmtpHostWire, StoppingWithASinkThatNeverReturnsEndsWithinTheSupervisorsBound) {
    RegisterSinks();
    Bind(u"SmtpHostTest.ScriptedSink");
    StartHost();
    Client busy(port);
    Greeted(busy);
    ASSERT_NO_FATAL_FAILURE(SendScripted(busy, "stuck"));
    ASSERT_TRUE(WaitFor([&] { return Slurp(sinkLog).find("mode=stuck") != std::string::npos; }));
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(host.pid(), SIGTERM);
    // The 60 seconds just keep the test from hanging; the bound under test is the 28 seconds on
    // the next line, counted from just before the signal.
    EXPECT_EQ(host.Wait(60s), 0) << Slurp(hostLog);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 28s);
    // The host has already ended here, but what it sent before closing still waits in the client's
    // socket and can be read.
    EXPECT_EQ(busy.Reply().substr(0, 9), "451 4.3.0");
    EXPECT_NE(Slurp(hostLog).find("a sink did not return"), std::string::npos) << Slurp(hostLog);
    EXPECT_TRUE(Delivered().empty());
}

// Runs the host in relay mode against a scripted next hop. The next hop starts first because its
// port is known only then and has to be in the settings before a test calls StartHost. The
// loopback network is a relay network here, so the test client may send to far.test.
class SmtpHostRelay : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        captured = root + "/nexthop";
        fs::create_directories(captured);
        StartNextHop();
        Sz(u"DeliveryMode", "relay");
        Sz(u"RelayNetworks", "127.0.0.0/8");
    }
    void StartNextHop() {
        std::string out = root + "/nexthop.out";
        ASSERT_TRUE(nexthop.Start(
            {"/usr/bin/python3", std::string(TVG_SMTPHOST_TESTS) + "/nexthop.py", captured},
            root + "/nexthop.err", out));
        // Waiting for the line end, not just for some output, makes sure the port number is
        // complete before it is read.
        ASSERT_TRUE(WaitFor([&] { return Slurp(out).find('\n') != std::string::npos; }, 60s))
            << Slurp(root + "/nexthop.err");
        // Skips the five characters that stand before the port number in the script's first line.
        nextHopPort = std::stoi(Slurp(out).substr(5));
        Sz(u"NextHop", "127.0.0.1:" + std::to_string(nextHopPort));
    }
    void TearDown() override {
        HostTest::TearDown();
        // The relay test stops the next hop itself partway through, so this can be the second Stop
        // of the same child.
        nexthop.Stop();
    }
    // The directory handed to the script, which leaves one file there for a message it accepts:
    // the envelope, an empty line, then the data as received.
    std::string captured;
    int nextHopPort = 0;
    Child nexthop;
};

TEST_F(SmtpHostRelay, TheNextHopGetsTheMessageAndItsRefusalComesBack) {
    StartHost();
    Client c(port);
    Greeted(c);
    std::string content = "Subject: relayed\r\n\r\n.leading dot\r\n..two\r\n\xc3\xa9t\xc3\xa9\r\n";
    ASSERT_EQ(c.Command("MAIL FROM:<a@b.test> BODY=8BITMIME").substr(0, 3), "250");
    ASSERT_EQ(c.Command("RCPT TO:<user@far.test>").substr(0, 3), "250");
    ASSERT_EQ(c.Command("RCPT TO:<other@far.test>").substr(0, 3), "250");
    ASSERT_EQ(c.Command("DATA").substr(0, 3), "354");
    // The content as it goes over the wire, with one more dot on each line that starts with one:
    // ".leading dot" becomes "..leading dot" and "..two" becomes "...two". The next hop must end
    // up with the lines of `content`.
    std::string stuffed =
        "Subject: relayed\r\n\r\n..leading dot\r\n...two\r\n\xc3\xa9t\xc3\xa9\r\n";
    c.Send(stuffed + ".\r\n");
    ASSERT_EQ(c.Reply().substr(0, 4), "250 ");
    auto files = FilesIn(captured);
    ASSERT_EQ(files.size(), 1u);
    std::string got = Slurp(files[0]);
    std::string envelope =
        "from a@b.test\nto user@far.test\nto other@far.test\nbody BODY=8BITMIME\n\n";
    ASSERT_EQ(got.substr(0, envelope.size()), envelope);
    std::string text = got.substr(envelope.size());
    ASSERT_EQ(text.compare(0, 10, "Received: "), 0) << text;
    // The trace field is folded over several lines, so its first CRLF is not its end. The end is
    // the CRLF after the time zone of its date, and the 2 skips that CRLF.
    size_t end = text.find("\r\n", text.find(" +0000"));
    EXPECT_EQ(text.substr(end + 2), content);

    // The next hop's refusal of a recipient is the answer to the message; nothing is
    // sent on for the others.
    EXPECT_EQ(c.SendMail("a@b.test", {"user@far.test", "refuse@far.test"}, "x\r\n"),
              "550 5.1.1 <refuse@far.test>: no such user here\r\n");
    EXPECT_EQ(c.SendMail("a@b.test", {"later@far.test"}, "x\r\n"),
              "451 4.2.0 <later@far.test>: mailbox busy\r\n");
    EXPECT_EQ(FilesIn(captured).size(), 1u);

    // With the next hop gone, the mail is not accepted.
    nexthop.Stop();
    EXPECT_EQ(c.SendMail("a@b.test", {"user@far.test"}, "x\r\n").substr(0, 9), "451 4.4.1");
    EXPECT_EQ(host.Stop(), 0) << Slurp(hostLog);
}

}  // namespace
