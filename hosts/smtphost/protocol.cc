/*
 * Turns bytes from an SMTP client into reply text and finished messages, without touching a
 * socket. Feed cuts the input into lines and passes them through Line to Command or, after DATA,
 * to DataLine; Reply, Error and Junk append answers to m_out for the caller to send. MAIL opens
 * the transaction in m_tx, RCPT adds to it and the data fills its content. A good message stops
 * the session in Busy: the caller then takes it with TakeTransaction and has to call Finish before
 * more input is read.
 */
#include "protocol.h"

#include <cstring>

#include "address.h"

namespace smtphost {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ESMTP parameters after a path: NAME[=VALUE] separated by blanks.
bool SplitParams(std::string_view rest, std::vector<std::pair<std::string, std::string>>* out) {
    size_t pos = 0;
    if (!rest.empty() && rest[0] != ' ') return false;
    while (pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        if (pos >= rest.size()) break;
        size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view item = rest.substr(pos, end - pos);
        pos = end;
        // Splits at the first '=': "SIZE=100" gives ("SIZE", "100") and "A=b=c" gives ("A",
        // "b=c"). "SIZE" and "SIZE=" both give an empty value, so callers cannot tell them apart.
        size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (name.empty()) return false;
        out->emplace_back(name, value);
    }
    return true;
}

}  // namespace

Protocol::Protocol(ProtocolLimits limits, RecipientCheck checkRecipient)
    : m_limits(std::move(limits)), m_check(std::move(checkRecipient)) {}

void Protocol::Start() {
    Reply("220 " + m_limits.hostName + " ESMTP tvgsmtphost");
}

// The state is read again for each line, since a line can change it: the line after DATA is
// already data, and once a message ends in Busy the bytes behind it stay unconsumed for the caller
// to feed again after Finish.
size_t Protocol::Feed(std::string_view input) {
    size_t pos = 0;
    while (pos < input.size() && (m_state == State::Command || m_state == State::Data)) {
        size_t limit = m_state == State::Command ? kMaxCommandLine : m_limits.maxLineLength;
        const void* lf = std::memchr(input.data() + pos, '\n', input.size() - pos);
        // With a limit of 1000, 999 bytes without LF are left, because the LF may still make a
        // line of exactly 1000; 1000 bytes without LF can no longer fit and are dropped.
        if (!lf) {
            // A partial line is left to the caller until it is too long to keep.
            if (m_discarding || input.size() - pos >= limit) {
                m_discarding = true;
                // The CR of a CR LF may be the last byte dropped here, with the LF first in the
                // next input; it is remembered so that LongLine still learns how the line ended.
                m_discardedCr = input.back() == '\r';
                if (m_state == State::Data) m_dataBytes += input.size() - pos;
                pos = input.size();
            }
            break;
        }
        size_t len = size_t(static_cast<const char*>(lf) - (input.data() + pos));
        std::string_view line = input.substr(pos, len);
        pos += len + 1;
        if (m_state == State::Data) m_dataBytes += len + 1;
        if (m_discarding || len + 1 > limit) {
            // With len 0 the LF is the first byte after the dropped part, so m_discardedCr alone
            // knows whether a CR stood before it.
            LongLine(len ? line.back() == '\r' : m_discarding && m_discardedCr);
            m_discarding = false;
            continue;
        }
        const bool crlf = !line.empty() && line.back() == '\r';
        if (crlf) line.remove_suffix(1);
        Line(line, crlf);
    }
    return pos;
}

void Protocol::Line(std::string_view line, bool crlf) {
    if (m_state == State::Data) {
        DataLine(line, crlf);
    } else {
        // The line ending of DATA itself counts as the one before the first data line, so "DATA"
        // CR LF "." CR LF is an empty message.
        m_lastCrlf = crlf;
        Command(line);
    }
}

void Protocol::LongLine(bool crlf) {
    if (m_state == State::Data) {
        m_tooLong = true;
        // Kept up to date even for a dropped line, since the closing "." may be the next one and
        // needs a CR LF before it.
        m_lastCrlf = crlf;
        m_tx.content.clear();
        return;
    }
    Error("500 5.5.2 Error: line too long");
}

// A changed m_epoch is how the caller learns to restart its deadline. m_errors is left alone:
// errors add up over the whole session.
void Protocol::Progress() {
    ++m_epoch;
    m_junk = 0;
}

// With maxJunkCommands at 100, the 101st junk command in a row is the first to count as an error.
// The reply text stays the same either way.
void Protocol::Junk(std::string_view line) {
    if (++m_junk > m_limits.maxJunkCommands) return Error(line);
    Reply(line);
}

void Protocol::Reply(std::string_view line) {
    m_out.append(line);
    m_out.append("\r\n");
}

void Protocol::Error(std::string_view line) {
    Reply(line);
    if (++m_errors >= m_limits.maxErrors && m_state != State::Closed) {
        Reply("421 4.7.0 " + m_limits.hostName + " Error: too many errors");
        m_state = State::Closed;
    }
}

