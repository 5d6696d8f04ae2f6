// The SMTP host's parts without the network: the session state machine, the path
// parser and mailbox names, client networks, the message object the sinks get, the
// sink's reply made safe, Maildir delivery and the virtual server's settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "address.h"
#include "config.h"
#include "delivery.h"
#include "mailmsg.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "protocol.h"
#include "sinks.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace smtphost;

// ---- Session state machine ------------------------------------------------------------

struct SessionRun {
    // A multi-line reply counts once, under its last line: the five-line answer to EHLO adds a
    // single "250".
    std::vector<std::string> codes;  // the code of every complete reply, in order
    std::vector<Transaction> messages;
    Protocol::State state;
};

// Feeds the input in pieces of `piece` bytes (0: all at once), answering every message
// with 250, and collects the replies.
SessionRun RunSession(const std::string& input, size_t piece = 0, ProtocolLimits limits = {}) {
    // The lambda is the recipient check. An empty string accepts the address, and any other text
    // is the refusal sent to the client, so a case can provoke a 550 simply by writing "refused"
    // into the address.
    Protocol p(limits, [](std::string* address) -> std::string {
        return address->find("refused") == std::string::npos ? "" : "550 5.1.1 refused";
    });
    SessionRun run;
    p.Start();
    // Stands in for the receive buffer of a real connection. Bytes that Feed does not take stay at
    // the front, and the next piece is appended behind them, so a command cut in two is offered
    // again whole.
    std::string buffer;
    size_t pos = 0;
    // A do loop, so that even an empty input gives one call of Feed. It also ends once the session
    // is closed, because a closed session takes no more bytes and the rest of the input has no
    // reader.
    do {
        size_t n = piece ? std::min(piece, input.size() - pos) : input.size() - pos;
        buffer.append(input, pos, n);
        pos += n;
        for (;;) {
            // Feed stops at the end of a message and leaves what follows in the buffer. The order
            // is therefore fixed: Feed until Busy, TakeTransaction, Finish with the reply, then
            // Feed again for the commands already waiting. Leaving the loop without Finish would
            // strand them.
            buffer.erase(0, p.Feed(buffer));
            if (p.state() != Protocol::State::Busy) break;
            run.messages.push_back(p.TakeTransaction());
            p.Finish("250 2.0.0 Ok: queued\r\n", false);
        }
    } while (pos < input.size() && p.state() != Protocol::State::Closed);
    std::istringstream lines(p.output());
    std::string line;
    // A line whose fourth character is a space ends a reply, while "250-SIZE" has a dash there and
    // is passed over. getline leaves the CR at the end of the line, which does no harm as only the
    // first four characters are looked at.
    while (std::getline(lines, line))
        if (line.size() >= 4 && line[3] == ' ') run.codes.push_back(line.substr(0, 3));
    run.state = p.state();
    return run;
}

using Codes = std::vector<std::string>;

// The content that comes out is 37 bytes (15 + 2 + 14 + 6), although SIZE says 120: the declared
// size is a claim held against the limit, not a length the content must match. The line with two
// dots loses one of them.
const char kTransaction[] =
    "EHLO client.example\r\n"
    "MAIL FROM:<sender@example.org> SIZE=120 BODY=8BITMIME\r\n"
    "RCPT TO:<user@example.test>\r\n"
    "DATA\r\n"
    "Subject: test\r\n"
    "\r\n"
    "..leading dot\r\n"
    "body\r\n"
    ".\r\n"
    "QUIT\r\n";

TEST(SmtpHostProtocol, ATransactionGivesTheContentUnstuffedWhateverTheNetworkPiecesAre) {
    // One byte at a time puts every CR LF and the final dot line across calls. Seven and 64 cut at
    // places unrelated to the lines. The results must be equal, since TCP keeps no message
    // borders.
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(64)}) {
        SessionRun run = RunSession(kTransaction, piece);
        // In order: the greeting, EHLO, MAIL, RCPT, the go-ahead for DATA, the answer RunSession
        // gives the message, and QUIT.
        EXPECT_EQ(run.codes, (Codes{"220", "250", "250", "250", "354", "250", "221"})) << piece;
        ASSERT_EQ(run.messages.size(), 1u) << piece;
        const Transaction& t = run.messages[0];
        EXPECT_EQ(t.sender, "sender@example.org");
        EXPECT_EQ(t.recipients, std::vector<std::string>{"user@example.test"});
        EXPECT_EQ(t.bodyType, "8BITMIME");
        EXPECT_TRUE(t.esmtp);
        EXPECT_EQ(t.helo, "client.example");
        EXPECT_EQ(t.content, "Subject: test\r\n\r\n.leading dot\r\nbody\r\n");
        EXPECT_EQ(run.state, Protocol::State::Closed);
    }
}

// The size limit is set to an unusual number to prove that the SIZE line is built from the limits
// and is not fixed text. Start is not called, so the output holds the EHLO reply without a
// greeting before it.
TEST(SmtpHostProtocol, EhloAdvertisesTheExtensionsItServes) {
    ProtocolLimits limits;
    limits.maxMessageSize = 12345;
    Protocol p(limits, nullptr);
    p.Feed("EHLO x\r\n");
    EXPECT_EQ(p.output(),
              "250-localhost\r\n250-PIPELINING\r\n250-SIZE 12345\r\n250-8BITMIME\r\n"
              "250 ENHANCEDSTATUSCODES\r\n");
}

TEST(SmtpHostProtocol, CommandsOutOfOrderOrMalformedGetTheStandardReplies) {
    // The codes begin with the 220 of the greeting, so the second one belongs to the first
    // command. In the case with "refused", MAIL gets 250, the only recipient 550, and DATA then
    // 554, as no recipient is left to deliver to. An empty path is accepted as sender (bounces use
    // it) but not as recipient, and Postmaster needs no domain.
    struct Case {
        const char* input;
        Codes codes;
    } cases[] = {
        {"MAIL FROM:<a@b.test>\r\n", {"220", "503"}},
        {"HELO x\r\nRCPT TO:<a@b.test>\r\n", {"220", "250", "503"}},
        {"HELO x\r\nDATA\r\n", {"220", "250", "503"}},
        {"HELO x\r\nMAIL FROM:<a@b.test>\r\nMAIL FROM:<a@b.test>\r\n",
         {"220", "250", "250", "503"}},
        {"HELO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<refused@b.test>\r\nDATA\r\n",
         {"220", "250", "250", "550", "554"}},
        {"EHLO\r\nHELO\r\n", {"220", "501", "501"}},
        {"VRFY root\r\nEXPN staff\r\nSTARTTLS\r\nBDAT 1\r\n\r\n",
         {"220", "502", "502", "502", "502", "500"}},
        {"HELO x\r\nMAIL FROM:a@b.test\r\nMAIL FROM:<a b@c>\r\nMAIL TO:<a@b.test>\r\n",
         {"220", "250", "501", "501", "501"}},
        // ESMTP parameters: only after EHLO, and only those advertised.
        {"HELO x\r\nMAIL FROM:<a@b.test> SIZE=10\r\n", {"220", "250", "555"}},
        {"EHLO x\r\nMAIL FROM:<a@b.test> SIZE=99999999999\r\nMAIL FROM:<a@b.test> SIZE=x\r\n"
         "MAIL FROM:<a@b.test> BODY=BINARYMIME\r\nMAIL FROM:<a@b.test> AUTH=<>\r\n",
         {"220", "250", "552", "501", "501", "555"}},
        {"EHLO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test> NOTIFY=NEVER\r\nRSET\r\nNOOP\r\n",
         {"220", "250", "250", "555", "250", "250"}},
        {"HELO x\r\nMAIL FROM:<>\r\nRCPT TO:<>\r\nRCPT TO:<Postmaster>\r\n",
         {"220", "250", "250", "501", "250"}},
    };
    // The input is printed on failure because the cases share one assertion; the codes alone would
    // not tell which of them failed.
    for (const Case& c : cases) EXPECT_EQ(RunSession(c.input).codes, c.codes) << c.input;
}

