// The envelope lines at the head of a message.
#include "envelope.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace spambridge {
namespace {

constexpr std::size_t kLine = kEnvelopeText;  // a line: 2047 characters and the NUL

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Case-insensitive test of an ASCII prefix.
bool HasPrefix(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix) {
        char c = *s;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != *prefix) return false;
    }
    return true;
}

// The value behind a prefix: blanks skipped before, cut after.
const char* Value(const char* text, std::size_t* length) {
    while (*text && IsBlank(*text)) ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) --n;
    *length = n;
    return text;
}

void CopyText(char (&dst)[kEnvelopeText], const char* value, std::size_t length) {
    if (length > kEnvelopeText - 1) length = kEnvelopeText - 1;
    std::memcpy(dst, value, length);
    dst[length] = '\0';
}

}  // namespace

EnvelopeParser::~EnvelopeParser() {
    for (DWORD i = 0; i < count_; ++i) std::free(recipients_[i]);
    std::free(recipients_);
}

void EnvelopeParser::AddRecipient(const char* value, std::size_t length) {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return;  // dropped, like a recipient the array has no room for
    std::memcpy(copy, value, length);
    copy[length] = '\0';
    if (count_ == capacity_) {
        DWORD grown = capacity_ ? capacity_ * 2 : 8;
        if (grown < capacity_) {
            std::free(copy);
            return;
        }
        auto* next = static_cast<char**>(std::realloc(recipients_, sizeof(char*) * grown));
        if (!next) {
            std::free(copy);
            return;
        }
        recipients_ = next;
        capacity_ = grown;
    }
    recipients_[count_++] = copy;
}

EnvelopeParser::Line EnvelopeParser::Classify(const char* line) {
    struct Kind {
        const char* prefix;
        int what;
    };
    // Tested in this order; "HELONAME:" never begins with "HELO:".
    static constexpr Kind kKinds[] = {
        {"MAIL FROM:", 0}, {"HELO:", 1}, {"HELONAME:", 2}, {"RCPT TO:", 3}, {"DATA", 4}};
    for (const Kind& k : kKinds) {
        if (!HasPrefix(line, k.prefix)) continue;
        if (k.what == 4) return Line::Data;
        std::size_t length = 0;
        const char* value = Value(line + std::strlen(k.prefix), &length);
        switch (k.what) {
            case 0:
                CopyText(mailFrom_, value, length);
                break;
            case 1:
                CopyText(helo_, value, length);
                break;
            case 2:
                CopyText(heloName_, value, length);
                break;
            default:
                AddRecipient(value, length);
                break;
        }
        return Line::Envelope;
    }
    return Line::Unknown;
}

HRESULT EnvelopeParser::ReadMemory(const void* data, std::size_t size) {
    if (!data) return E_INVALIDARG;
    const char* bytes = static_cast<const char*>(data);
    std::size_t pos = 0;
    char line[kLine];
    for (;;) {
        const void* lf = std::memchr(bytes + pos, '\n', size - pos);
        if (!lf) return S_OK;
        std::size_t end = std::size_t(static_cast<const char*>(lf) - bytes);
        // A line longer than the buffer is cut: what it holds beyond is not envelope.
        std::size_t length = end - pos;
        if (length > kLine - 1) length = kLine - 1;
        std::memcpy(line, bytes + pos, length);
        line[length] = '\0';
        switch (Classify(line)) {
            case Line::Data:
                return S_OK;
            case Line::Unknown:
                return kUnknownEnvelopeLine;
            case Line::Envelope:
                break;
        }
        pos = end + 1;
        if (pos >= size) return S_OK;
    }
}

HRESULT EnvelopeParser::ReadFile(HANDLE file) {
    char piece[kLine];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, piece, kLine - 1, &got, nullptr) || got == 0) return S_OK;
        auto* lf = static_cast<char*>(std::memchr(piece, '\n', got));
        if (lf) {
            const DWORD used = DWORD(lf - piece) + 1;
            if (used < got) SetFilePointer(file, -LONG(got - used), nullptr, FILE_CURRENT);
            *lf = '\0';
        } else {
            piece[got] = '\0';
        }
        if (piece[0] == '\0' && lf == piece) return S_OK;  // an empty line
        switch (Classify(piece)) {
            case Line::Data:
                return S_OK;
            case Line::Unknown:
                SetFilePointer(file, 0, nullptr, FILE_BEGIN);
                return kUnknownEnvelopeLine;
            case Line::Envelope:
                break;
        }
    }
}

SpamEnvelope* EnvelopeParser::MakeBlock() const {
    auto* e = static_cast<SpamEnvelope*>(std::calloc(1, SpamEnvelopeSize(count_)));
    if (!e) return nullptr;
    e->clientAddress = DWORD(inet_addr(helo_));
    e->heloName = heloName_;
    e->mailFrom = mailFrom_;
    e->recipients = count_;
    SpamRecipient* r = SpamEnvelopeRecipients(e);
    for (DWORD i = 0; i < count_; ++i) r[i].text = recipients_[i];
    return e;
}

}  // namespace spambridge