void Protocol::ResetTransaction() {
    m_mail = false;
    m_tx = Transaction{};
    m_tooBig = m_tooLong = m_bareCr = false;
}

void Protocol::Command(std::string_view line) {
    size_t space = line.find(' ');
    std::string_view verb = line.substr(0, space);
    std::string_view arg =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (line.find('\0') != std::string_view::npos) {
        Error("500 5.5.2 Error: bad syntax");
    } else if (EqualsNoCase(verb, "EHLO") || EqualsNoCase(verb, "HELO")) {
        bool ehlo = EqualsNoCase(verb, "EHLO");
        std::string_view name = Trim(arg);
        if (name.empty()) {
            Error(ehlo ? "501 5.5.4 Syntax: EHLO hostname" : "501 5.5.4 Syntax: HELO hostname");
            return;
        }
        ResetTransaction();
        m_greeted = true;
        m_esmtp = ehlo;
        m_helo = CleanText(name, 255);
        if (ehlo) {
            Reply("250-" + m_limits.hostName);
            Reply("250-PIPELINING");
            Reply("250-SIZE " + std::to_string(m_limits.maxMessageSize));
            Reply("250-8BITMIME");
            // The last line goes through Junk because that call can add the 421, which must not
            // land between the lines of a multi-line reply.
            Junk("250 ENHANCEDSTATUSCODES");
        } else {
            Junk("250 " + m_limits.hostName);
        }
    } else if (EqualsNoCase(verb, "MAIL")) {
        Mail(arg);
    } else if (EqualsNoCase(verb, "RCPT")) {
        Rcpt(arg);
    } else if (EqualsNoCase(verb, "DATA")) {
        Data(arg);
    } else if (EqualsNoCase(verb, "RSET")) {
        if (!Trim(arg).empty()) {
            Error("501 5.5.4 Syntax: RSET");
            return;
        }
        ResetTransaction();
        Junk("250 2.0.0 Ok");
    } else if (EqualsNoCase(verb, "NOOP")) {
        Junk("250 2.0.0 Ok");
    } else if (EqualsNoCase(verb, "QUIT")) {
        Reply("221 2.0.0 Bye");
        m_state = State::Closed;
    } else if (EqualsNoCase(verb, "VRFY")) {
        Error("502 5.5.1 VRFY command is disabled");
    } else if (EqualsNoCase(verb, "EXPN")) {
        Error("502 5.5.1 EXPN command is disabled");
    } else if (Trim(line).empty()) {
        Error("500 5.5.2 Error: bad syntax");
    } else {
        Error("502 5.5.2 Error: command not recognized");
    }
}

