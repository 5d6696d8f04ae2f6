// Sealed secrets of the outside sections (proxy account, run-as password): the
// configuration file holds "sealed:v1:" followed by base64 of nonce, AES-256-GCM
// ciphertext and tag; the plain text exists only in the memory of a process that can
// read the key. The key is 32 random bytes in a file below the machine root, in a
// folder of mode 0700, the file of mode 0600, made by the first process that seals
// a value (the service, whose user owns the machine root). Every other user is
// refused by the file system, so its unseal fails with E_ACCESSDENIED.
//
// Failures: E_ACCESSDENIED when the key cannot be read for permission; NTE_BAD_KEY
// when there is no key yet (nothing was ever sealed on this machine root);
// NTE_BAD_DATA when a sealed text is malformed, was made with another key or for
// another purpose (the purpose is authenticated with the text).
//
// Thread-safety: all functions may be called from any thread; the key is read once
// per process and key file and cached.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace outsidecfg {

inline constexpr HRESULT NTE_BAD_DATA = TVG_HR(0x80090005);
inline constexpr HRESULT NTE_BAD_KEY = TVG_HR(0x80090003);

// True when the stored text is in sealed form.
bool IsSealed(std::u16string_view stored);
// The empty text stays empty (no secret, no key needed).
HRESULT SealText(std::u16string_view plain, std::u16string_view purpose, std::u16string* sealed);
// A text not in sealed form is returned unchanged: values written before sealing
// existed, or by hand, read as they are and are sealed by the next save.
HRESULT UnsealText(std::u16string_view stored, std::u16string_view purpose, std::u16string* plain);
// Host path of the key file of the current machine root.
std::string KeyFilePath();

}  // namespace outsidecfg
