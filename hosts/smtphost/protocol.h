// The server side of one ESMTP session (RFC 5321 with PIPELINING, SIZE, 8BITMIME and
// ENHANCEDSTATUSCODES) as a state machine without I/O: bytes from the client go in,
// reply text comes out, and a complete message comes out as a Transaction for the
// caller to check and deliver while the session waits in state Busy.
//
// Lines: a command line may end in CR LF or a bare LF. In the data only CR LF . CR LF
// ends the message: a line "." after or before a bare LF is content, so a client (or
// whoever sits in front of us) cannot end the data where a stricter reader would not
// and have the bytes after it run as commands (SMTP smuggling). A bare LF in the data
// is taken as a line end and stored as CR LF, as Postfix's smtpd_forbid_bare_newline
// = normalize does; a bare CR (one not followed by LF) has no reading every program
// agrees on, so such a message is refused at its end with 554.
//
// Progress: the client's deadline (epoch) starts again only when the session moves
// on: an accepted MAIL or RCPT, the start of the data, an answered message. Commands
// that do not (NOOP, RSET, HELO/EHLO, VRFY, EXPN, a recipient beyond the limit) keep
// the old deadline, and past maxJunkCommands of them in a row each counts as an
// error, so a session cannot be kept open with them.
//
// Bounds: a command line may hold kMaxCommandLine bytes and a message line
// maxLineLength bytes (each with its CR LF); a longer line is consumed and answered
// 500 without being kept. Message content beyond maxMessageSize is consumed without
// being kept and answered 552 at the end of the data. So the caller's input buffer
// never holds more than one line, and the session never more than one message.
// Pipelined commands are answered in order; the caller stops reading while replies
// wait to be written, so a client that never reads gets no more replies buffered
// than fit one read.
//
// Thread-safety: none; a Protocol belongs to one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace smtphost {

inline constexpr size_t kMaxCommandLine = 1000;

struct Transaction {
    std::string sender;  // empty for the null sender
    std::vector<std::string> recipients;
    std::string bodyType;  // "", "7BIT" or "8BITMIME"
    bool esmtp = false;
    std::string helo;
    std::string content;  // the lines with CR LF, dot-stuffing removed
};

struct ProtocolLimits {
    std::string hostName = "localhost";
    uint32_t maxMessageSize = 10 * 1024 * 1024;
    uint32_t maxRecipients = 100;
    uint32_t maxLineLength = 1000;
    unsigned maxErrors = 20;
    unsigned maxJunkCommands = 100;
};

class Protocol {
public:
    // Answers a recipient: empty to accept, else the whole reply line (no CR LF).
    using RecipientCheck = std::function<std::string(std::string* address)>;
    enum class State { Command, Data, Busy, Closed };

    Protocol(ProtocolLimits limits, RecipientCheck checkRecipient);

    // The greeting.
    void Start();
    // Consumes complete lines of `input` (and the start of a line too long to keep);
    // returns the bytes consumed. Consumes nothing while Busy or Closed.
    size_t Feed(std::string_view input);

    State state() const { return m_state; }
    // Changes whenever a new client deadline starts: after each command that moves the
    // session on, at the start of the data, and when a message has been answered.
    uint64_t epoch() const { return m_epoch; }
    // The message, once the data ended (state Busy).
    Transaction TakeTransaction();
    // Answers the message (reply: complete reply text with CR LF) and goes back to
    // commands, or closes.
    void Finish(std::string_view reply, bool close);
    // 421 and closed: the client was too slow, or the host stops.
    void Timeout();
    void Shutdown();

    std::string& output() { return m_out; }
    // Bytes of message data read since the data began (0 outside the data).
    uint64_t dataBytes() const { return m_dataBytes; }

private:
    void Line(std::string_view line, bool crlf);
    void LongLine(bool crlf);
    void Command(std::string_view line);
    void DataLine(std::string_view line, bool crlf);
    void Progress();
    void Junk(std::string_view line);
    void EndOfData();
    void Reply(std::string_view line);
    void Error(std::string_view line);
    void ResetTransaction();
    void Mail(std::string_view arg);
    void Rcpt(std::string_view arg);
    void Data(std::string_view arg);

    ProtocolLimits m_limits;
    RecipientCheck m_check;
    State m_state = State::Command;
    uint64_t m_epoch = 0;
    std::string m_out;
    bool m_discarding = false;
    bool m_discardedCr = false;  // the last byte discarded so far was a CR
    unsigned m_errors = 0;
    unsigned m_junk = 0;
    // Whether the line before ended in CR LF (the command line before the data, then
    // the data's lines): only "." between two CR LF ends the data.
    bool m_lastCrlf = true;
    uint64_t m_dataBytes = 0;
    // Session.
    bool m_greeted = false;
    bool m_esmtp = false;
    std::string m_helo;
    // Transaction.
    bool m_mail = false;
    Transaction m_tx;
    bool m_tooBig = false;
    bool m_tooLong = false;
    bool m_bareCr = false;
};

}  // namespace smtphost
