// The server side of one ESMTP session (RFC 5321 with PIPELINING, SIZE, 8BITMIME and
// ENHANCEDSTATUSCODES) as a state machine without I/O: bytes from the client go in,
// reply text comes out, and a complete message comes out as a Transaction for the
// caller to check and deliver while the session waits in state Busy.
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
    // Changes whenever a new client deadline starts: after each command line, at the
    // start of the data, and when a message has been answered.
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

private:
    void Line(std::string_view line);
    void LongLine();
    void Command(std::string_view line);
    void DataLine(std::string_view line);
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
    unsigned m_errors = 0;
    // Session.
    bool m_greeted = false;
    bool m_esmtp = false;
    std::string m_helo;
    // Transaction.
    bool m_mail = false;
    Transaction m_tx;
    bool m_tooBig = false;
    bool m_tooLong = false;
};

}  // namespace smtphost
