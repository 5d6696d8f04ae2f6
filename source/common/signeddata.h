// Signed data files: a file or buffer whose data (the payload) is followed by up to
// 20 signature lines of 64 bytes. The reader finds the lines, checks them against
// the built-in public key and/or keys handed in, and reports where the payload
// ends. It raises nothing, logs nothing and keeps no state between calls but its
// allocator pair.
//
// The scheme is a Schnorr-style signature in a 512-bit prime group: a line carries
// s (144 bits) and e (72 bits); it verifies when the first 9 bytes of a SHA-1 over
// the payload's whole SHA-1 digest, a tag, the key name and v = g^s * y^e mod p
// equal e. Lines made by the earlier form, which took only the top byte of each
// digest word, no longer verify: such files must be signed again.
//
// The built-in key is the public half of the build's signing key (see
// source/common/tools/tvgsign.cc, which makes keys and signs files).
//
// Thread safety: calls may run on several threads at once as long as the allocator
// pair may; SetSignedDataAllocator must not race with verifications.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/types.h"

// Result codes of VerifySignedData and VerifySignedFile.
inline constexpr int SIGNED_DATA_VERIFIED = 0;
inline constexpr int SIGNED_DATA_OPEN_FAILED = -1000;
inline constexpr int SIGNED_DATA_BAD_SIGNATURE = -1001;
inline constexpr int SIGNED_DATA_BAD_KEY = -1002;
inline constexpr int SIGNED_DATA_NO_MEMORY = -1003;
inline constexpr int SIGNED_DATA_KEY_VERSION = -1004;
inline constexpr int SIGNED_DATA_BAD_ARGUMENTS = -1006;
inline constexpr int SIGNED_DATA_READ_FAILED = -1007;
inline constexpr int SIGNED_DATA_FILE_NOT_FOUND = -1011;
inline constexpr int SIGNED_DATA_NO_SIGNATURE = -1014;
inline constexpr int SIGNED_DATA_NO_FILE_MEMORY = 8;

// Verifies data[0, length). keys: keyCount pointers to keys in binary or text form
// (may be null when only the built-in key is used). requireEveryKey: every key
// checked must have a verifying line; otherwise one verifying key suffices. The
// payload length is written once signature lines were found.
int VerifySignedData(const void* data, DWORD length, DWORD* payloadLength, bool useBuiltinKey,
                     const void* const* keys, DWORD keyCount, bool requireEveryKey);

// Reads the whole file and verifies it (no payload length).
int VerifySignedFile(const WCHAR* path, bool useBuiltinKey, const void* const* keys, DWORD keyCount,
                     bool requireEveryKey);

// Replaces the allocator pair (both null: back to the C runtime heap's).
using SignedDataAllocFn = void* (*)(std::size_t);
using SignedDataFreeFn = void (*)(void*);
void SetSignedDataAllocator(SignedDataAllocFn alloc, SignedDataFreeFn release);

// Pieces of the scheme that the signing tool shares with the reader.
namespace SignedData {

inline constexpr std::size_t kLineSize = 64;
inline constexpr std::size_t kMaxLines = 20;
inline constexpr std::size_t kLineNameBytes = 22;
inline constexpr std::size_t kSignatureChars = 36;
inline constexpr std::size_t kSignatureBytes = 27;  // s (18 bytes), then e (9 bytes)
inline constexpr std::size_t kSBytes = 18;
inline constexpr std::size_t kEBytes = 9;
inline constexpr std::size_t kNumberBytes = 64;
inline constexpr std::size_t kMinKeyBlob = 35;
inline constexpr std::size_t kMaxKeyBlob = 396;
inline constexpr std::size_t kMinKeyName = 23;
inline constexpr std::size_t kMaxKeyName = 128;
inline constexpr std::size_t kTagBytes = 20;

// Group parameters, little-endian: the modulus p, the generator g, and the order q
// of g (144 bits; signers reduce s modulo q).
const BYTE* Modulus();    // 64 bytes
const BYTE* Generator();  // 64 bytes
const BYTE* Order();      // 18 bytes
const BYTE* Tag();        // 20 bytes

// The built-in key blob (binary form); size 0 when the build has none.
const BYTE* BuiltinKey();
std::size_t BuiltinKeySize();

// The final five words of the SHA-1 of the payload.
void PayloadDigest(const void* data, std::size_t length, DWORD state[5]);
// The digest a line's e is compared with: SHA-1 over the payload digest (20 bytes,
// big-endian words), the tag, the key name in a 128-byte field and v (64 bytes,
// little-endian); output words least significant byte first.
void LineDigest(const DWORD payloadState[5], const BYTE* name, std::size_t nameLength,
                const BYTE v[kNumberBytes], BYTE out[20]);

// The signature alphabet: 6 bits a character, least significant bits first.
std::size_t EncodedLength(std::size_t bytes);
void Encode(const BYTE* in, std::size_t length, char* out);  // writes EncodedLength chars
// Decodes up to n characters (stopping at one outside the alphabet); returns the
// bytes written, 0 when the output area is too small.
std::size_t Decode(const char* in, std::size_t n, BYTE* out, std::size_t capacity);

// A key blob in binary form with its checksum: the name and up to four 64-byte
// numbers (Montgomery form: value * 2^512 mod p).
std::vector<BYTE> MakeKeyBlob(std::string_view name, const BYTE (*numbers)[kNumberBytes],
                              std::size_t count, std::int32_t version = 1);
// The text form: "0001", the blob in the alphabet, then a NUL.
std::vector<BYTE> KeyBlobToText(const std::vector<BYTE>& blob);

}  // namespace SignedData
