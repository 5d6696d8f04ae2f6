/*
 * Computes a keyed mark that ties a file name to a content digest, so that a mark can be checked
 * later by computing it again. The content is hashed with SHA-256, in pieces or at once, and
 * NoticeMark runs HMAC-SHA-256 over name and digest. The key is 32 random bytes in a file below
 * the machine root, made on first need and then kept in memory for the process. Without a key the
 * mark is empty, so callers must treat an empty string as failure.
 */
#include "noticemark.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/guid.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"

namespace {

using Key = std::array<unsigned char, 32>;

std::u16string KeyFolder() {
    return platform::FromHostPath(platform::MachineRoot() + "/private");
}

bool ReadKey(const std::u16string& path, Key* key) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // One byte longer than the key, so a file that is too long shows up as 33 bytes read and is
    // refused, just as a short one is.
    unsigned char buf[33];
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
    CloseHandle(h);
    if (!ok || got != key->size()) return false;
    std::copy(buf, buf + key->size(), key->begin());
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Writes a fresh key aside and moves it into place without replacing one that
// another process made first.
bool CreateKey(Key* key) {
    std::u16string folder = KeyFolder();
    std::u16string path = folder + u"\\notice.key";
    if (ReadKey(path, key)) return true;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    platform::RestrictToOwner(folder.c_str());
    Key fresh;
    if (RAND_bytes(fresh.data(), int(fresh.size())) != 1) return false;
    std::u16string temp = path + u"." + platform::GuidToPlainLower(platform::NewGuid());
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Access is restricted before the key is written, and a failure here skips the write.
    bool ok = platform::RestrictToOwner(temp.c_str());
    DWORD put = 0;
    ok = ok && WriteFile(h, fresh.data(), DWORD(fresh.size()), &put, nullptr) &&
         put == fresh.size() && FlushFileBuffers(h);
    // Must be closed before the move, since the handle was opened without sharing.
    CloseHandle(h);
    // Without the replace flag the move fails if notice.key exists, so marks made with another
    // process's key stay valid.
    if (ok && MoveFileExW(temp.c_str(), path.c_str(), 0)) {
        *key = fresh;
        OPENSSL_cleanse(fresh.data(), fresh.size());
        return true;
    }
    DeleteFileW(temp.c_str());
    OPENSSL_cleanse(fresh.data(), fresh.size());
    // Picks up the key of the process that won the race. An existing file of the wrong length is
    // not replaced, and the result is then false.
    return ReadKey(path, key);
}

// A failure is not remembered, so the next call tries again. The lock lets one thread at a time
// load or create the key.
std::optional<Key> TheKey() {
    static std::mutex lock;
    static std::optional<Key> key;
    std::lock_guard guard(lock);
    if (!key) {
        Key k;
        if (CreateKey(&k)) key = k;
    }
    return key;
}

}  // namespace

struct CDigestBuilder::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

CDigestBuilder::CDigestBuilder() : m_state(new State) {
    EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
}
CDigestBuilder::~CDigestBuilder() = default;

void CDigestBuilder::Add(const void* data, std::size_t size) {
    EVP_DigestUpdate(m_state->ctx, data, size);
}

// Starts a new digest after taking the result, so the builder can be used again for other content.
ContentDigest CDigestBuilder::Finish() {
    ContentDigest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_state->ctx, d.data(), &n);
    EVP_DigestInit_ex(m_state->ctx, EVP_sha256(), nullptr);
    return d;
}

ContentDigest DigestOf(const std::string& bytes) {
    CDigestBuilder b;
    b.Add(bytes.data(), bytes.size());
    return b.Finish();
}

std::u16string NoticeMark(const std::u16string& fileName, const ContentDigest& content) {
    std::optional<Key> key = TheKey();
    if (!key) return {};
    std::string message = platform::ToUtf8(fileName);
    // The zero byte marks where the name ends: "a.txt" gives five bytes, the zero, then the
    // digest.
    message.push_back('\0');
    message.append(reinterpret_cast<const char*>(content.data()), content.size());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key->data(), int(key->size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &n))
        return {};
    static const char16_t kHex[] = u"0123456789abcdef";
    std::u16string out;
    // Two digits per byte, high half first: 0x3a becomes "3a", and the 32 bytes give 64
    // characters.
    for (unsigned int i = 0; i < n; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}
