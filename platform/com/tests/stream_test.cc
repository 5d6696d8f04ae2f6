// Memory and file streams.
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "testing/temp_root.h"

namespace {

// Stream calls take these unions rather than plain numbers. Offsets are signed, so a seek can go
// backwards; sizes use the unsigned Uli.
LARGE_INTEGER Li(LONGLONG v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
    ULARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}

// Reads from the current position to the end without rewinding, so callers seek first if they want
// everything. The 7-byte buffer splits longer data over several reads: 15 bytes come as 7, 7, 1
// and then 0. A failed read ends the loop just as the end of data does.
std::string ReadAll(IStream* s) {
    std::string out;
    char buf[7];
    ULONG got = 0;
    while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) out.append(buf, got);
    return out;
}

// A stream built on the base: only what it defines works, the rest answers
// E_NOTIMPL, and it is found as an IStream.
class ZeroStream : public platform::ComObject<ZeroStream, platform::StreamBase> {
public:
    // The count pointer may be null, as callers are allowed to pass. This stream has no end, so
    // ReadAll would never return on it.
    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        std::memset(pv, 0, cb);
        if (read) *read = cb;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return S_OK; }
};

TEST(StreamBase, OptionalMethodsAnswerNotImplemented) {
    platform::ComPtr<ZeroStream> made;
    ASSERT_EQ(ZeroStream::CreateObject(made.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(made.As(&s), S_OK);
    // Filled with ones so that the zero checked below must have come from Read.
    char buf[4] = {1, 1, 1, 1};
    ULONG got = 0;
    EXPECT_EQ(s->Read(buf, 4, &got), S_OK);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[3], 0);
    STATSTG st{};
    IStream* clone = nullptr;
    EXPECT_EQ(s->SetSize(Uli(1)), E_NOTIMPL);
    EXPECT_EQ(s->CopyTo(nullptr, Uli(1), nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->Commit(0), E_NOTIMPL);
    EXPECT_EQ(s->Revert(), E_NOTIMPL);
    EXPECT_EQ(s->LockRegion(Uli(0), Uli(1), 0), E_NOTIMPL);
    EXPECT_EQ(s->UnlockRegion(Uli(0), Uli(1), 0), E_NOTIMPL);
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), E_NOTIMPL);
    EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
}

// Attach takes over the caller's reference, Share adds one: the object outlives
// exactly the references counted.
TEST(ComPtr, AttachTakesOverAndShareAddsAReference) {
    // The counts below are what AddRef and Release return. CreateObject leaves 1 and Share makes
    // it 2, so AddRef gives 3 and Release goes back to 2.
    ZeroStream* raw = nullptr;
    ASSERT_EQ(ZeroStream::CreateObject(&raw), S_OK);  // one reference, ours
    auto shared = platform::ComPtr<ZeroStream>::Share(raw);
    EXPECT_EQ(raw->AddRef(), 3u);
    EXPECT_EQ(raw->Release(), 2u);
    // Still 3 and 2 below: had Attach added a reference, they would be 4 and 3. From here on raw
    // must not be released for its original reference, since owner does that when it goes out of
    // scope.
    auto owner = platform::ComPtr<ZeroStream>::Attach(raw);  // takes ours over
    EXPECT_EQ(raw->AddRef(), 3u);
    EXPECT_EQ(raw->Release(), 2u);
    shared.reset();
    EXPECT_EQ(raw->AddRef(), 2u);
    EXPECT_EQ(raw->Release(), 1u);
}

