// Resource, computer-name and text-encoding helpers compiled into the report
// generators and the installer library: resources by type, name and language into
// owned buffers, string-table entries into BSTRs, the computer's names, a short
// date-and-time text, and two plain byte encodings (a six-bit printable form and
// hexadecimal).
//
// Results are HRESULTs, except for the two string-table functions, which answer
// Win32 error codes (0, ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY,
// ERROR_MORE_DATA or the failed lookup's last error). The computer-name functions
// raise FW::Exception. The encoders clear the caller's buffer first and hand the
// result over by swapping, so a failure leaves it empty.
//
// Language 0 (and the "user default" 0x0400) searches the user-interface language
// first, then the neutral language, then any.
//
// Thread-safety: no state of their own; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/fileutils.h"
#include "platform/oleauto.h"
#include "platform/resource.h"
#include "platform/types.h"
#include "platform/wintime.h"

inline constexpr WORD LANG_USER_DEFAULT_ID = 0x0400;

// The resource's bytes copied into `out`; `size` the byte count. E_INVALIDARG for a
// null type, name or out pointer; 0x8007xxxx for a missing or empty resource.
HRESULT LoadResourceData(HMODULE module, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                         WORD language);
// As above with one zero byte after the data (`size` without it).
HRESULT LoadResourceText(HMODULE module, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                         WORD language);
// The data as 16-bit characters (an odd last byte dropped) and a zero character;
// `chars` the number of characters without the zero.
HRESULT LoadResourceTextW(HMODULE module, LPCWSTR type, LPCWSTR name, CWideBuffer* out,
                          DWORD* chars, WORD language);
// The same from a module file that is opened as data only (nothing of it runs).
HRESULT LoadModuleResource(LPCWSTR path, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                           WORD language);
HRESULT LoadModuleResourceText(LPCWSTR path, LPCWSTR type, LPCWSTR name, CByteBuffer* out,
                               DWORD* size, WORD language);
HRESULT LoadModuleResourceTextW(LPCWSTR path, LPCWSTR type, LPCWSTR name, CWideBuffer* out,
                                DWORD* chars, WORD language);

// String `id` of the module's string table. With a buffer of at least the string's
// length plus one characters: copied, terminated, 0. Otherwise *length becomes the
// length plus one and the answer is ERROR_MORE_DATA.
DWORD ReadStringEntry(HMODULE module, UINT id, WORD language, LPWSTR buffer, DWORD* length);
// The string as a new BSTR (null on failure).
DWORD LoadLangString(HMODULE module, UINT id, WORD language, BSTR* out);

// The NetBIOS name as a new BSTR; raises FW::Exception.
BSTR GetComputerNameBstr();
// The fully qualified DNS name; raises FW::Exception.
std::u16string GetComputerDnsName();
// The server name the reports show: the DNS name, else the NetBIOS name, else empty.
std::u16string ReportServerName();

// The system default short date, a blank and the time as "HH:mm". Always S_OK.
HRESULT FormatFileTimeShort(const FILETIME& time, std::u16string* out);

// Six-bit printable encoding: each character in 32..95. The text starts with eight
// characters holding the data length.
// The encoded text is ASCII, one byte a character.
int EncodeSixBitTriplet(const BYTE in[3], char out[4]);
void DecodeSixBitQuad(const char in[4], BYTE out[3]);
HRESULT EncodeSixBit(const BYTE* data, DWORD length, CByteBuffer* out);
// E_INVALIDARG for a text shorter than its header announces or with a character
// outside 32..95.
HRESULT DecodeSixBit(const char* text, std::size_t textLength, CByteBuffer* out);

// Hexadecimal.
int HexDigitValue(WCHAR c);
HRESULT HexToBytes(const WCHAR* chars, std::size_t count, CByteBuffer* out);
HRESULT BytesToHex(const BYTE* data, DWORD length, std::u16string* out);
