// The result of a step inside a module: a value, or the error that kept it from being
// made. HRESULT stays the error at every COM and export edge; inside, a function that
// makes a value answers a Result instead of a sentinel value, an out-parameter beside
// a flag, or errno left for the caller to read. The error is an HRESULT unless said
// otherwise (the hosts' file steps carry the C library's errno value).
//
// Thread-safety: a plain value type.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "platform/hresult.h"

namespace platform {

// The error of a failed Result, spelled at the return: `return Failure(E_INVALIDARG);`.
template <class E = HRESULT>
struct Failure {
    explicit Failure(E e) : error(e) {}
    E error;
};

template <class T, class E = HRESULT>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure<E> failure) : m_state(std::in_place_index<1>, failure.error) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only of a failed result.
    E error() const {
        assert(!ok());
        return std::get<1>(m_state);
    }
    // Only of a result that holds its value.
    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // The value, or `fallback` when the step failed.
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_state;
};

}  // namespace platform
