// The standard library's strings are instantiated once, in the platform library, not
// again in every file that uses them. In C++20 mode libstdc++ leaves its own explicit
// instantiation declarations of std::string out (its shared library predates C++20's
// members), so each file compiled its own sanitized copy of the string code: about a
// sixth of the debug build's generated code. In GCC's debug build every C++ file sees
// this header (through the precompiled header, or included first) and every program and
// library links the definitions (platform/core/instances.cc; tvg_string_instances() in
// cmake/Tvg.cmake).
#pragma once

#include <iterator>
#include <string>

// X is `extern template` for the declarations and `template` for the definitions. The
// member templates and free operators are the ones the build instantiated most.
#define TVG_STRING_INSTANCES(X, C)                                                            \
    X class basic_string<C>;                                                                  \
    X void basic_string<C>::_M_construct<const C*>(const C*, const C*, forward_iterator_tag); \
    X void basic_string<C>::_M_construct<C*>(C*, C*, forward_iterator_tag);                   \
    X basic_string<C>::basic_string(const C*, const allocator<C>&);                           \
    X basic_string<C>::basic_string(basic_string<C>::size_type, C, const allocator<C>&);      \
    X basic_string<C> operator+(const C*, const basic_string<C>&);                            \
    X basic_string<C> operator+(C, const basic_string<C>&);                                   \
    X basic_string<C> operator+(const basic_string<C>&, const C*);                            \
    X basic_string<C> operator+(const basic_string<C>&, C);                                   \
    X basic_string<C> operator+(const basic_string<C>&, const basic_string<C>&);              \
    X basic_string<C> operator+(basic_string<C>&&, basic_string<C>&&);                        \
    X basic_string<C> operator+(basic_string<C>&&, const C*);                                 \
    X basic_string<C> operator+(basic_string<C>&&, C);                                        \
    X basic_string<C> operator+(basic_string<C>&&, const basic_string<C>&);                   \
    X basic_string<C> operator+(const basic_string<C>&, basic_string<C>&&);

namespace std {
TVG_STRING_INSTANCES(extern template, char)
TVG_STRING_INSTANCES(extern template, char16_t)
}  // namespace std