TEST(SmtpHostProtocol, LimitsAreAnsweredAndTheSessionGoesOn) {
    ProtocolLimits limits;
    // The limits are small enough to be crossed one at a time. Three lines of 42 bytes with their
    // CR LF make 126, above the 100 for a message, while each stays under the 50 for a line. The
    // line of 60 crosses the line limit and leaves the message below 100.
    limits.maxMessageSize = 100;
    limits.maxLineLength = 50;
    limits.maxRecipients = 2;
    std::string head = "EHLO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\n";
    struct Case {
        std::string input;
        Codes codes;
        // How many messages reach the Busy state. Content that broke a limit is answered by the
        // protocol itself and is not handed over, so this can be lower than the number of DATA
        // commands in the input.
        size_t messages;
    } cases[] = {
        // A command line beyond 1000 bytes is refused, whole, and the next one served.
        {"EHLO x\r\nNOOP " + std::string(2000, 'x') + "\r\nNOOP\r\n",
         {"220", "250", "500", "250"},
         0},
        // Content beyond the size limit: 552 after the dot, nothing kept, next message fine.
        {head + std::string(40, 'a') + "\r\n" + std::string(40, 'b') + "\r\n" +
             std::string(40, 'c') + "\r\n.\r\n" + head + "short\r\n.\r\n",
         {"220", "250", "250", "250", "354", "552", "250", "250", "250", "354", "250"},
         1},
        // A message line beyond its limit: 500 after the dot.
        {head + std::string(60, 'x') + "\r\n.\r\n", {"220", "250", "250", "250", "354", "500"}, 0},
        {"EHLO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nRCPT TO:<e@d.test>\r\n"
         "RCPT TO:<f@d.test>\r\n",
         {"220", "250", "250", "250", "250", "452"},
         0},
    };
    for (const Case& c : cases) {
        // Pieces of three bytes prove that the refusal is remembered between calls: the line or
        // message that is too long has to be skipped to its end over many calls and answered once.
        for (size_t piece : {size_t(0), size_t(3)}) {
            SessionRun run = RunSession(c.input, piece, limits);
            EXPECT_EQ(run.codes, c.codes) << c.input.substr(0, 80) << " piece " << piece;
            EXPECT_EQ(run.messages.size(), c.messages);
        }
    }
}

TEST(SmtpHostProtocol, ALineTooLongToKeepIsConsumedWithoutBeingKept) {
    Protocol p({}, nullptr);
    std::string junk(5000, 'x');
    // The caller hands over what it has; the protocol takes the start of a line that
    // can no longer fit, so the caller's buffer stays small.
    EXPECT_EQ(p.Feed(junk), junk.size());
    // The second block still belongs to the same line, as no line end has come yet. It is
    // swallowed too, and the 10,000 bytes together get a single 500 when the CR LF arrives.
    EXPECT_EQ(p.Feed(junk), junk.size());
    EXPECT_EQ(p.Feed("\r\nNOOP\r\n"), 8u);
    EXPECT_EQ(p.output(), "500 5.5.2 Error: line too long\r\n250 2.0.0 Ok\r\n");
    // A partial line below the limit is left to the caller.
    EXPECT_EQ(p.Feed("NOO"), 0u);
}

// Two servers that disagree on where a message ends can be made to see different messages in one
// stream. The rule kept here is strict: the dot must stand alone on its line, that line must end
// in CR LF, and so must the line before it.
TEST(SmtpHostProtocol, OnlyCrLfDotCrLfEndsTheDataSoNoSecondMessageCanBeSmuggledIn) {
    const std::string head = "EHLO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\n";
    const std::string smuggled =
        "MAIL FROM:<forged@bank.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\nforged\r\n";
    struct Case {
        const char* end;      // what a lenient reader takes for the end of the data
        const char* content;  // the message as stored: the false end is content
    } cases[] = {
        {"\n.\n", "legit\r\n.\r\n"},
        {"\r\n.\n", "legit\r\n.\r\n"},
        {"\n.\r\n", "legit\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(0), size_t(1), size_t(5)}) {
            // The true end is the ".\r\n" after the forged text, since "forged\r\n" closes the
            // line before it properly. With a false end taken as real there would be two messages,
            // and two more 250 and a 354 among the codes.
            SessionRun run = RunSession(head + "legit" + c.end + smuggled + ".\r\nQUIT\r\n", piece);
            ASSERT_EQ(run.messages.size(), 1u) << c.end << " piece " << piece;
            EXPECT_EQ(run.messages[0].sender, "a@b.test");
            EXPECT_EQ(run.messages[0].content, c.content + smuggled);
            EXPECT_EQ(run.codes, (Codes{"220", "250", "250", "250", "354", "250", "221"}));
        }
    }
    // Bare LFs elsewhere end lines (stored as CR LF), in commands as in the data.
    SessionRun run =
        RunSession("HELO x\nMAIL FROM:<a@b.test>\nRCPT TO:<c@d.test>\nDATA\nline\n..x\n\r\n.\r\n");
    ASSERT_EQ(run.messages.size(), 1u);
    // The empty CR LF line in the input is needed: directly after "..x" with its bare LF, the dot
    // line would be content and the message would not end. It is stored as the blank line at the
    // end of this content.
    EXPECT_EQ(run.messages[0].content, "line\r\n.x\r\n\r\n");
    EXPECT_FALSE(run.messages[0].esmtp);
    // A bare CR has no one reading: the message is refused, the session goes on.
    for (const char* bare : {"line\rmore\r\n", "line\r\r\n", "\r.\r\n"}) {
        // The second transaction starts at MAIL, without another EHLO, hence one 250 fewer after
        // the 554 than before the 354. The three forms put the CR inside a line, before a CR LF
        // and before a dot. The 554 waits for the end of the data, so the rest of the refused
        // message is not read as commands.
        run = RunSession(head + bare + ".\r\n" + head.substr(head.find("MAIL")) + "fine\r\n.\r\n");
        ASSERT_EQ(run.messages.size(), 1u) << bare;
        EXPECT_EQ(run.messages[0].content, "fine\r\n");
        EXPECT_EQ(run.codes,
                  (Codes{"220", "250", "250", "250", "354", "554", "250", "250", "354", "250"}))
            << bare;
    }
}

