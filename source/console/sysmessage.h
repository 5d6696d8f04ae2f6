// Message texts by number, as the platform's FormatMessageW gives them: from the
// system's message table (Win32 error numbers and the common HRESULTs, in Russian,
// the console's language) or from a module's message-table resource (type 11, id 1),
// such as the error-text library's. Only what the console asks for is offered:
// FORMAT_MESSAGE_FROM_SYSTEM or FORMAT_MESSAGE_FROM_HMODULE, inserts ignored, an
// allocated or a caller's buffer. The platform layer has no message tables; this
// stand-in lives with its only user until it has.
//
// A message-table resource comes from a file on disk and is read with every offset
// and length checked against the resource's size; a table that does not hold up
// yields no text.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
inline constexpr WORD LANG_USER_DEFAULT = 0x0400;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND_MSG = 1813;

// The characters written (without the terminator), 0 with the last error set when
// there is no text (ERROR_MR_MID_NOT_FOUND) or the buffer is too small
// (ERROR_INSUFFICIENT_BUFFER). With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` is an
// LPWSTR* that receives a block the caller frees with LocalFree. `args` must be null:
// the console always ignores inserts.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* args);
// Frees a block from FormatMessageW; null is allowed. Returns null.
void* LocalFree(void* block);

namespace console {
// One message of a message-table resource (the bytes of the resource); nothing when
// the table does not hold the id or does not hold up.
std::optional<std::u16string> FindInMessageTable(const unsigned char* data, std::size_t size,
                                                 DWORD id);
}  // namespace console
