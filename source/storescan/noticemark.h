// Marks on the plug-in's own notices. A renamed or replaced attachment carries a mark
// that only this installation can make: an HMAC over the notice's file name and the
// digest of its content, with a key kept below the machine root (0600). A later scan
// takes an attachment for one of its own notices only when the name has a notice's
// form and the mark checks out, so a sender who names an attachment like a notice
// gains nothing.
//
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

using ContentDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the bytes given piece by piece.
class CDigestBuilder {
public:
    CDigestBuilder();
    ~CDigestBuilder();
    CDigestBuilder(const CDigestBuilder&) = delete;
    CDigestBuilder& operator=(const CDigestBuilder&) = delete;
    void Add(const void* data, std::size_t size);
    ContentDigest Finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

ContentDigest DigestOf(const std::string& bytes);
// The mark of a notice (64 lower-case hexadecimal digits); empty when the key cannot
// be read or made.
std::u16string NoticeMark(const std::u16string& fileName, const ContentDigest& content);
