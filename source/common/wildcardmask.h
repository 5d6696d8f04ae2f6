// File-name masks of the store plug-in ('*' any run, '?' one character, everything
// else itself, byte for byte): the no-scan list of the scanner section and the
// recognition of the plug-in's own renamed notices. A mask compiles into a small
// non-deterministic automaton over single-byte characters; names and masks arrive
// already converted to the thread's ANSI code page.
//
// Thread-safety: a CWildcardMask belongs to one thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class CWildcardMask {
public:
    // Throws std::invalid_argument("Bad format of regular expression") for an empty
    // mask or one holding "**".
    void Compile(std::string_view mask);
    bool Match(std::string_view name) const;

    static constexpr const char* kBadFormat = "Bad format of regular expression";

private:
    struct Transition {
        uint32_t from;
        uint32_t to;
        uint8_t symbol;
    };
    // Byte 1 stands for every character the mask does not name.
    static constexpr uint8_t kOther = 1;

    void AddOnEverySymbol(uint32_t from, uint32_t to);
    void Add(uint32_t from, uint32_t to, uint8_t symbol) {
        m_transitions.push_back({from, to, symbol});
    }
    uint8_t SymbolOf(uint8_t byte) const { return m_inAlphabet[byte] ? byte : kOther; }

    bool m_inAlphabet[256] = {};
    std::vector<Transition> m_transitions;
    uint32_t m_final = 0;
};
