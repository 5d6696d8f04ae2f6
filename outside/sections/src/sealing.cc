// Sealing of the outside sections' secrets with AES-256-GCM (OpenSSL) under a key
// kept in an owner-only file below the machine root.
#include "sealing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"

namespace outsidecfg {
namespace {

// Marks a stored text as sealed. If it changed, values sealed earlier would no longer be
// recognised and UnsealText would return them unchanged.
constexpr std::u16string_view kPrefix = u"sealed:v1:";
constexpr std::size_t kKeySize = 32;
// A sealed value is nonce, ciphertext and tag in that order, then Base64 behind the prefix. Five
// bytes of text give 12 + 5 + 16 = 33 bytes, 44 Base64 characters and 54 characters in all.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

std::string KeyFolder() {
    return platform::MachineRoot() + "/private";
}

// Call it before anything else can change the last error. A missing file and a missing folder both
// become NTE_BAD_KEY, the code on which GetKey considers making a key. An error of 0 becomes
// E_FAIL, so that a failure is not reported as success.
HRESULT LastErrorResult() {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) return E_ACCESSDENIED;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return NTE_BAD_KEY;
    return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

// Reads the key file; NTE_BAD_KEY when it does not exist.
HRESULT ReadKey(const std::u16string& path, Key* key) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
    // One byte larger than a key, so that a longer file shows: a 40-byte file gives got = 33 and
    // is refused.
    unsigned char buf[kKeySize + 1];
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
    CloseHandle(h);
    if (!ok) return LastErrorResult();
    // A short or long file is not a key of ours: refuse rather than guess.
    if (got != kKeySize) return NTE_BAD_KEY;
    std::memcpy(key->data(), buf, kKeySize);
    OPENSSL_cleanse(buf, sizeof buf);
    return S_OK;
}

// Writes a fresh key beside the target and moves it into place without replacing;
// when another process was first, its key is taken instead.
HRESULT CreateKey(const std::u16string& folder, const std::u16string& path, Key* key) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return LastErrorResult();
    if (!platform::RestrictToOwner(folder.c_str())) return LastErrorResult();

    Key fresh;
    if (RAND_bytes(fresh.data(), int(fresh.size())) != 1) return E_FAIL;
    // The random suffix keeps processes that start together apart, and CREATE_NEW refuses a name
    // already in use.
    std::u16string temp = path + u"." + platform::GuidToPlainLower(platform::NewGuid());
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorResult();
    HRESULT hr = S_OK;
    // Narrowed before a single key byte is written.
    if (!platform::RestrictToOwner(temp.c_str())) hr = LastErrorResult();
    DWORD put = 0;
    // A short write counts as a failure too. The flush comes before the move so that the final
    // name does not appear ahead of the data.
    if (SUCCEEDED(hr) && (!WriteFile(h, fresh.data(), DWORD(fresh.size()), &put, nullptr) ||
                          put != fresh.size() || !FlushFileBuffers(h)))
        hr = LastErrorResult();
    CloseHandle(h);
    if (SUCCEEDED(hr) && !MoveFileExW(temp.c_str(), path.c_str(), 0)) {
        // An existing target is no error: hr stays S_OK and the other process's key is read. Both
        // must end up with the same key, or neither could open what the other sealed.
        if (GetLastError() != ERROR_ALREADY_EXISTS) hr = LastErrorResult();
        DeleteFileW(temp.c_str());
        OPENSSL_cleanse(fresh.data(), fresh.size());
        return FAILED(hr) ? hr : ReadKey(path, key);
    }
    if (FAILED(hr)) {
        DeleteFileW(temp.c_str());
        OPENSSL_cleanse(fresh.data(), fresh.size());
        return hr;
    }
    *key = fresh;
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return S_OK;
}

// Guards the cache and is held while the key is read or created, so threads of one process do not
// create keys side by side.
std::mutex g_mu;
// Keyed by file path, so another machine root gets its own entry. Entries stay until the process
// ends; a key file changed meanwhile is not read again.
std::map<std::string, Key>& Cache() {
    static std::map<std::string, Key> cache;
    return cache;
}