TEST(SmtpHostProtocol, RecipientsBeyondTheLimitAreNoErrorButCommandsWithoutProgressAre) {
    ProtocolLimits limits;
    // Of the 120 recipients the first 100 are kept and the other 20 get 452, a temporary refusal
    // after which a client can send the message again for the rest. DATA still goes ahead for
    // those accepted.
    limits.maxRecipients = 100;
    std::string input = "EHLO x\r\nMAIL FROM:<a@b.test>\r\n";
    for (int i = 0; i < 120; ++i) input += "RCPT TO:<r" + std::to_string(i) + "@d.test>\r\n";
    input += "DATA\r\nbody\r\n.\r\n";
    SessionRun run = RunSession(input, 0, limits);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].recipients.size(), 100u);
    EXPECT_EQ(std::count(run.codes.begin(), run.codes.end(), "452"), 20);
    EXPECT_EQ(run.codes.back(), "250");
    EXPECT_EQ(run.state, Protocol::State::Command);

    // NOOP, RSET and HELO loops: past the junk limit each one is an error.
    limits.maxJunkCommands = 10;
    input = "EHLO x\r\n";
    // RSET is mixed in to show that it does not clear the count. Together with EHLO there are 41
    // commands. The session ends at the 31st, so the last ten get no answer.
    for (int i = 0; i < 40; ++i) input += i % 3 == 0 ? "RSET\r\n" : "NOOP\r\n";
    run = RunSession(input, 0, limits);
    EXPECT_EQ(run.state, Protocol::State::Closed);
    EXPECT_EQ(run.codes.back(), "421");
    // 1 greeting, 10 junk commands free (EHLO is the first), 20 as errors, then 421.
    EXPECT_EQ(run.codes.size(), 1u + 10 + 20 + 1);
    // A delivered message is progress: the count starts again.
    input.clear();
    // EHLO and the first nine NOOPs reach the limit of 10 without crossing it. Over the five
    // rounds 46 such commands are sent, which would close the session at the 31st if a delivered
    // message did not restart the count.
    for (int m = 0; m < 5; ++m) {
        for (int i = 0; i < 9; ++i) input += "NOOP\r\n";
        input += "MAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\nx\r\n.\r\n";
    }
    run = RunSession("EHLO x\r\n" + input, 0, limits);
    EXPECT_EQ(run.messages.size(), 5u);
    EXPECT_EQ(run.state, Protocol::State::Command);
}

TEST(SmtpHostProtocol, TooManyErrorsEndTheSession) {
    // The 21st error brings the 421 instead of a refusal, and the four commands behind it are left
    // unread. That makes 1 + 20 + 1 = 22 replies for 25 commands.
    std::string input;
    for (int i = 0; i < 25; ++i) input += "BOGUS\r\n";
    SessionRun run = RunSession(input);
    ASSERT_EQ(run.codes.size(), 22u);  // greeting, 20 refusals, the closing 421
    EXPECT_EQ(run.codes.back(), "421");
    EXPECT_EQ(run.state, Protocol::State::Closed);
}

TEST(SmtpHostProtocol, TimeoutAndShutdownSay421AndClose) {
    // Both ends come from the caller, not from a command, so they must work in any state, here
    // even before Start. The enhanced code tells the client which it was: 4.4.2 for the timeout,
    // 4.3.2 for the shutdown.
    Protocol a({}, nullptr), b({}, nullptr);
    a.Timeout();
    b.Shutdown();
    EXPECT_EQ(a.output().substr(0, 10), "421 4.4.2 ");
    EXPECT_EQ(b.output().substr(0, 10), "421 4.3.2 ");
    EXPECT_EQ(a.state(), Protocol::State::Closed);
    // A closed session takes nothing. The caller must look at the state as well, since a return of
    // 0 also means "partial line, bring more".
    EXPECT_EQ(b.Feed("NOOP\r\n"), 0u);
}

TEST(SmtpHostProtocol, TheClientsDeadlineStartsAfterEachLineAndOnceForTheData) {
    Protocol p({}, nullptr);
    // The epoch is a number that grows when the session makes progress. A caller that restarts its
    // deadline only when the number changes gives a client no extra time for bytes that lead
    // nowhere.
    uint64_t e0 = p.epoch();
    p.Feed("HELO x\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\nDATA\r\n");
    uint64_t e1 = p.epoch();
    EXPECT_GT(e1, e0);
    p.Feed("line 1\r\nline 2\r\n");
    // Lines of content do not move the epoch, or a client could hold the connection open with one
    // short line after another. Progress inside the data is read from dataBytes instead: two lines
    // of six characters plus CR LF make 16.
    EXPECT_EQ(p.epoch(), e1);
    EXPECT_EQ(p.dataBytes(), 16u);
    p.Feed(".\r\n");
    // The dot ends the client's turn, so the epoch moves on. From here until Finish it is the host
    // that is being waited for.
    EXPECT_GT(p.epoch(), e1);
    EXPECT_EQ(p.state(), Protocol::State::Busy);
    EXPECT_EQ(p.Feed("NOOP\r\n"), 0u);  // nothing read while the message is out
    p.Finish("250 2.0.0 Ok\r\n", false);
    // Commands that do not move the session on keep the deadline running.
    uint64_t e2 = p.epoch();
    // Valid commands such as NOOP and EHLO are treated here like the unknown one. The MAIL further
    // down opens a new transaction and counts as progress.
    p.Feed("NOOP\r\nRSET\r\nEHLO x\r\nVRFY a\r\nBOGUS\r\n");
    EXPECT_EQ(p.epoch(), e2);
    p.Feed("MAIL FROM:<a@b.test>\r\n");
    EXPECT_GT(p.epoch(), e2);
}

// ---- Paths, mailbox names, networks -----------------------------------------------------

TEST(SmtpHostAddress, PathsParseByRfc5321) {
    // The two flags are what separates a sender from a recipient: the empty path is allowed by the
    // first and the bare name postmaster by the second. The address and rest given for a syntax
    // error are fillers, as they are compared only after Ok.
    struct Case {
        const char* arg;
        bool allowNull, allowPostmaster;
        PathStatus status;
        const char* address;
        const char* rest;
    } cases[] = {
        {"<a@b.test>", false, false, PathStatus::Ok, "a@b.test", ""},
        {" <a.b+c@sub.b-c.test> SIZE=1", false, false, PathStatus::Ok, "a.b+c@sub.b-c.test",
         " SIZE=1"},
        {"<>", true, false, PathStatus::Ok, "", ""},
        {"<>", false, false, PathStatus::Syntax, "", ""},
        {"<@r1.test,@r2.test:u@d.test>", false, false, PathStatus::Ok, "u@d.test", ""},
        {"<\"quoted local\"@d.test>", false, false, PathStatus::Ok, "\"quoted local\"@d.test", ""},
        {"<a@[127.0.0.1]>", false, false, PathStatus::Ok, "a@[127.0.0.1]", ""},
        {"<PostMaster>", false, true, PathStatus::Ok, "postmaster", ""},
        {"<postmaster>", false, false, PathStatus::Syntax, "", ""},
        {"a@b.test", false, false, PathStatus::Syntax, "", ""},
        {"<a@b.test", false, false, PathStatus::Syntax, "", ""},
        {"<a..b@c.test>", false, false, PathStatus::Syntax, "", ""},
        {"<.a@c.test>", false, false, PathStatus::Syntax, "", ""},
        {"<a@-b.test>", false, false, PathStatus::Syntax, "", ""},
        {"<a@b..test>", false, false, PathStatus::Syntax, "", ""},
        {"<a b@c.test>", false, false, PathStatus::Syntax, "", ""},
        {"<a\x80@c.test>", false, false, PathStatus::Syntax, "", ""},
        {"<\"a\r\"@c.test>", false, false, PathStatus::Syntax, "", ""},
        {"<a@b.test>>", false, false, PathStatus::Ok, "a@b.test", ">"},
    };
    // On Ok the rest starts directly behind the closing bracket, with its space, ready for the
    // ESMTP parameters. A stray ">" there is not judged by ParsePath and is left to the caller to
    // refuse. A source route such as "@r1.test,@r2.test:" is dropped from the address.
    for (const Case& c : cases) {
        std::string address;
        std::string_view rest;
        PathStatus st = ParsePath(c.arg, c.allowNull, c.allowPostmaster, &address, &rest);
        EXPECT_EQ(st, c.status) << c.arg;
        if (st == PathStatus::Ok) {
            EXPECT_EQ(address, c.address) << c.arg;
            EXPECT_EQ(rest, c.rest) << c.arg;
        }
    }
    std::string address;
    std::string_view rest;
    // One more than the 64 octets SMTP allows for a local part.
    EXPECT_EQ(ParsePath("<" + std::string(65, 'a') + "@b.test>", false, false, &address, &rest),
              PathStatus::TooLong);
    // 50 times six characters and "test" make 304, more than the 255 allowed for a domain. Every
    // label is short and valid, so nothing but the total length can be the cause.
    std::string longDomain;
    for (int i = 0; i < 50; ++i) longDomain += "abcde.";
    EXPECT_EQ(ParsePath("<a@" + longDomain + "test>", false, false, &address, &rest),
              PathStatus::TooLong);
}

