// The framework's internal failure type and the holder that raises it.
//
// Internal code throws FW::Exception (or a class derived from it) carrying one
// HRESULT; every COM method, export or component boundary catches it and returns
// that HRESULT, so no exception ever crosses an interface. Source file and line, when
// a component wants them, go into the log event it reports beside the throw, never
// into the exception.
//
// Thread safety: the types hold no shared state; each value belongs to its thread.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/hresult.h"

namespace FW {

// Copyable; holds exactly one HRESULT.
class Exception : public std::exception {
public:
    explicit Exception(HRESULT hr) noexcept : m_hr(hr) {}
    HRESULT GetHResult() const noexcept { return m_hr; }
    HRESULT hr() const noexcept { return m_hr; }
    const char* what() const noexcept override { return "FW::Exception"; }

private:
    HRESULT m_hr;
};

// The HRESULT a boundary returns for the exception being handled. Must be called
// inside a catch block. A framework exception gives its own code, unless that code
// is not a failure (a thrown success would otherwise be reported as success), in which
// case, like every other exception, it gives defaultFailure; bad_alloc gives
// E_OUTOFMEMORY.
HRESULT HResultFromCurrentException(HRESULT defaultFailure) noexcept;

// Runs body at a boundary: its HRESULT when it returns one (or S_OK when it returns
// nothing), else the code of whatever it threw, as HResultFromCurrentException says.
template <class F>
HRESULT GuardedCall(HRESULT defaultFailure, F&& body) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(std::forward<F>(body)())>) {
            std::forward<F>(body)();
            return S_OK;
        } else {
            return static_cast<HRESULT>(std::forward<F>(body)());
        }
    } catch (...) {
        return HResultFromCurrentException(defaultFailure);
    }
}

}  // namespace FW

// Holder of one HRESULT: assigning a failure (a negative value) stores it and then
// throws E(hr). Success codes, S_FALSE included, are stored silently.
template <class E = FW::Exception>
class CCheckedHResult {
public:
    CCheckedHResult() noexcept = default;
    CCheckedHResult(const CCheckedHResult&) noexcept = default;

    CCheckedHResult& operator=(HRESULT hr) {
        m_hr = hr;
        if (FAILED(hr)) throw E(hr);
        return *this;
    }
    CCheckedHResult& operator=(const CCheckedHResult& other) { return *this = other.m_hr; }

    operator HRESULT() const noexcept { return m_hr; }
    HRESULT Get() const noexcept { return m_hr; }

private:
    HRESULT m_hr = S_OK;
};
