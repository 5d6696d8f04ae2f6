// The automaton is built the way the matcher of earlier releases built it, so masks
// that administrators already keep in their no-scan lists match exactly as before.
#include "common/wildcardmask.h"

#include <algorithm>
#include <stdexcept>

void CWildcardMask::AddOnEverySymbol(uint32_t from, uint32_t to) {
    for (int b = 0; b < 256; ++b)
        if (m_inAlphabet[b]) Add(from, to, static_cast<uint8_t>(b));
}

void CWildcardMask::Compile(std::string_view mask) {
    std::fill(std::begin(m_inAlphabet), std::end(m_inAlphabet), false);
    m_transitions.clear();
    m_final = 0;
    if (mask.empty() || mask.find("**") != std::string_view::npos)
        throw std::invalid_argument(kBadFormat);

    m_inAlphabet[kOther] = true;
    for (char c : mask)
        if (c != '*' && c != '?') m_inAlphabet[static_cast<uint8_t>(c)] = true;

    // A star also consumes the character after it: the step out of the star's state
    // goes on that character (or on anything for '?').
    auto starAt = [&](size_t i, uint32_t n) {
        AddOnEverySymbol(n, n);
        if (i + 1 < mask.size()) {
            char next = mask[i + 1];
            if (next == '?')
                AddOnEverySymbol(n, n + 1);
            else
                Add(n, n + 1, static_cast<uint8_t>(next));
        }
    };

    char first = mask[0];
    if (first == '?')
        AddOnEverySymbol(0, 1);
    else if (first == '*')
        starAt(0, 0);
    else
        Add(0, 1, static_cast<uint8_t>(first));

    uint32_t n = 1;
    // Walk on to the terminating zero, which only advances the counter.
    for (size_t i = 1; i <= mask.size(); ++i) {
        if (mask[i - 1] == '*') continue;  // consumed with its star, no state of its own
        if (i < mask.size()) {
            char c = mask[i];
            if (c == '*')
                starAt(i, n);
            else if (c == '?')
                AddOnEverySymbol(n, n + 1);
            else
                Add(n, n + 1, static_cast<uint8_t>(c));
        }
        ++n;
    }
    m_final = n - 1;
}

bool CWildcardMask::Match(std::string_view name) const {
    std::vector<uint32_t> current{0}, next;
    for (char c : name) {
        uint8_t symbol = SymbolOf(static_cast<uint8_t>(c));
        next.clear();
        for (const Transition& t : m_transitions) {
            if (t.symbol != symbol) continue;
            if (std::find(current.begin(), current.end(), t.from) == current.end()) continue;
            if (std::find(next.begin(), next.end(), t.to) == next.end()) next.push_back(t.to);
        }
        current.swap(next);
        if (current.empty()) return false;
    }
    return std::find(current.begin(), current.end(), m_final) != current.end();
}
