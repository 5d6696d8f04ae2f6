// The console document stream of document.h.
#include "document.h"

#include <cstring>
#include <vector>

namespace console {

namespace {

// Reads and writes the console document as one sequential byte stream, the header first and the
// entries after it. ReadDocumentHeader yields the version that ReadServerEntry takes, and an entry
// is parsed only when that is the current one. The stream position is the only state carried
// between calls, so entries come back in the order they were written. Integers pass through PutU32
// and GetU32 byte by byte, which keeps the format independent of the host's byte order.
constexpr char kMarker[8] = {'V', 'e', 'r', 's', 'i', 'o', 'n', '\0'};

void PutU32(unsigned char* p, DWORD v) {
    for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
DWORD GetU32(const unsigned char* p) {
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}

// Reads up to size bytes; the count that came in *got.
HRESULT ReadSome(IStream* stream, void* data, ULONG size, ULONG* got) {
    *got = 0;
    HRESULT hr = stream->Read(data, size, got);
    if (FAILED(hr)) return hr;
    return S_OK;
}

}  // namespace

// A short read gives S_FALSE, which SUCCEEDED accepts, so callers must compare the result with
// S_OK.
HRESULT ReadExact(IStream* stream, void* data, ULONG size) {
    ULONG got = 0;
    HRESULT hr = ReadSome(stream, data, size, &got);
    if (FAILED(hr)) return hr;
    return got == size ? S_OK : S_FALSE;
}

HRESULT WriteExact(IStream* stream, const void* data, ULONG size) {
    ULONG written = 0;
    HRESULT hr = stream->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT ReadDocumentHeader(IStream* stream, DWORD* version, DWORD* count) {
    *version = 0;
    *count = 0;
    // The position is kept because the first eight bytes may turn out to be the count and data of
    // a document without a marker.
    ULARGE_INTEGER start{};
    HRESULT hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &start);
    if (FAILED(hr)) return hr;
    char marker[8] = {};
    ULONG got = 0;
    hr = ReadSome(stream, marker, sizeof marker, &got);
    if (FAILED(hr)) return hr;
    if (got != sizeof marker || std::memcmp(marker, kMarker, sizeof marker) != 0) {
        LARGE_INTEGER back{};
        back.QuadPart = LONGLONG(start.QuadPart);
        hr = stream->Seek(back, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        *version = 0;
    } else {
        unsigned char v[4];
        hr = ReadSome(stream, v, 4, &got);
        if (FAILED(hr)) return hr;
        *version = got == 4 ? GetU32(v) : kNoVersion;
    }
    // kNoVersion is the largest DWORD, so a version cut short also leaves here with a count of 0.
    if (*version > kDocumentVersion) return S_OK;
    unsigned char c[4];
    hr = ReadSome(stream, c, 4, &got);
    if (FAILED(hr)) return hr;
    *count = got == 4 ? GetU32(c) : 0;
    return S_OK;
}

HRESULT WriteDocumentHeader(IStream* stream, DWORD count) {
    unsigned char head[16];
    std::memcpy(head, kMarker, 8);
    PutU32(head + 8, kDocumentVersion);
    PutU32(head + 12, count);
    return WriteExact(stream, head, sizeof head);
}

bool ReadServerEntry(IStream* stream, DWORD version, ServerEntry* entry) {
    if (version != kDocumentVersion || !stream || !entry) return false;
    unsigned char u32[4];
    if (ReadExact(stream, u32, 4) != S_OK) return false;
    const DWORD bytes = GetU32(u32);
    std::u16string name;
    if (bytes != 0) {
        // Checked before the buffer is allocated, so a corrupt length cannot demand a huge block;
        // an odd length cannot hold whole UTF-16 units.
        if (bytes % 2 != 0 || bytes > kMaxServerNameBytes) return false;
        std::vector<unsigned char> raw(bytes);
        if (ReadExact(stream, raw.data(), bytes) != S_OK) return false;
        for (DWORD i = 0; i + 1 < bytes; i += 2)
            name.push_back(char16_t(raw[i] | (raw[i + 1] << 8)));
        // The bytes 41 00 42 00 00 00 become "AB" and a NUL, which is dropped; a NUL left inside
        // the name fails the entry.
        if (name.empty() || name.back() != 0) return false;
        name.pop_back();
        if (name.find(u'\0') != std::u16string::npos) return false;
    }
    unsigned char connect = 0;
    if (ReadExact(stream, &connect, 1) != S_OK) return false;
    if (ReadExact(stream, u32, 4) != S_OK) return false;
    // Assigned only after every field has been read, so a false return leaves *entry untouched.
    entry->name = std::move(name);
    entry->connectAtStart = connect != 0;
    entry->productKind = GetU32(u32);
    return true;
}

bool WriteServerEntry(IStream* stream, const ServerEntry& entry) {
    if (!stream || entry.name.size() * 2 + 2 > kMaxServerNameBytes) return false;
    // These four zero bytes already are the length field of an empty name; "AB" overwrites them
    // with 2 * 2 + 2 = 6.
    std::vector<unsigned char> out(4);
    if (!entry.name.empty()) {
        PutU32(out.data(), DWORD(entry.name.size() * 2 + 2));
        for (char16_t c : entry.name) out.push_back(c & 0xFF), out.push_back(c >> 8);
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(entry.connectAtStart ? 1 : 0);
    unsigned char kind[4];
    PutU32(kind, entry.productKind);
    out.insert(out.end(), kind, kind + 4);
    return WriteExact(stream, out.data(), ULONG(out.size())) == S_OK;
}

}  // namespace console
