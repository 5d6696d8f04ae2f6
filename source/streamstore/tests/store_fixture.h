// Test helpers for the object store's core: an owner that records deletions, a raw
// second view of the shared section for checking its bytes, and byte patterns.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/comobj.h"
#include "platform/filemap.h"
#include "platform/handle.h"
#include "streamstore/chunkindex.h"
#include "streamstore/iblobstore.h"

namespace blobstore::testing {

// Stands in for the store that owns the streams: records DeleteObject calls.
class [[gnu::visibility("hidden")]] RecordingOwner
    : public platform::ComObject<RecordingOwner, IBlobStore> {
public:
    HRESULT CreateObject(DWORD, DWORD, IBlobStream**) override {
        return E_NOTIMPL;
    }
    HRESULT OpenObject(GUID, IBlobStream**) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteObject(GUID id) override {
        deleted.push_back(id);
        return deleteResult;
    }
    std::vector<GUID> deleted;
    HRESULT deleteResult = S_OK;
};

inline platform::ComPtr<RecordingOwner> NewOwner() {
    RecordingOwner* p = nullptr;
    EXPECT_EQ((platform::ComObject<RecordingOwner, IBlobStore>::CreateObject(&p)), S_OK);
    return platform::ComPtr<RecordingOwner>(p, false);
}

// A second view of the section, as another process would see it.
class RawSection {
public:
    RawSection() {
        m_mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kSectionName);
        if (m_mapping)
            m_view = static_cast<BYTE*>(
                MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize));
    }
    ~RawSection() {
        if (m_view) UnmapViewOfFile(m_view);
        if (m_mapping) CloseHandle(m_mapping);
    }
    RawSection(const RawSection&) = delete;
    RawSection& operator=(const RawSection&) = delete;

    bool ok() const { return m_view != nullptr; }
    std::uint32_t U32(std::size_t offset) const {
        std::uint32_t v;
        std::memcpy(&v, m_view + offset, 4);
        return v;
    }
    void PutU32(std::size_t offset, std::uint32_t v) { std::memcpy(m_view + offset, &v, 4); }
    BYTE* header(DWORD i) const { return m_view + 8 + kChunkHeaderBytes * i; }
    static std::size_t AreaOffset(DWORD i) {
        return 8 + std::size_t(kChunkHeaderBytes) * 19 + std::size_t(kChunkAreaBytes) * i;
    }
    BYTE* area(DWORD i) const { return m_view + AreaOffset(i); }
    std::uint32_t usedLength(DWORD i) const { return U32(AreaOffset(i)); }
    GUID headerId(DWORD i) const {
        GUID g;
        std::memcpy(&g, header(i), 16);
        return g;
    }
    std::uint32_t headerFlags(DWORD i) const { return U32(8 + kChunkHeaderBytes * i + 16); }
    // Index of the chunk whose header holds `id`, or -1.
    int ChunkOf(const GUID& id) const {
        for (DWORD i = 0; i < 19; ++i)
            if (headerFlags(i) == 1 && headerId(i) == id) return int(i);
        return -1;
    }
    bool AreaIsZero(DWORD i) const {
        const BYTE* a = area(i);
        for (std::size_t k = 0; k < kChunkAreaBytes; ++k)
            if (a[k]) return false;
        return true;
    }

private:
    HANDLE m_mapping = nullptr;
    BYTE* m_view = nullptr;
};

inline std::vector<BYTE> Pattern(std::size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = BYTE(x >> 24);
    }
    return v;
}

}  // namespace blobstore::testing