// Checks everything before the first assignment to the session, so a refused MAIL leaves no
// transaction open and the client may send another, unless Error has closed the session.
void Protocol::Mail(std::string_view arg) {
    if (!m_greeted) return Error("503 5.5.1 Error: send HELO/EHLO first");
    if (m_mail) return Error("503 5.5.1 Error: nested MAIL command");
    if (!StartsNoCase(arg, "FROM:")) return Error("501 5.5.4 Syntax: MAIL FROM:<address>");
    std::string address;
    std::string_view rest;
    PathStatus st = ParsePath(arg.substr(5), true, false, &address, &rest);
    if (st != PathStatus::Ok) return Error("501 5.1.7 Bad sender address syntax");
    std::vector<std::pair<std::string, std::string>> params;
    if (!SplitParams(Trim(rest).empty() ? std::string_view() : rest, &params))
        return Error("501 5.5.4 Syntax: MAIL FROM:<address>");
    if (!params.empty() && !m_esmtp)
        return Error("555 5.5.4 Unsupported option: " + CleanText(params[0].first, 64));
    std::string bodyType;
    for (const auto& [name, value] : params) {
        if (EqualsNoCase(name, "SIZE")) {
            if (value.empty() || value.size() > 20 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return Error("501 5.5.4 Bad message size syntax");
            // More than 10 digits are refused unparsed, so stoull gets at most 9999999999 and
            // cannot overflow. With a limit of 10485760, SIZE=10485760 passes and SIZE=10485761
            // gets 552.
            if (value.size() > 10 || std::stoull(value) > m_limits.maxMessageSize)
                return Error("552 5.3.4 Message size exceeds fixed limit");
        } else if (EqualsNoCase(name, "BODY")) {
            if (EqualsNoCase(value, "7BIT"))
                bodyType = "7BIT";
            else if (EqualsNoCase(value, "8BITMIME"))
                bodyType = "8BITMIME";
            else
                return Error("501 5.5.4 Unsupported BODY parameter");
        } else {
            return Error("555 5.5.4 Unsupported option: " + CleanText(name, 64));
        }
    }
    m_mail = true;
    m_tx.sender = address;
    m_tx.bodyType = bodyType;
    Progress();
    Reply("250 2.1.0 Ok");
}

void Protocol::Rcpt(std::string_view arg) {
    if (!m_mail) return Error("503 5.5.1 Error: need MAIL command");
    if (!StartsNoCase(arg, "TO:")) return Error("501 5.5.4 Syntax: RCPT TO:<address>");
    std::string address;
    std::string_view rest;
    PathStatus st = ParsePath(arg.substr(3), false, true, &address, &rest);
    if (st != PathStatus::Ok) return Error("501 5.1.3 Bad recipient address syntax");
    if (!Trim(rest).empty()) {
        std::vector<std::pair<std::string, std::string>> params;
        if (!SplitParams(rest, &params) || params.empty())
            return Error("501 5.5.4 Syntax: RCPT TO:<address>");
        return Error("555 5.5.4 Unsupported option: " + CleanText(params[0].first, 64));
    }
    // Not an error of the client: RFC 5321 tells it to send the rest in another
    // message, so the recipients it has keep their DATA.
    if (m_tx.recipients.size() >= m_limits.maxRecipients)
        return Junk("452 4.5.3 Error: too many recipients");
    // The check may rewrite the address in place, and the rewritten form is what gets stored. A
    // refusal leaves earlier recipients as they are; duplicates are not merged.
    std::string refusal = m_check ? m_check(&address) : std::string();
    if (!refusal.empty()) return Error(refusal);
    m_tx.recipients.push_back(address);
    Progress();
    Reply("250 2.1.5 Ok");
}

void Protocol::Data(std::string_view arg) {
    if (!Trim(arg).empty()) return Error("501 5.5.4 Syntax: DATA");
    if (!m_mail) return Error("503 5.5.1 Error: need RCPT command");
    if (m_tx.recipients.empty()) return Error("554 5.5.1 Error: no valid recipients");
    m_state = State::Data;
    m_tx.content.clear();
    m_tooBig = m_tooLong = m_bareCr = false;
    m_dataBytes = 0;
    Progress();
    Reply("354 End data with <CR><LF>.<CR><LF>");
}

void Protocol::DataLine(std::string_view line, bool crlf) {
    const bool afterCrlf = m_lastCrlf;
    m_lastCrlf = crlf;
    if (line.size() == 1 && line[0] == '.' && crlf && afterCrlf) return EndOfData();
    // Removes the dot that the client has doubled: ".." becomes "." and ".a" becomes "a". A lone
    // "." that did not end the data is kept whole by the size test.
    if (line.size() > 1 && line[0] == '.') line.remove_prefix(1);
    if (line.find('\r') != std::string_view::npos) m_bareCr = true;
    if (m_tooBig || m_tooLong || m_bareCr) return;
    // The 2 is for the CR LF stored with the line: with 90 of 100 bytes used, a line of 8 fits and
    // one of 9 does not.
    if (m_tx.content.size() + line.size() + 2 > m_limits.maxMessageSize) {
        m_tooBig = true;
        m_tx.content.clear();
        m_tx.content.shrink_to_fit();
        return;
    }
    m_tx.content.append(line);
    m_tx.content.append("\r\n");
}

// Decides what becomes of the message after its end mark. The state goes back to Command first, so
// a refused message leaves the session ready for the next MAIL, unless Error closes it; a bare CR
// is reported ahead of the two size errors.
void Protocol::EndOfData() {
    Progress();
    m_state = State::Command;
    m_dataBytes = 0;
    if (m_bareCr) {
        ResetTransaction();
        return Error("554 5.5.2 Error: bare <CR> received");
    }
    if (m_tooBig) {
        ResetTransaction();
        return Error("552 5.3.4 Error: message file too big");
    }
    if (m_tooLong) {
        ResetTransaction();
        return Error("500 5.5.2 Error: message line too long");
    }
    m_tx.esmtp = m_esmtp;
    m_tx.helo = m_helo;
    m_state = State::Busy;
}

Transaction Protocol::TakeTransaction() {
    Transaction t = std::move(m_tx);
    m_tx = Transaction{};
    return t;
}

void Protocol::Finish(std::string_view reply, bool close) {
    // A result that comes after a timeout or shutdown has closed the session is dropped here.
    if (m_state != State::Busy) return;
    ResetTransaction();
    Progress();
    // Appended without a line end of its own: the caller may pass just the unsent tail of a reply,
    // or nothing.
    m_out.append(reply);
    m_state = close ? State::Closed : State::Command;
}

void Protocol::Timeout() {
    if (m_state == State::Closed) return;
    Reply("421 4.4.2 " + m_limits.hostName + " Error: timeout exceeded");
    m_state = State::Closed;
}

void Protocol::Shutdown() {
    if (m_state == State::Closed) return;
    Reply("421 4.3.2 " + m_limits.hostName +
          " Service shutting down, closing transmission channel");
    m_state = State::Closed;
}

}  // namespace smtphost