TEST(MemoryStream, GrowsSeeksAndShrinks) {
    IStream* s = nullptr;
    // A null handle makes the stream allocate its own memory, and TRUE has that memory freed with
    // the last reference.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
    EXPECT_EQ(n, 11u);
    ULARGE_INTEGER pos;
    // Writing past the end fills the gap with zeros.
    ASSERT_EQ(s->Seek(Li(3), STREAM_SEEK_END, &pos), S_OK);
    // 11 bytes written plus 3. The "!" then lands at offset 14 and makes the stream 15 bytes long,
    // with three zeros in the gap.
    EXPECT_EQ(pos.QuadPart, 14u);
    ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
    ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(ReadAll(s), std::string("hello world\0\0\0!", 15));
    // Reading at the end is not an error.
    char c;
    EXPECT_EQ(s->Read(&c, 1, &n), S_OK);
    EXPECT_EQ(n, 0u);

    // The position is 15, so moving back 100 would put it before the start. The next call uses 7,
    // which is none of the three seek origins.
    EXPECT_EQ(s->Seek(Li(-100), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Seek(Li(0), 7, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(s->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(s->Write(nullptr, 1, &n), STG_E_INVALIDPOINTER);

    ASSERT_EQ(s->SetSize(Uli(5)), S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    EXPECT_EQ(st.type, STGTY_STREAM);
    // 2^40 bytes is one tebibyte: the request must come back as an error code, not as an exception
    // or a crash.
    EXPECT_EQ(s->SetSize(Uli(1ull << 40)), STG_E_MEDIUMFULL);
    s->Release();
}

TEST(MemoryStream, ClonesShareBytesButNotPosition) {
    IStream* s = nullptr;
    ASSERT_EQ(platform::CreateMemoryStream("abcdef", 6, &s), S_OK);
    char buf[2];
    ASSERT_EQ(s->Read(buf, 2, nullptr), S_OK);
    IStream* c = nullptr;
    ASSERT_EQ(s->Clone(&c), S_OK);
    // The clone starts where the original stood when it was cloned, at offset 2, and reading it
    // leaves the original there.
    EXPECT_EQ(ReadAll(c), "cdef");
    // The clone is now at the end, so this appends. The original, still at 2, sees the new bytes.
    ASSERT_EQ(c->Write("XY", 2, nullptr), S_OK);
    EXPECT_EQ(ReadAll(s), "cdefXY");
    // Releasing the original first shows that the clone keeps the shared bytes alive.
    s->Release();
    std::vector<BYTE> bytes;
    // Returns the whole content whatever the current position is.
    ASSERT_TRUE(platform::MemoryStreamBytes(c, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdefXY");

    IStream* target = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    // CopyTo starts at the source's position: from offset 1, four bytes are "bcde". It leaves the
    // target at its end, hence the rewind before reading.
    c->Seek(Li(1), STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER r, w;
    ASSERT_EQ(c->CopyTo(target, Uli(4), &r, &w), S_OK);
    EXPECT_EQ(r.QuadPart, 4u);
    EXPECT_EQ(w.QuadPart, 4u);
    target->Seek(Li(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(target), "bcde");
    target->Release();
    c->Release();
    // Memory supplied by the caller is not accepted; c was released above and serves only as the
    // output slot.
    EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<void*>(1), TRUE, &c), E_INVALIDARG);
}

TEST(FileStream, CreateWriteReopenRead) {
    std::u16string path = u"C:\\streams\\data.bin";
    // The directory is made through the host path, where drive C: is the "c" directory under the
    // test root. Creating the stream makes only the file.
    std::filesystem::create_directories(platform::testing::TestRoot() + "/c/streams");
    IStream* s = nullptr;
    ASSERT_EQ(
        SHCreateStreamOnFileEx(path.c_str(), STGM_READWRITE | STGM_CREATE, 0, TRUE, nullptr, &s),
        S_OK);
    ASSERT_EQ(s->Write("0123456789", 10, nullptr), S_OK);
    ASSERT_EQ(s->SetSize(Uli(4)), S_OK);
    STATSTG st;
    // Without STATFLAG_NONAME the name is allocated for the caller, who must free it with
    // CoTaskMemFree.
    ASSERT_EQ(s->Stat(&st, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 4u);
    EXPECT_EQ(std::u16string(st.pwcsName), path);
    CoTaskMemFree(st.pwcsName);
    IStream* clone = nullptr;
    EXPECT_EQ(s->Clone(&clone), E_NOTIMPL);
    s->Release();

    // A new file that must not exist yet.
    EXPECT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_WRITE, 0, TRUE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
    // Opens the file left by the first stream, now 4 bytes long, so seeking 2 back from the end
    // gives offset 2 and the rest is "23".
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, 0, FALSE, nullptr, &s), S_OK);
    ULARGE_INTEGER pos;
    ASSERT_EQ(s->Seek(Li(-2), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 2u);
    EXPECT_EQ(ReadAll(s), "23");
    EXPECT_EQ(s->Seek(Li(0), 9, nullptr), STG_E_INVALIDFUNCTION);
    // The stream was opened for reading only. Just the failure is checked, not a particular code.
    EXPECT_TRUE(FAILED(s->Write("x", 1, nullptr)));
    s->Release();

    EXPECT_EQ(SHCreateStreamOnFileEx(u"C:\\streams\\missing.bin", STGM_READ, 0, FALSE, nullptr, &s),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The variable still held the released stream before the call, so null here proves that a
    // failed open clears it.
    EXPECT_EQ(s, nullptr);
}

}  // namespace
