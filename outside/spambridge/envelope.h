// The SMTP envelope at the head of a message the SMTP filter sink hands to the
// scanner: text lines, each ended by LF, classified by a case-insensitive prefix:
//   "MAIL FROM: <sender>", "HELO: <client IPv4>", "HELONAME: <helo name>",
//   "RCPT TO: <recipient>" (one per recipient), then "DATA", then the message.
// A value is the text behind its prefix without blanks around it (the CR of a CRLF
// line end included). HELO, HELONAME and MAIL FROM keep at most 2047 characters, a
// later line of the same kind replacing the earlier; a recipient is kept whole.
//
// Ownership: the parser owns its texts and the recipient copies; the envelope block
// it makes points into them, so the parser must outlive the block.
//
// Thread-safety: one parser per check.
#pragma once

#include <cstddef>

#include "platform/hresult.h"
#include "platform/types.h"
#include "spamfilter/spamapi.h"

namespace spambridge {

// A line at the head that is none of the envelope's.
inline constexpr HRESULT kUnknownEnvelopeLine = TVG_HR(0x80040222);

inline constexpr std::size_t kEnvelopeText = 2048;  // 2047 characters and the NUL

class EnvelopeParser {
public:
    EnvelopeParser() = default;
    ~EnvelopeParser();
    EnvelopeParser(const EnvelopeParser&) = delete;
    EnvelopeParser& operator=(const EnvelopeParser&) = delete;

    // The envelope of a message in memory. The first line runs to the first LF; with
    // none the envelope is empty. After each line, reading ends when the bytes are
    // used up or no further LF follows. S_OK; kUnknownEnvelopeLine at a line of
    // another kind (an empty one included); E_INVALIDARG without data.
    HRESULT ReadMemory(const void* data, std::size_t size);

    // The envelope at the head of an open file, from its current position: pieces of
    // at most 2047 bytes, each ended at its first LF (the file pointer is put back to
    // just behind it) or taken whole. A failed read, the end of the file or an empty
    // line ends the envelope. At a line of another kind the file pointer goes back to
    // the start and the result is kUnknownEnvelopeLine.
    HRESULT ReadFile(HANDLE file);

    // A zero-filled block from the C heap (free it with std::free) describing the
    // envelope read, or null when it cannot be allocated. The client address is what
    // inet_addr gives for the HELO text (0xFFFFFFFF for one that is no dotted address).
    SpamEnvelope* MakeBlock() const;

    const char* Helo() const { return helo_; }
    const char* HeloName() const { return heloName_; }
    const char* MailFrom() const { return mailFrom_; }
    DWORD RecipientCount() const { return count_; }
    const char* Recipient(DWORD i) const { return i < count_ ? recipients_[i] : nullptr; }

private:
    enum class Line { Envelope, Data, Unknown };
    Line Classify(const char* line);
    void AddRecipient(const char* value, std::size_t length);

    char helo_[kEnvelopeText] = {};
    char heloName_[kEnvelopeText] = {};
    char mailFrom_[kEnvelopeText] = {};
    DWORD count_ = 0;
    DWORD capacity_ = 0;
    char** recipients_ = nullptr;
};

}  // namespace spambridge