TEST(SmtpHostAddress, OnlyConservativeNamesMayBecomeFolders) {
    // The names become parts of a path, so the rule lists what is allowed and refuses the rest,
    // even addresses that are valid in SMTP such as a quoted local part. Capital letters are
    // refused because the address has to be lowered beforehand; otherwise User and user would be
    // two folders for one mailbox.
    struct Case {
        const char* local;
        const char* domain;
        bool safe;
    } cases[] = {
        {"user", "example.test", true},
        {"first.last+tag", "mail.example.test", true},
        {"a_b=c-d", "x-y.test", true},
        {"..", "example.test", false},
        {".hidden", "example.test", false},
        {"a..b", "example.test", false},
        {"a/b", "example.test", false},
        {"user", "../etc", false},
        {"user", ".example.test", false},
        {"\"q\"", "example.test", false},
        {"User", "example.test", false},
        {"user", "[127.0.0.1]", false},
        {"a\nb", "example.test", false},
        {"", "example.test", false},
        {"user", "", false},
        {"a$b", "example.test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSafeMailboxName(c.local, c.domain), c.safe) << c.local << "@" << c.domain;
}

// Tries IPv4 first and takes the text for IPv6 when that fails. The second conversion is not
// checked, so pass valid literals only. The structure starts zeroed, which leaves the port at 0.
sockaddr_storage Addr(const char* text) {
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        s.ss_family = AF_INET6;
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr);
    }
    return s;
}

TEST(SmtpHostAddress, NetworkListsMatchByPrefix) {
    NetworkList list;
    std::string error;
    ASSERT_TRUE(list.Parse("127.0.0.0/8 ::1, 192.0.2.7;10.0.0.0/9 2001:db8::/32", &error)) << error;
    // An IPv4 client on a dual-stack socket shows up as ::ffff:a.b.c.d. It has to match the IPv4
    // entries, or the same client would be treated differently depending on the listening socket.
    for (const char* in :
         {"127.5.6.7", "::ffff:127.0.0.1", "::1", "192.0.2.7", "10.127.0.1", "2001:db8:1::5"})
        EXPECT_TRUE(list.Contains(Addr(in))) << in;
    for (const char* out : {"128.0.0.1", "192.0.2.8", "10.128.0.1", "::2", "2001:db9::1"})
        EXPECT_FALSE(list.Contains(Addr(out))) << out;
    EXPECT_EQ(AddressText(Addr("::ffff:192.0.2.1")), "192.0.2.1");
    for (const char* bad :
         {"300.1.1.1", "10.0.0.0/33", "::/129", "abc", "10.0.0.0/", "1.2.3.4/x"}) {
        // A new list for each text, so that nothing parsed before can influence the result. The
        // prefix may not exceed the address length, 32 or 128 bits, and a slash without a number
        // is an error, not a whole address.
        NetworkList l;
        EXPECT_FALSE(l.Parse(bad, &error)) << bad;
    }
    // An empty list matches nobody. The default of the relay networks depends on this: with no
    // setting, no client may relay.
    EXPECT_FALSE(NetworkList().Contains(Addr("127.0.0.1")));
}

TEST(SmtpHostAddress, CleanTextKeepsPrintableAsciiOnly) {
    // The replacement works on bytes, not characters: the two UTF-8 bytes at the end become two
    // question marks, and DEL counts as unprintable.
    EXPECT_EQ(CleanText("a\r\nb\x01\x7f\xc3\xa9"), "a??b????");
    // The limit applies to the text that is kept. The three dots come on top, so the result can be
    // longer than the limit, here 7 for a limit of 4.
    EXPECT_EQ(CleanText(std::string(10, 'x'), 4), "xxxx...");
}

// ---- The message object -----------------------------------------------------------------

platform::ComPtr<MailMessage> NewMessage(std::string content, std::vector<std::string> rcpts,
                                         size_t limit = 1 << 20) {
    MailMessage* m = nullptr;
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_EQ(MailMessage::CreateObject(&m, std::move(content), rcpts, limit), S_OK);
    return platform::ComPtr<MailMessage>(m, false);
}

