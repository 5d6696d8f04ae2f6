// Sealer: turns a sealed text (base64 of bytes scrambled by the library's key stream,
// sealcore.h) back into the plain bytes, for callers outside the system that keep a
// password in that form. Two plain exports; Encrypt exists for the callers that bind
// both names and always fails.
//
// The key stream's factors are read from HKLM\Software\TVG4Exchange\Sealer, DWORD
// values ScrambleFactor1 and ScrambleFactor2 (absent: 151 and 89); a value of
// another type fails every Decrypt rather than unsealing with a factor nobody set.
//
// Thread-safety: calls may run on any number of threads at once.
#pragma once

#include <cstdint>

#include "platform/types.h"

inline constexpr char16_t kSealerSettingsKey[] = u"Software\\TVG4Exchange\\Sealer";
inline constexpr char16_t kSealerFactor1[] = u"ScrambleFactor1";
inline constexpr char16_t kSealerFactor2[] = u"ScrambleFactor2";

// TRUE with the plain bytes and one zero byte in outBuffer; FALSE with *pStatus 201,
// or 202 when outBufferSize is smaller than the decoded size plus one. pStatus must
// be writable.
extern "C" [[gnu::visibility("default")]] BOOLEAN Decrypt(const char* inBuffer, BYTE* outBuffer,
                                                          std::int32_t outBufferSize,
                                                          std::int32_t* pStatus);

// FALSE, always; touches nothing.
extern "C" [[gnu::visibility("default")]] BOOLEAN Encrypt(const char* inBuffer, BYTE* outBuffer,
                                                          std::int32_t outBufferSize,
                                                          std::int32_t* pStatus);