// SealText passes create as true. UnsealText passes false, since a new key could not open anything
// sealed before.
HRESULT GetKey(bool create, Key* key) {
    std::string host = KeyFilePath();
    std::lock_guard lock(g_mu);
    auto it = Cache().find(host);
    if (it != Cache().end()) {
        *key = it->second;
        return S_OK;
    }
    std::u16string path = platform::FromHostPath(host);
    HRESULT hr = ReadKey(path, key);
    if (hr == NTE_BAD_KEY && create) {
        // Only a missing file is replaced; a damaged one is left for a person to see.
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            hr = CreateKey(platform::FromHostPath(KeyFolder()), path, key);
    }
    // Only a success is remembered; after a failure the next call tries the file again.
    if (SUCCEEDED(hr)) Cache()[host] = *key;
    return hr;
}

// Four characters for each started group of three bytes: 33 bytes give 44. EVP_EncodeBlock also
// writes a closing NUL, which lands on the string's own terminator and is not counted in n.
std::string Base64(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            int(bytes.size()));
    out.resize(std::size_t(n));
    return out;
}

std::optional<std::vector<unsigned char>> FromBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    // EVP_DecodeBlock counts padding as data, so the bytes that stand for '=' are cut off: "QQ=="
    // gives n = 3 and pad = 2, leaving one byte.
    out.resize(std::size_t(n) - pad);
    return out;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::string KeyFilePath() {
    return KeyFolder() + "/sections.key";
}

bool IsSealed(std::u16string_view stored) {
    return stored.substr(0, kPrefix.size()) == kPrefix;
}

// An empty text stays empty and needs no key. The purpose is authenticated but not stored, so
// UnsealText must be given the same one.
HRESULT SealText(std::u16string_view plain, std::u16string_view purpose, std::u16string* sealed) {
    if (!sealed) return E_POINTER;
    if (plain.empty()) {
        sealed->clear();
        return S_OK;
    }
    Key key;
    HRESULT hr = GetKey(true, &key);
    if (FAILED(hr)) return hr;
    std::string aad = platform::ToUtf8(purpose);
    std::string data = platform::ToUtf8(plain);
    std::vector<unsigned char> blob(kNonceSize + data.size() + kTagSize);
    unsigned char* nonce = blob.data();
    unsigned char* ct = nonce + kNonceSize;
    unsigned char* tag = ct + data.size();
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The chain stops at the first failure. Each call draws a new nonce, because GCM must not use
    // one twice under the same key. The update with a null output feeds in the purpose and has to
    // precede the text; the tag exists only after the final step.
    bool ok =
        ctx && RAND_bytes(nonce, int(kNonceSize)) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(data.data()),
                          int(data.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(data.data(), data.size());
    if (!ok) return E_FAIL;
    *sealed = std::u16string(kPrefix) + platform::ToUtf16(Base64(blob));
    return S_OK;
}

// A text without the prefix is returned as it is, so values stored in the clear can still be read.
HRESULT UnsealText(std::u16string_view stored, std::u16string_view purpose, std::u16string* plain) {
    if (!plain) return E_POINTER;
    if (!IsSealed(stored)) {
        plain->assign(stored);
        return S_OK;
    }
    auto blob = FromBase64(platform::ToUtf8(stored.substr(kPrefix.size())));
    // Nonce and tag alone take 28 bytes; anything shorter cannot be split.
    if (!blob || blob->size() < kNonceSize + kTagSize) return NTE_BAD_DATA;
    Key key;
    HRESULT hr = GetKey(false, &key);
    if (FAILED(hr)) return hr;
    std::string aad = platform::ToUtf8(purpose);
    const unsigned char* nonce = blob->data();
    const unsigned char* ct = nonce + kNonceSize;
    std::size_t ctLen = blob->size() - kNonceSize - kTagSize;
    std::vector<unsigned char> tag(ct + ctLen, ct + ctLen + kTagSize);
    std::string out(ctLen, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The tag must be set before the final step, which compares it. A wrong key, a different
    // purpose or a changed byte fails there.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          int(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct,
                          int(ctLen)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) ==
            1;
    OPENSSL_cleanse(key.data(), key.size());
    // Until the final step succeeds, out may hold unverified text, so it is wiped and plain is
    // left untouched.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return NTE_BAD_DATA;
    }
    *plain = platform::ToUtf16(out);
    OPENSSL_cleanse(out.data(), out.size());
    return S_OK;
}

}  // namespace outsidecfg