TEST(SmtpHostMailMessage, OneObjectServesEveryInterfaceTheSinksQuery) {
    auto m = NewMessage("x\r\n", {"a@b.test"});
    IMailMsgProperties* props = m.get();
    platform::ComPtr<IUnknown> identity;
    // COM's identity rule: asking any interface of an object for IUnknown must give the same
    // pointer. It is the one way to tell whether two interface pointers mean the same object, so
    // each interface is queried and then queried back.
    ASSERT_EQ(props->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    for (const IID* iid :
         {&IID_IMailMsgProperties, &IID_IMailMsgPropertyBag, &IID_IMailMsgRecipients,
          &IID_IMailMsgRecipientsBase, &IID_IMailMsgPropertyManagement}) {
        platform::ComPtr<IUnknown> p, back;
        ASSERT_EQ(props->QueryInterface(*iid, p.put_void()), S_OK);
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
        EXPECT_EQ(back.get(), identity.get());
    }
    platform::ComPtr<IUnknown> none;
    EXPECT_EQ(props->QueryInterface(IID_ISmtpInCommandSink, none.put_void()), E_NOINTERFACE);
}

TEST(SmtpHostMailMessage, PropertiesReadAsThePlatformReadsThem) {
    auto m = NewMessage("", {"one@b.test", "two@b.test"});
    ASSERT_EQ(m->PutStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, "abc"), S_OK);
    char buf[8];
    // The filler makes a write visible. A call that fails for lack of room must leave the caller's
    // buffer as it was, not half filled.
    std::memset(buf, 'Z', sizeof buf);
    // The string needs four bytes with its NUL, so a buffer of three fails and one of four is just
    // enough.
    EXPECT_EQ(m->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, 3, buf),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buf[0], 'Z');  // nothing written
    EXPECT_EQ(m->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, 4, buf), S_OK);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(m->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof buf, buf), MAILMSG_E_PROPNOTFOUND);
    DWORD v = 0;
    EXPECT_EQ(m->PutDWORD(0x7000, 42), S_OK);
    EXPECT_EQ(m->GetDWORD(0x7000, &v), S_OK);
    EXPECT_EQ(v, 42u);
    BOOL b = FALSE;
    // A number can be read back as a BOOL, with 42 counting as TRUE. The string stored further
    // down does not convert to a number in the same way.
    EXPECT_EQ(m->GetBool(0x7000, &b), S_OK);
    EXPECT_TRUE(b);
    ASSERT_EQ(m->PutStringA(0x7001, "ab"), S_OK);
    EXPECT_EQ(m->GetDWORD(0x7001, &v), E_INVALIDARG);  // not a number
    DWORD got = 0;
    BYTE raw[2];
    // The call fails with two bytes of room, yet reports the full size of 4, so a caller can
    // allocate that much and ask again.
    EXPECT_EQ(m->GetProperty(0x7000, 2, &got, raw), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(got, 4u);

    IMailMsgRecipients* r = m.get();
    DWORD count = 0;
    ASSERT_EQ(r->Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(r->GetStringA(1, IMMPID_RP_ADDRESS_SMTP, sizeof buf, buf),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    char addr[64];
    EXPECT_EQ(r->GetStringA(1, IMMPID_RP_ADDRESS_SMTP, sizeof addr, addr), S_OK);
    EXPECT_STREQ(addr, "two@b.test");
    EXPECT_EQ(r->GetStringA(2, IMMPID_RP_ADDRESS_SMTP, sizeof addr, addr), E_INVALIDARG);
    // Properties set on a recipient belong to that recipient alone: what is put on number 0 is not
    // found on number 1.
    EXPECT_EQ(r->PutDWORD(0, 0x2100, 7), S_OK);
    EXPECT_EQ(r->GetDWORD(0, 0x2100, &v), S_OK);
    EXPECT_EQ(r->GetDWORD(1, 0x2100, &v), MAILMSG_E_PROPNOTFOUND);
}

TEST(SmtpHostMailMessage, ASinksPropertyRangeIsTheSameForTheSameGuid) {
    auto m = NewMessage("", {});
    IMailMsgPropertyManagement* pm = m.get();
    DWORD a = 0, again = 0, b = 0;
    // The guid is the key to the range. Sinks that know the same guid arrive at the same property
    // numbers without knowing each other, and a repeated request returns the first start whatever
    // count it names.
    ASSERT_EQ(pm->AllocPropIDRange(kSpamLevelRangeGuid, kSpamLevelRangeCount, &a), S_OK);
    EXPECT_GE(a, IMMPID_CP_START);
    ASSERT_EQ(pm->AllocPropIDRange(kSpamLevelRangeGuid, 10, &again), S_OK);
    EXPECT_EQ(again, a);
    ASSERT_EQ(
        pm->AllocPropIDRange(platform::MakeGuid("11111111-2222-3333-4444-555555555555"), 5, &b),
        S_OK);
    // A range for another guid begins behind the whole first range, not just behind the numbers in
    // use, so two sinks cannot overwrite each other's properties.
    EXPECT_GE(b, a + kSpamLevelRangeCount);
    // The count is checked even though this guid already has its range: 101 and 0 are refused,
    // where 10 was accepted above. RangeStart then finds the start from the guid alone.
    EXPECT_EQ(pm->AllocPropIDRange(kSpamLevelRangeGuid, 101, &again), E_INVALIDARG);
    EXPECT_EQ(pm->AllocPropIDRange(kSpamLevelRangeGuid, 0, &again), E_INVALIDARG);
    EXPECT_EQ(m->RangeStart(kSpamLevelRangeGuid), a);
}

TEST(SmtpHostMailMessage, ContentCanBeRewrittenWithinItsLimitAndNotResizedWhileMapped) {
    // Seven bytes of content with room for 16. The small limit lets the calls below reach it with
    // a few bytes.
    auto m = NewMessage("hello\r\n", {}, 16);
    DWORD n = 0;
    BYTE buf[16];
    // Asking for more than there is gives what is left: from offset 2, five bytes. Offset 7 is the
    // end and reads zero bytes successfully, while offset 8 lies beyond it and is an error. A
    // reader can thus loop until it gets 0.
    EXPECT_EQ(m->ReadContent(2, 100, &n, buf, nullptr), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "llo\r\n");
    EXPECT_EQ(m->ReadContent(7, 10, &n, buf, nullptr), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m->ReadContent(8, 1, &n, buf, nullptr), E_INVALIDARG);

    BYTE* mapped = nullptr;
    DWORD size = 0;
    ASSERT_EQ(m->MapContent(TRUE, &mapped, &size), S_OK);
    EXPECT_EQ(size, 7u);
    mapped[0] = 'J';
    // The mapped pointer leads straight into the content, and a change of size could move the
    // storage away under it. While it is mapped, shrinking is refused, and so is a write of two
    // bytes at offset 7 that would make nine. A write within the present size is allowed.
    EXPECT_EQ(m->SetContentSize(3, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(m->WriteContent(7, 2, &n, reinterpret_cast<const BYTE*>("!!"), nullptr),
              E_ACCESSDENIED);
    EXPECT_EQ(m->WriteContent(1, 1, &n, reinterpret_cast<const BYTE*>("E"), nullptr), S_OK);
    // Unmapping takes the very pointer that MapContent gave out. A refused call leaves the mapping
    // in place, so the right one still has to follow.
    EXPECT_EQ(m->UnmapContent(mapped + 1), E_INVALIDARG);
    ASSERT_EQ(m->UnmapContent(mapped), S_OK);

    // Growing works again after the unmapping: 7 + 4 = 11 bytes. The J came through the mapping
    // and the E through WriteContent, so both ways reach the same content.
    EXPECT_EQ(m->WriteContent(7, 4, &n, reinterpret_cast<const BYTE*>("more"), nullptr), S_OK);
    EXPECT_EQ(m->Content(), "JEllo\r\nmore");
    EXPECT_EQ(m->WriteContent(12, 1, &n, buf, nullptr), E_INVALIDARG);  // no holes
    // 11 + 6 = 17 is one byte more than the limit, as is the 17 asked for on the next line. Offset
    // 11 itself is fine, since it is the end of the content.
    EXPECT_EQ(m->WriteContent(11, 6, &n, buf, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(m->SetContentSize(17, nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(m->SetContentSize(2, nullptr), S_OK);
    EXPECT_EQ(m->Content(), "JE");
}

TEST(SmtpHostMailMessage, EnvelopeAndHeaderFillTheProperties) {
    auto m = NewMessage(
        "Message-ID: <1@x.test>\r\n"
        "SUBJECT:   folded\r\n"
        "\tsubject  \r\n"
        "Cc: c@d.test\r\n"
        "\r\n"
        "Bcc: not@header.test\r\n",
        {"a@b.test"});
    FILETIME ft{1, 2};
    // The envelope supplies sender, HELO name, address and time, the header the rest. Header names
    // match in any case, and the header ends at the first empty line.
    FillMessageProperties(*m.get(), Envelope{"s@e.test", "helo.test", "192.0.2.1", ft});
    char buf[256];
    auto text = [&](DWORD id) {
        return SUCCEEDED(m->GetStringA(id, sizeof buf, buf)) ? std::string(buf) : "<none>";
    };
    EXPECT_EQ(text(IMMPID_MP_SENDER_ADDRESS_SMTP), "s@e.test");
    EXPECT_EQ(text(IMMPID_MP_RFC822_MSG_ID), "<1@x.test>");
    // Unfolding removes the CR LF and keeps the tab that began the next line. Blanks at both ends
    // of the value are cut off.
    EXPECT_EQ(text(IMMPID_MP_RFC822_MSG_SUBJECT), "folded\tsubject");
    EXPECT_EQ(text(IMMPID_MP_RFC822_CC_ADDRESS), "c@d.test");
    EXPECT_EQ(text(IMMPID_MP_RFC822_BCC_ADDRESS), "<none>");  // the body is no header
    EXPECT_EQ(text(IMMPID_MP_HELO_DOMAIN), "helo.test");
    EXPECT_EQ(text(IMMPID_MP_CONNECTION_IP_ADDRESS), "192.0.2.1");
    FILETIME got{};
    DWORD n = 0;
    // A FILETIME is stored as its eight raw bytes. The two halves were given different values, so
    // swapping them would show.
    ASSERT_EQ(m->GetProperty(IMMPID_MP_ARRIVAL_FILETIME, 8, &n, reinterpret_cast<BYTE*>(&got)),
              S_OK);
    EXPECT_EQ(got.dwLowDateTime, 1u);
    EXPECT_EQ(got.dwHighDateTime, 2u);
}

TEST(SmtpHostMailMessage, TheSessionBagCarriesTrustAddressAndHeloAndTheServerBagIsReadOnly) {
    platform::ComPtr<BagObject> s = NewSessionBag("192.0.2.9", "h.test", true);
    ASSERT_TRUE(s);
    platform::ComPtr<IMailMsgPropertyBag> bag;
    // Goes through QueryInterface as a sink would, so the interface lookup of the bag is tested
    // along with its values.
    ASSERT_EQ(
        static_cast<IUnknown*>(s.get())->QueryInterface(IID_IMailMsgPropertyBag, bag.put_void()),
        S_OK);
    BOOL trusted = FALSE;
    EXPECT_EQ(bag->GetBool(ISESSION_PID_IS_TRUSTED, &trusted), S_OK);
    EXPECT_TRUE(trusted);
    char buf[64];
    EXPECT_EQ(bag->GetStringA(ISESSION_PID_REMOTE_IP, sizeof buf, buf), S_OK);
    EXPECT_STREQ(buf, "192.0.2.9");
    EXPECT_EQ(bag->GetStringA(ISESSION_PID_HELO_DOMAIN, sizeof buf, buf), S_OK);
    EXPECT_STREQ(buf, "h.test");
    // A sink may leave its own values in the session's bag. The same call on the server's bag is
    // refused with E_ACCESSDENIED.
    EXPECT_EQ(bag->PutDWORD(100, 1), S_OK);

    platform::ComPtr<BagObject> server = NewServerBag("1");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->GetStringA(0, sizeof buf, buf), S_OK);
    EXPECT_STREQ(buf, "1");
    EXPECT_EQ(server->PutDWORD(100, 1), E_ACCESSDENIED);
}

TEST(SmtpHostCommandContext, ResponseLengthCountsTheNulAndQueryCommandReportsItsNeed) {
    CommandContext* raw = nullptr;
    ASSERT_EQ(CommandContext::CreateObject(&raw), S_OK);
    platform::ComPtr<CommandContext> c(raw, false);
    const char text[] = "550 no\r\n";
    // The length includes the NUL: nine bytes for eight characters, and the NUL is not kept. A
    // length of 4 therefore yields the three characters "550"; a caller that passes the plain
    // string length loses its last character.
    EXPECT_EQ(c->SetResponse(text, sizeof text), S_OK);
    EXPECT_EQ(c->response(), "550 no\r\n");
    EXPECT_EQ(c->SetResponse(text, 4), S_OK);
    EXPECT_EQ(c->response(), "550");
    char small[2];
    DWORD len = sizeof small;
    // "DATA" needs five bytes with its NUL. The call fails with two and puts the 5 into the
    // length, so the caller learns how much room to bring.
    EXPECT_EQ(c->QueryCommand(small, &len), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(len, 5u);
    char buf[8];
    len = sizeof buf;
    EXPECT_EQ(c->QueryCommand(buf, &len), S_OK);
    EXPECT_STREQ(buf, "DATA");
}

// ---- The sink's reply on the wire ---------------------------------------------------------

TEST(SmtpHostSinkReply, OnlyWellFormedRepliesReachTheClient) {
    // The text of the sink comes first, and the code is used when the text is missing or not a
    // proper reply. Hence "250 2.6.0 ..." passes although the code says 550, and "hello" with 550
    // becomes the standard refusal. A code of 0 or 999 offers no fallback, and the result is
    // empty.
    struct Case {
        std::string response;
        DWORD code;
        std::string reply;
    } cases[] = {
        {"550 5.7.1 Requested action not taken: message refused\r\n", 550,
         "550 5.7.1 Requested action not taken: message refused\r\n"},
        {"250 2.6.0 <1@x> Queued mail for delivery\r\n", 550,
         "250 2.6.0 <1@x> Queued mail for delivery\r\n"},
        {"550-first\r\n550 second", 0, "550-first\r\n550 second\r\n"},
        {"550 5.7.1 bad\x01thing\r\n", 0, "550 5.7.1 bad?thing\r\n"},
        {"550 one\r\nRCPT TO:<x@y>\r\n", 0, ""},  // no command smuggled to the client
        {"550-one\r\n551 two\r\n", 0, ""},
        {"354 go on\r\n", 0, ""},
        {"hello", 550, "550 5.7.1 Requested action not taken\r\n"},
        {"", 451, "451 4.3.0 Requested action aborted\r\n"},
        {"", 0, ""},
        {"", 999, ""},
    };
    // All lines of a reply must carry the same code, a missing CR LF at the end is added, and
    // control characters turn into question marks. 354 is rejected because it is no final answer:
    // it would tell the client to start sending content.
    for (const Case& c : cases) EXPECT_EQ(SinkReply(c.response, c.code), c.reply) << c.response;
    // Eleven continuation lines and the last one make 12, which is too many, so the whole reply is
    // dropped and not cut short.
    std::string many;
    for (int i = 0; i < 11; ++i) many += "550-x\r\n";
    EXPECT_EQ(SinkReply(many + "550 x\r\n", 0), "");
    // A single line that is too long is shortened instead, because its code is still a usable
    // answer.
    std::string longLine = SinkReply("550 " + std::string(2000, 'y') + "\r\n", 0);
    EXPECT_LE(longLine.size(), 520u);
}

// ---- Delivery ------------------------------------------------------------------------------

std::string Slurp(const std::string& path) {
    // Binary mode, so that CR and LF come back exactly as stored. A file that cannot be opened
    // gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception. An empty
    // result therefore does not prove that the folder exists; where that matters it is checked
    // separately.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
    return out;
}

TEST(SmtpHostMaildir, EachRecipientGetsOneDurableCopyWithLfLines) {
    std::string root = platform::testing::TestRoot() + "/mail";
    std::string header = "Received: x\r\n\tby y;\r\n";
    std::string content = "Subject: s\r\n\r\nline\r\nbare\rcr\r\n";
    // The first two recipients are the same mailbox once their letters are lowered, so three
    // recipients make two copies.
    DeliveryResult r =
        DeliverToMaildirs(root, {"User@Example.test", "user@example.test", "b@example.test"}, false,
                          header, content, "Q1", "host.test");
    ASSERT_TRUE(r.ok) << r.note;
    EXPECT_EQ(r.reply, "250 2.0.0 Ok: queued as Q1\r\n");
    // CR LF becomes LF, while a CR in the middle of a line is content and stays. The six line ends
    // bring 50 bytes down to 44.
    std::string expected = "Received: x\n\tby y;\nSubject: s\n\nline\nbare\rcr\n";
    for (const char* who : {"/example.test/user", "/example.test/b"}) {
        std::string dir = root + who;
        auto files = FilesIn(dir + "/unscanned");
        ASSERT_EQ(files.size(), 1u) << who;
        EXPECT_EQ(Slurp(files[0]), expected);
        // The S= field of the name gives the size of the file as stored, 44 here, not the size
        // received over the network. Readers of a Maildir may rely on it without opening the file.
        EXPECT_NE(files[0].find(",S=" + std::to_string(expected.size())), std::string::npos);
        EXPECT_TRUE(FilesIn(dir + "/tmp").empty());
        // Out of IMAP servers' sight until the store host publishes it.
        EXPECT_TRUE(FilesIn(dir + "/new").empty());
        EXPECT_TRUE(fs::is_directory(dir + "/cur"));
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // Mail is private to the account that runs the host: no rights for group or others, on the
        // folder as on the file.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(SmtpHostMaildir, AMaildirThatLostItsFoldersSinceTheLastMessageIsMadeAgain) {
    std::string root = platform::testing::TestRoot() + "/mail";
    const std::string dir = root + "/example.test/again";
    // The first delivery creates the folders, so what follows tests a mailbox that was seen to be
    // complete once and then changed behind the host's back.
    ASSERT_TRUE(DeliverToMaildirs(root, {"again@example.test"}, false, "", "1\r\n", "Q", "h").ok);
    // The whole mailbox, then only the folder the message moves into.
    for (const std::string& gone : {dir, dir + "/unscanned"}) {
        fs::remove_all(gone);
        DeliveryResult r =
            DeliverToMaildirs(root, {"again@example.test"}, false, "", "2\r\n", "Q", "h");
        if (!r.ok) {
            // At most one message is answered 451 (and leaves nothing); the next one
            // finds every folder made again.
            EXPECT_TRUE(FilesIn(dir + "/tmp").empty()) << gone;
            r = DeliverToMaildirs(root, {"again@example.test"}, false, "", "2\r\n", "Q", "h");
        }
        ASSERT_TRUE(r.ok) << gone << ": " << r.note;
        EXPECT_EQ(FilesIn(dir + "/unscanned").size(), 1u) << gone;
        fs::remove_all(dir + "/unscanned");
        fs::create_directory(dir + "/unscanned");
        // The folders must be complete again, not just the one the message moves into: cur is
        // there even after the whole mailbox was removed.
        EXPECT_TRUE(fs::is_directory(dir + "/cur")) << gone;
    }
}

// Sixteen deliveries into one folder at once: each returns only after a flush that
// began after its call, they share far fewer flushes than one each, and a failed
// flush fails every delivery it was to cover.
TEST(SmtpHostMaildir, ConcurrentMovesIntoAFolderShareItsFlushesAndTheirFailure) {
    // A counter instead of a clock: each event takes the next number, so the order of events
    // across threads is exact and does not depend on timer resolution.
    std::atomic<int> clock{0};
    struct Span {
        int start, end;
    };
    std::mutex lock;
    std::vector<Span> flushes;
    std::atomic<bool> failing{false};
    FolderFlusher flusher([&](const std::string& folder) {
        EXPECT_EQ(folder, "/m/unscanned");
        const int start = clock++;
        // A slow flush lets the other calls pile up behind it. With an instant one each call might
        // find the flusher idle, and nothing would be shared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard guard(lock);
        flushes.push_back({start, clock++});
        // Set last, as the steps before it may change errno. It is set on success too, but looked
        // at only in the failing round.
        errno = EIO;
        return !failing.load();
    });
    for (bool fail : {false, true}) {
        failing = fail;
        flushes.clear();
        std::vector<Span> calls(16);
        // The results are ints on purpose: the threads write neighbouring elements at the same
        // time, and a vector of bool would pack these into shared bytes.
        std::vector<int> results(16), errors(16);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&, i] {
                calls[i].start = clock++;
                results[i] = flusher.Flush("/m/unscanned");
                // errno belongs to the thread. The flush may have run in another one, so Flush has
                // to carry its error over to each waiting caller, and it is read before anything
                // else can change it.
                errors[i] = errno;
                calls[i].end = clock++;
            });
        for (auto& t : threads) t.join();
        EXPECT_LT(flushes.size(), 16u / 2) << "fail " << fail;
        for (int i = 0; i < 16; ++i) {
            bool covered = false;
            // A flush that was already running when the call came may have missed the caller's
            // file, so it does not count. With a call from 5 to 12, a flush from 3 to 9 covers
            // nothing, and one from 10 to 11 does.
            for (const Span& f : flushes)
                covered |= f.start > calls[i].start && f.end < calls[i].end;
            EXPECT_TRUE(covered) << "call " << i << " fail " << fail;
            EXPECT_EQ(results[i], fail ? 0 : 1) << i;
            if (fail) {
                EXPECT_EQ(errors[i], EIO) << i;
            }
        }
    }
}

TEST(SmtpHostMaildir, JunkGoesToTheMaildirPlusPlusFolder) {
    std::string root = platform::testing::TestRoot() + "/mail";
    ASSERT_TRUE(DeliverToMaildirs(root, {"u@example.test"}, true, "", "x\r\n", "Q", "h").ok);
    // The junk folder lies inside the mailbox, its name begins with a dot and it holds the
    // empty-named marker maildirfolder's file, as Maildir++ wants. Junk also waits in unscanned
    // and is not put into new directly.
    EXPECT_EQ(FilesIn(root + "/example.test/u/.Junk/unscanned").size(), 1u);
    EXPECT_TRUE(fs::exists(root + "/example.test/u/.Junk/maildirfolder"));
    EXPECT_TRUE(FilesIn(root + "/example.test/u/unscanned").empty());
    EXPECT_TRUE(FilesIn(root + "/example.test/u/.Junk/new").empty());
}

TEST(SmtpHostMaildir, AFailureLeavesNoRecipientWithACopy) {
    std::string root = platform::testing::TestRoot() + "/mail";
    fs::create_directories(root + "/example.test");
    // The second recipient's folder cannot be made: a file is in its way.
    std::ofstream(root + "/example.test/blocked") << "file";
    // The good recipient stands first, so its copy may already be under way when the second one
    // fails and then has to be taken back.
    DeliveryResult r = DeliverToMaildirs(root, {"ok@example.test", "blocked@example.test"}, false,
                                         "", "x\r\n", "Q", "h");
    EXPECT_FALSE(r.ok);
    // 451 makes the client send the whole message again later. A copy left with the first
    // recipient would then arrive twice.
    EXPECT_EQ(r.reply.substr(0, 9), "451 4.3.0");
    EXPECT_TRUE(FilesIn(root + "/example.test/ok/unscanned").empty());
    EXPECT_TRUE(FilesIn(root + "/example.test/ok/tmp").empty());
    // A name that would leave the root never reaches the file system.
    r = DeliverToMaildirs(root, {"../../x@example.test"}, false, "", "x\r\n", "Q", "h");
    EXPECT_FALSE(r.ok);
}

TEST(SmtpHostReceived, TheTraceFieldNamesClientHostIdAndLevelInSafeText) {
    TraceInfo t;
    // The name comes from the client and may hold anything. CR, LF, the space and the parentheses
    // each become an underscore: line breaks could start a new header field, and parentheses would
    // open or close a comment in this one.
    t.helo = "evil\r\nX-Injected: 1 (a)";
    t.clientAddress = "2001:db8::1";
    t.hostName = "mx.example.test";
    t.queueId = "ABC";
    t.spamLevel = 9;
    t.when = std::chrono::system_clock::from_time_t(1797487200);  // 2026-12-17 06:00:00 UTC
    // An IPv6 address carries the tag "IPv6:" inside the brackets, as SMTP writes address
    // literals; an IPv4 address stands there bare.
    EXPECT_EQ(ReceivedHeader(t),
              "Received: from evil__X-Injected:_1__a_ ([IPv6:2001:db8::1])\r\n"
              "\tby mx.example.test (tvgsmtphost) with ESMTP id ABC\r\n"
              "\t(spam level 9);\r\n"
              "\tThu, 17 Dec 2026 06:00:00 +0000\r\n");
    // This value stands for mail without a filter result. It must come out in words, since a
    // number would look like a level the filter had given.
    t.spamLevel = kSpamLevelNotFiltered;
    t.esmtp = false;
    t.clientAddress = "192.0.2.1";
    std::string h = ReceivedHeader(t);
    EXPECT_NE(h.find("([192.0.2.1])"), std::string::npos);
    EXPECT_NE(h.find("with SMTP id"), std::string::npos);
    EXPECT_NE(h.find("(spam level not filtered)"), std::string::npos);
}

// ---- Settings ------------------------------------------------------------------------------

class SmtpHostSettings : public ::testing::Test {
protected:
    // The last part of the key is the server's name, the "7" that the tests pass to
    // LoadVirtualServer.
    std::u16string key = u"Software\\Microsoft\\SMTPSVC\\VirtualServers\\7";
    void Sz(const char16_t* name, const std::string& v) {
        // A failed ASSERT leaves this helper, not the test that called it; the test goes on and is
        // still marked as failed.
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, key, name, platform::ToUtf16(v)), 0);
    }
    void Dw(const char16_t* name, DWORD v) {
        ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, key, name, v), 0);
    }
};

TEST_F(SmtpHostSettings, DefaultsAndValues) {
    VirtualServer vs;
    std::string error;
    EXPECT_FALSE(LoadVirtualServer("7", &vs, &error));
    EXPECT_NE(error.find("not configured"), std::string::npos);
    // This one value is enough for a working server; the checks below cover the defaults of the
    // others. The domains are lowered, and the semicolon at the end adds no empty entry.
    Sz(u"LocalDomains", "Example.TEST, other.test;");
    ASSERT_TRUE(LoadVirtualServer("7", &vs, &error)) << error;
    EXPECT_EQ(vs.bindAddress, "127.0.0.1");
    EXPECT_EQ(vs.port, 25);
    EXPECT_EQ(vs.localDomains, (std::vector<std::string>{"example.test", "other.test"}));
    EXPECT_EQ(vs.delivery, DeliveryMode::Maildir);
    EXPECT_EQ(vs.maildirRoot, platform::testing::TestRoot() + "/c/ProgramData/TVG4Exchange/Mail");
    EXPECT_EQ(vs.maxMessageSize, 10u * 1024 * 1024);
    EXPECT_EQ(vs.junkThreshold, 0u);  // the filter's own junk level decides
    EXPECT_EQ(vs.maxConnectionsPerClient, 20u);
    EXPECT_EQ(vs.sessionTimeout, std::chrono::seconds(1800));
    EXPECT_EQ(vs.minDataRate, 500u);
    EXPECT_TRUE(vs.mailboxes.empty());
    EXPECT_FALSE(vs.relayNetworks.Contains(Addr("127.0.0.1")));  // no open relay by default
    // As many sinks at once as the scanner admits checks in its default configuration:
    // the engines (twice the processors plus one) and the queue of five.
    for (auto [processors, threads] : {std::pair{"1", 8u}, {"8", 22u}, {"200", 256u}}) {
        // By the rule above, one processor gives 2 + 1 + 5 = 8 and eight give 16 + 1 + 5 = 22.
        // With 200 it would be 406, which is cut to 256.
        setenv("TVG_PROCESSORS", processors, 1);
        ASSERT_TRUE(LoadVirtualServer("7", &vs, &error)) << error;
        EXPECT_EQ(vs.workerThreads, threads) << processors;
    }
    // The environment belongs to the process, so a value left behind would reach later tests.
    unsetenv("TVG_PROCESSORS");
    Dw(u"WorkerThreads", 3);
    ASSERT_TRUE(LoadVirtualServer("7", &vs, &error)) << error;
    EXPECT_EQ(vs.workerThreads, 3u);

    Sz(u"DeliveryMode", "Relay");
    // The brackets separate the colons of an IPv6 address from the one before the port. They are
    // not part of the host name that is stored.
    Sz(u"NextHop", "[::1]:10026");
    Sz(u"RelayNetworks", "127.0.0.0/8");
    Sz(u"MaildirRoot", "/srv/mail/");
    Dw(u"Port", 2525);
    Dw(u"CommandTimeout", 5);
    Sz(u"Mailboxes", "Info@Example.test; sales@other.test");
    ASSERT_TRUE(LoadVirtualServer("7", &vs, &error)) << error;
    EXPECT_EQ(vs.mailboxes, (std::vector<std::string>{"info@example.test", "sales@other.test"}));
    // The list is held in lower case, so the address to look up is given that way as well.
    EXPECT_TRUE(vs.IsListedMailbox("info@example.test"));
    EXPECT_EQ(vs.delivery, DeliveryMode::Relay);
    EXPECT_EQ(vs.nextHopHost, "::1");
    EXPECT_EQ(vs.nextHopPort, 10026);
    EXPECT_EQ(vs.maildirRoot, "/srv/mail");
    EXPECT_EQ(vs.port, 2525);
    EXPECT_EQ(vs.commandTimeout, std::chrono::seconds(5));
    EXPECT_TRUE(vs.relayNetworks.Contains(Addr("127.0.0.1")));
}

TEST_F(SmtpHostSettings, AnUnusableValueStopsTheHost) {
    // The flag selects the registry type and with it the field that is used. The first case has a
    // usable number but as a string, and the wrong type is an error and not a reason to take the
    // default. NextHop is checked even though the delivery mode stays at Maildir.
    struct Case {
        const char16_t* name;
        bool dword;
        std::string text;
        DWORD number;
    } cases[] = {
        {u"Port", false, "25", 0},
        {u"Port", true, "", 70000},
        {u"DeliveryMode", false, "lmtp", 0},
        {u"RelayNetworks", false, "10.0.0.0/40", 0},
        {u"NextHop", false, "nohost", 0},
        {u"LocalDomains", false, "../x", 0},
        {u"CommandTimeout", true, "", 0},
        {u"WorkerThreads", true, "", 1000},
        {u"HostName", false, "a b", 0},
        {u"MaxMessageSize", true, "", 10},
        {u"Mailboxes", false, "../x@a.test", 0},
        {u"Mailboxes", false, "nodomain", 0},
        {u"SessionTimeout", true, "", 0},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty key. A bad value left by the previous case would make the
        // load fail for the wrong reason.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
        Sz(u"LocalDomains", "example.test");
        if (c.dword)
            Dw(c.name, c.number);
        else
            Sz(c.name, c.text);
        VirtualServer vs;
        std::string error;
        EXPECT_FALSE(LoadVirtualServer("7", &vs, &error)) << platform::ToUtf8(c.name);
        // The message must name the value at fault, so that whoever runs the host knows which
        // setting to correct. It also shows that this value, and not another, caused the failure.
        EXPECT_NE(error.find(platform::ToUtf8(c.name)), std::string::npos) << error;
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    // Each value present is valid by itself here; it is the combination that fails, as relaying
    // needs a next hop. The lower-case spelling is understood just like "Relay".
    Sz(u"DeliveryMode", "relay");
    VirtualServer vs;
    std::string error;
    EXPECT_FALSE(LoadVirtualServer("7", &vs, &error));
    EXPECT_NE(error.find("NextHop"), std::string::npos);
}

}  // namespace
