// Memory and file streams of the object store: their IStream rules at the chunk's
// limits, what a stream over a freed chunk sees, and file objects in the store folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store_fixture.h"
#include "streamstore/blobstore.h"
#include "streamstore/blobstreams.h"
#include "streamstore/storesettings.h"

namespace blobstore {
namespace {

using testing::NewOwner;
using testing::Pattern;
using testing::RawSection;
using testing::RecordingOwner;

// Seek takes its distance as a signed 64-bit LARGE_INTEGER, so negative moves pass through
// unchanged for the relative origins.
LARGE_INTEGER Move(LONGLONG v) {
    LARGE_INTEGER m;
    m.QuadPart = v;
    return m;
}

// A zero move from the current origin reports the position without changing it, so checks can call
// this between steps. If the seek fails, the test records it and gets 0.
ULONGLONG Position(IStream* s) {
    ULARGE_INTEGER at{};
    EXPECT_EQ(s->Seek(Move(0), STREAM_SEEK_CUR, &at), S_OK);
    return at.QuadPart;
}

// Moves the stream's own position, leaving it just after the bytes read. The result is cut to the
// count Read reports, so a test that asks for more than the object holds and compares with the
// exact bytes also checks where the object ends.
std::vector<BYTE> ReadFrom(IStream* s, LONGLONG at, ULONG n) {
    EXPECT_EQ(s->Seek(Move(at), STREAM_SEEK_SET, nullptr), S_OK);
    std::vector<BYTE> out(n);
    ULONG got = 0;
    EXPECT_EQ(s->Read(out.data(), n, &got), S_OK);
    out.resize(got);
    return out;
}

// One store with one empty object in it, seen through two interfaces: m_blob for the object's
// facts and m_stream for its bytes. Members are destroyed in reverse order, so both stream
// pointers go before the store, and the owner the store was given as a raw pointer goes last.
class MemoryStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_owner = NewOwner();
        // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use m_blob
        // and m_stream without checking them.
        ASSERT_EQ(m_store.Init(kSectionSize, m_owner.get()), S_OK);
        m_id = platform::NewGuid();
        ASSERT_EQ(m_store.Create(m_id, m_blob.put()), S_OK);
        ASSERT_EQ(m_blob.As(&m_stream), S_OK);
    }

    platform::ComPtr<RecordingOwner> m_owner;
    CChunkStore m_store;
    GUID m_id{};
    platform::ComPtr<IBlobStream> m_blob;
    platform::ComPtr<IStream> m_stream;
};

// The capacity is 1048572 bytes, which is 1 MiB less 4. After the first write the position stands
// at that limit, so even one more byte has to be refused.
TEST_F(MemoryStreamTest, FillsExactlyOneChunkAndRefusesMore) {
    auto bytes = Pattern(kChunkCapacity, 3);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    EXPECT_EQ(n, 1048572u);
    BYTE one = 1;
    // A value the call could not produce by chance: the 0 below shows that a refused write still
    // stores its count.
    n = 77;
    EXPECT_EQ(m_stream->Write(&one, 1, &n), STG_E_MEDIUMFULL);
    EXPECT_EQ(n, 0u);
    DWORD size = 0;
    EXPECT_EQ(m_blob->GetSize(&size), S_OK);
    EXPECT_EQ(size, kChunkCapacity);
    // Asks for 100 bytes beyond the capacity. The result equals the pattern only if Read stops at
    // the chunk's end instead of running on into what follows it.
    EXPECT_EQ(ReadFrom(m_stream.get(), 0, kChunkCapacity + 100), bytes);

    // A write that would cross the end writes nothing at all.
    platform::ComPtr<IBlobStream> other;
    // A second, empty object is needed because the first one is full. Here the write starts at 0
    // and is one byte too long, so a partial write would show up as a size above 0.
    ASSERT_EQ(m_store.Create(platform::NewGuid(), other.put()), S_OK);
    platform::ComPtr<IStream> os;
    ASSERT_EQ(other.As(&os), S_OK);
    std::vector<BYTE> big(kChunkCapacity + 1, 0x11);
    EXPECT_EQ(os->Write(big.data(), ULONG(big.size()), &n), STG_E_MEDIUMFULL);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(other->GetSize(&size), S_OK);
    EXPECT_EQ(size, 0u);
}

// The cases run on one stream and each starts where the one before left it, so their order
// matters. With 100 bytes written: set 10, then 10 + 5 = 15, then 100 - 20 = 80.
TEST_F(MemoryStreamTest, SeekRules) {
    auto bytes = Pattern(100, 4);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(bytes.data(), 100, &n), S_OK);
    struct Case {
        LONGLONG move;
        DWORD origin;
        HRESULT result;
        // 12345 is the value put in before the call, so seeing it again means the seek was refused
        // before it stored anything. A target beyond the capacity is different: 0xFFFFD is
        // reported, yet the position stays at 0xFFFFC.
        ULONGLONG reported;  // what the out pointer says (when the seek got that far)
        ULONGLONG after;     // the position afterwards
    } cases[] = {
        {10, STREAM_SEEK_SET, S_OK, 10, 10},
        {5, STREAM_SEEK_CUR, S_OK, 15, 15},
        {-20, STREAM_SEEK_END, S_OK, 80, 80},
        {0xFFFFC, STREAM_SEEK_SET, S_OK, 0xFFFFC, 0xFFFFC},
        {0xFFFFD, STREAM_SEEK_SET, STG_E_MEDIUMFULL, 0xFFFFD, 0xFFFFC},
        {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 12345, 0xFFFFC},
        {0, 3, STG_E_INVALIDFUNCTION, 12345, 0xFFFFC},
        {INT64_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 12345, 0xFFFFC},
    };
    // 0xFFFFC is the capacity itself, so a seek may land exactly on the limit but not one byte
    // past it. In the last case 0xFFFFC + INT64_MAX does not fit in a signed 64-bit number, and
    // the result is the one for a bad move, not the one for a full chunk.
    for (const auto& c : cases) {
        ULARGE_INTEGER out;
        out.QuadPart = 12345;
        EXPECT_EQ(m_stream->Seek(Move(c.move), c.origin, &out), c.result) << c.move;
        EXPECT_EQ(out.QuadPart, c.reported) << c.move;
        EXPECT_EQ(Position(m_stream.get()), c.after) << c.move;
    }
    // The out pointer is optional in Seek, unlike the count pointers of Read and Write.
    EXPECT_EQ(m_stream->Seek(Move(3), STREAM_SEEK_SET, nullptr), S_OK);
}

TEST_F(MemoryStreamTest, ReadWriteArgumentsAndTheEnd) {
    BYTE buf[8];
    ULONG n = 5;
    EXPECT_EQ(m_stream->Read(nullptr, 1, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(m_stream->Read(buf, 1, nullptr), STG_E_INVALIDPOINTER);
    EXPECT_EQ(m_stream->Write(nullptr, 1, &n), STG_E_INVALIDPOINTER);
    EXPECT_EQ(m_stream->Write(buf, 1, nullptr), STG_E_INVALIDPOINTER);
    // Reading at or past the end gives nothing and succeeds.
    EXPECT_EQ(m_stream->Read(buf, sizeof buf, &n), S_OK);
    // n still held 5 from the start or a value from the refused calls, so the 0 has to come from
    // this read.
    EXPECT_EQ(n, 0u);
    // The object is empty, so 50 lies past its end but within the chunk. The seek is allowed and
    // does not by itself give the object any bytes to read.
    ASSERT_EQ(m_stream->Seek(Move(50), STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(m_stream->Read(buf, sizeof buf, &n), S_OK);
    EXPECT_EQ(n, 0u);
}

// The chunk keeps its memory when an object shrinks, so old bytes could come back when the size
// grows again. The test checks both ways of growing: SetSize and a write beyond the end.
TEST_F(MemoryStreamTest, GapsAndRegrownSizesReadAsZero) {
    auto bytes = Pattern(64, 5);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(bytes.data(), 64, &n), S_OK);
    // Shrink and grow back: the cut bytes do not return.
    ASSERT_EQ(m_stream->SetSize(ULARGE_INTEGER{.QuadPart = 16}), S_OK);
    // The position is now 48 bytes past the new end of 16, which is a legal place for it to be.
    EXPECT_EQ(Position(m_stream.get()), 64u);  // SetSize leaves the position alone
    ASSERT_EQ(m_stream->SetSize(ULARGE_INTEGER{.QuadPart = 64}), S_OK);
    auto back = ReadFrom(m_stream.get(), 0, 64);
    // Has to be fatal: the iterators at offset 16 below would be invalid on a shorter vector.
    ASSERT_EQ(back.size(), 64u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 16, bytes.begin()));
    // The 48 bytes are the range from 16 to 64 that was cut and then regrown.
    EXPECT_EQ(std::vector<BYTE>(back.begin() + 16, back.end()), std::vector<BYTE>(48, 0));
    // A write past the end leaves a zero gap.
    ASSERT_EQ(m_stream->Seek(Move(1000), STREAM_SEEK_SET, nullptr), S_OK);
    // Four bytes at 1000 make the size 1004. The gap runs from 64, where the old bytes ended, up
    // to 1000, which gives the 936 zeros read below.
    ASSERT_EQ(m_stream->Write(bytes.data(), 4, &n), S_OK);
    DWORD size = 0;
    EXPECT_EQ(m_blob->GetSize(&size), S_OK);
    EXPECT_EQ(size, 1004u);
    EXPECT_EQ(ReadFrom(m_stream.get(), 64, 936), std::vector<BYTE>(936, 0));
    // One byte over the capacity is refused, and the size of 1004 must survive the refused call.
    EXPECT_EQ(m_stream->SetSize(ULARGE_INTEGER{.QuadPart = kChunkCapacity + 1}), STG_E_MEDIUMFULL);
    EXPECT_EQ(m_blob->GetSize(&size), S_OK);
    EXPECT_EQ(size, 1004u);
}

// Opening the same id twice gives two streams over one chunk. Bytes and size are common to both,
// while each stream counts its own position.
TEST_F(MemoryStreamTest, StreamsOverOneObjectShareBytesNotPositions) {
    platform::ComPtr<IBlobStream> second;
    ASSERT_EQ(m_store.Open(m_id, second.put()), S_OK);
    platform::ComPtr<IStream> s2;
    ASSERT_EQ(second.As(&s2), S_OK);
    auto bytes = Pattern(40, 6);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(bytes.data(), 40, &n), S_OK);
    // The first stream now stands at 40; the second has not moved.
    EXPECT_EQ(Position(s2.get()), 0u);
    EXPECT_EQ(ReadFrom(s2.get(), 0, 100), bytes);
    GUID got{};
    EXPECT_EQ(second->GetId(&got), S_OK);
    EXPECT_EQ(got, m_id);
}

TEST_F(MemoryStreamTest, BlobStreamFacts) {
    // Starts as a non-null junk pointer so that the null below proves the call wrote it. A memory
    // object succeeds with no name instead of failing.
    BSTR name = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(m_blob->GetFileName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    DWORD kind = 0;
    EXPECT_EQ(m_blob->GetStorageType(&kind), S_OK);
    EXPECT_EQ(kind, BLOB_STORAGE_MEMORY);
    // ISequentialStream is the base of IStream, but COM callers ask for it by its own id, so the
    // object has to answer that query too.
    platform::ComPtr<ISequentialStream> seq;
    EXPECT_EQ(m_blob.As(&seq), S_OK);
    // Delete goes through the owning store and always succeeds.
    m_owner->deleteResult = E_FAIL;
    // The owner is set to fail, yet the memory stream reports success. A file stream in the same
    // position passes the owner's result on.
    EXPECT_EQ(m_blob->Delete(), S_OK);
    ASSERT_EQ(m_owner->deleted.size(), 1u);
    EXPECT_EQ(m_owner->deleted[0], m_id);
}

// A stream can outlive its object, and the chunk can then belong to somebody else. The old stream
// has to notice this on each call, or it would read and overwrite the new object's bytes.
TEST_F(MemoryStreamTest, StreamOverAFreedAndRetakenChunkSeesNothingOfTheNewObject) {
    auto mine = Pattern(500, 7);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(mine.data(), 500, &n), S_OK);
    RawSection raw;
    // Looked up before the delete, while the id still leads to its chunk.
    int chunk = raw.ChunkOf(m_id);
    ASSERT_EQ(m_store.Delete(m_id), S_OK);
    // Fill every chunk so the freed one is certainly taken again.
    std::vector<platform::ComPtr<IBlobStream>> others;
    GUID newcomer{};
    // Creates objects until the store refuses one, which means no free chunk is left. The id that
    // landed in the freed chunk is remembered, and the streams are held in others until the test
    // ends.
    for (;;) {
        platform::ComPtr<IBlobStream> b;
        GUID g = platform::NewGuid();
        if (m_store.Create(g, b.put()) != S_OK) break;
        if (raw.ChunkOf(g) == chunk) newcomer = g;
        others.push_back(b);
    }
    // A null id here would mean that no new object took the freed chunk, and the checks below
    // would prove nothing.
    ASSERT_NE(newcomer, GUID_NULL);
    platform::ComPtr<IBlobStream> theirs;
    ASSERT_EQ(m_store.Open(newcomer, theirs.put()), S_OK);
    platform::ComPtr<IStream> ts;
    ASSERT_EQ(theirs.As(&ts), S_OK);
    // Uses another pattern seed than the first object, so the two contents can be told apart.
    auto secret = Pattern(300, 8);
    ASSERT_EQ(ts->Write(secret.data(), 300, &n), S_OK);

    BYTE buf[300] = {};
    // The zeroed buffer and the count of 9 are markers: after the failed read the buffer must be
    // untouched and the count must be 0.
    ULONG got = 9;
    EXPECT_EQ(m_stream->Seek(Move(0), STREAM_SEEK_SET, nullptr), E_FAIL);
    EXPECT_EQ(m_stream->Read(buf, sizeof buf, &got), E_FAIL);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 300), std::vector<BYTE>(300, 0));
    EXPECT_EQ(m_stream->Write(mine.data(), 10, &got), E_FAIL);
    // Size 0 would empty the new object if the stale stream still acted on the chunk. The last
    // check of the test confirms that neither this nor the write did any harm.
    EXPECT_EQ(m_stream->SetSize(ULARGE_INTEGER{.QuadPart = 0}), E_FAIL);
    DWORD size = 0;
    EXPECT_EQ(m_blob->GetSize(&size), E_FAIL);
    EXPECT_EQ(ReadFrom(ts.get(), 0, 1000), secret);
}

// GetBytes hands out a pointer into the chunk itself, which saves a copy but gives no protection
// against a delete. A reader therefore asks StillHolds after using the bytes and discards what it
// read on S_FALSE.
TEST_F(MemoryStreamTest, InPlaceBytesAreTheChunkUntilTheObjectIsFreed) {
    auto bytes = Pattern(4000, 11);
    ULONG n = 0;
    ASSERT_EQ(m_stream->Write(bytes.data(), 4000, &n), S_OK);
    platform::ComPtr<IBlobInPlace> in;
    ASSERT_EQ(m_blob.As(&in), S_OK);
    const BYTE* data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(in->GetBytes(&data, &size), S_OK);
    ASSERT_EQ(size, 4000u);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), bytes);
    // The bytes are the object's own, not a copy: a later write shows through.
    BYTE changed = BYTE(~bytes[10]);
    ASSERT_EQ(m_stream->Seek(Move(10), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(m_stream->Write(&changed, 1, &n), S_OK);
    EXPECT_EQ(data[10], changed);
    int fd = 7;
    ULONGLONG length = 9;
    // The two in-place ways exclude each other by storage kind: memory objects give a pointer and
    // file objects a descriptor. A caller picks by which one does not return E_NOTIMPL.
    EXPECT_EQ(in->GetDescriptor(&fd, &length), E_NOTIMPL);
    EXPECT_EQ(in->GetBytes(nullptr, &size), E_POINTER);
    EXPECT_EQ(in->StillHolds(), S_OK);

    // Freed under the reader: StillHolds says so, and the bytes are no longer its.
    ASSERT_EQ(m_store.Delete(m_id), S_OK);
    EXPECT_EQ(in->StillHolds(), S_FALSE);
    // The pointer can still be followed because the store is alive, but it now shows a cleared
    // chunk.
    EXPECT_EQ(data[0], 0);
    // A failed call also clears both outputs, so the caller is not left with the old pointer and
    // length.
    EXPECT_EQ(in->GetBytes(&data, &size), E_FAIL);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

// ---- file objects --------------------------------------------------------------

class FileStreamTest : public ::testing::Test {
protected:
    // Builds the store in its real place under the program files folder. Tests share that folder,
    // so they use fresh ids to keep apart.
    void SetUp() override {
        m_owner = NewOwner();
        // As installed: the library's folder below the program files.
        auto programs = platform::SpecialFolder(CSIDL_PROGRAM_FILES);
        ASSERT_TRUE(programs);
        // The result is ignored because the folder may be there already from an earlier test.
        CreateDirectoryW((*programs + u"\\TVG").c_str(), nullptr);
        const StoreSettings settings;  // no service here: the defaults
        m_folder = ResolveStoreFolder(settings.storeDir, *programs + u"\\TVG\\");
        ASSERT_EQ(m_files.Init(m_folder, m_owner.get()), S_OK);
    }

    // Declared before m_files so that it is destroyed after it; the store gets only a raw pointer
    // to the owner.
    platform::ComPtr<RecordingOwner> m_owner;
    std::u16string m_folder;
    CFileStore m_files;
};

// Covers both forms of the folder setting: the default ends up below the given base, while a full
// path is used as it is and the base is ignored. Both come back with a trailing backslash, which
// lets a file name be appended directly.
TEST_F(FileStreamTest, FolderIsPrivateAndNamedFromTheSettings) {
    EXPECT_EQ(m_folder, *platform::SpecialFolder(CSIDL_PROGRAM_FILES) + u"\\TVG\\store\\");
    auto perms = std::filesystem::status(platform::ToHostPath(m_folder)).permissions();
    // The mask drops the special mode bits, leaving read, write and search for the owner and
    // nothing for group or others.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(ResolveStoreFolder(u"D:\\data\\objects", u"C:\\x\\"), u"D:\\data\\objects\\");
    CFileStore bad;
    EXPECT_EQ(bad.Init(u"", m_owner.get()), E_INVALIDARG);
    EXPECT_EQ(bad.Init(m_folder, nullptr), E_INVALIDARG);
}

TEST_F(FileStreamTest, WriteReadSizeAndName) {
    // Given in upper case on purpose: the file name checked below is the same id in lower case
    // without braces.
    GUID id = platform::MakeGuid("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
    platform::ComPtr<IBlobStream> blob;
    ASSERT_EQ(m_files.Create(id, blob.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    // 2097152 bytes against a chunk's 1048572, so the chunk limit plainly does not apply to files.
    auto bytes = Pattern(2 * 1024 * 1024, 9);  // more than a chunk holds
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    EXPECT_EQ(n, bytes.size());
    DWORD size = 0, kind = 0;
    EXPECT_EQ(blob->GetSize(&size), S_OK);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(blob->GetSize(nullptr), E_INVALIDARG);
    EXPECT_EQ(blob->GetStorageType(&kind), S_OK);
    EXPECT_EQ(kind, BLOB_STORAGE_FILE);
    BSTR name = nullptr;
    ASSERT_EQ(blob->GetFileName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), m_folder + u"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    // The name is a fresh BSTR that the caller has to free.
    SysFreeString(name);

    // SetSize keeps the position; Seek takes the three origins.
    ASSERT_EQ(s->Seek(Move(100), STREAM_SEEK_SET, nullptr), S_OK);
    // Cuts the file from 2 MiB to 1000 bytes, so the seek below, 10 back from the end, lands on
    // 990.
    EXPECT_EQ(s->SetSize(ULARGE_INTEGER{.QuadPart = 1000}), S_OK);
    EXPECT_EQ(Position(s.get()), 100u);
    ULARGE_INTEGER at{};
    EXPECT_EQ(s->Seek(Move(-10), STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 990u);
    EXPECT_EQ(s->Seek(Move(0), 7, &at), STG_E_INVALIDFUNCTION);
    BYTE b;
    EXPECT_EQ(s->Read(&b, 1, nullptr), STG_E_INVALIDPOINTER);

    // Reopened by id, the file holds the bytes written.
    blob.reset();
    // blob and s are two references to one stream, so both must be dropped before it is really
    // released and the file can be opened afresh.
    s.reset();
    ASSERT_EQ(m_files.Open(id, blob.put()), S_OK);
    ASSERT_EQ(blob.As(&s), S_OK);
    // Asks for 5000 and gets 1000, because the earlier cut is what the file kept.
    auto back = ReadFrom(s.get(), 0, 5000);
    EXPECT_EQ(back, std::vector<BYTE>(bytes.begin(), bytes.begin() + 1000));
    platform::ComPtr<IBlobStream> missing;
    // Open does not create: an unknown id is an error.
    EXPECT_EQ(m_files.Open(platform::NewGuid(), missing.put()), E_FAIL);
}

// Deleting removes the name at once, while the open stream keeps the file's contents until it is
// closed, as usual for files on POSIX systems.
TEST_F(FileStreamTest, DeletingWhileOpenSucceedsAndTheStreamKeepsItsBytes) {
    GUID id = platform::NewGuid();
    platform::ComPtr<IBlobStream> blob;
    ASSERT_EQ(m_files.Create(id, blob.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    auto bytes = Pattern(5000, 10);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), 5000, &n), S_OK);
    // The stream's Delete goes through the owner and returns its result.
    m_owner->deleteResult = E_ACCESSDENIED;
    // The owner here only records the request, so the file still exists and the direct delete on
    // the next line succeeds.
    EXPECT_EQ(blob->Delete(), E_ACCESSDENIED);
    EXPECT_EQ(m_files.Delete(id), S_OK);
    EXPECT_EQ(GetFileAttributesW(m_files.PathOf(id).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ReadFrom(s.get(), 0, 6000), bytes);
    // The second delete finds no name and says so with the Win32 error wrapped in an HRESULT.
    EXPECT_EQ(m_files.Delete(id), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileStreamTest, InPlaceDescriptorReadsTheFileAndOutlivesItsDeletion) {
    GUID id = platform::NewGuid();
    platform::ComPtr<IBlobStream> blob;
    ASSERT_EQ(m_files.Create(id, blob.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    auto bytes = Pattern(3 * 1024 * 1024, 12);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    platform::ComPtr<IBlobInPlace> in;
    ASSERT_EQ(blob.As(&in), S_OK);
    // Non-null junk again; a file object has no bytes in memory to point at and refuses the call.
    const BYTE* data = reinterpret_cast<const BYTE*>(1);
    DWORD size = 5;
    EXPECT_EQ(in->GetBytes(&data, &size), E_NOTIMPL);
    int fd = -1;
    ULONGLONG length = 0;
    ASSERT_EQ(in->GetDescriptor(&fd, &length), S_OK);
    ASSERT_GE(fd, 0);
    // The length must count all 3 MiB, and the file must hold them by now, since a reader of the
    // descriptor goes around the stream.
    EXPECT_EQ(length, bytes.size());
    ASSERT_EQ(m_files.Delete(id), S_OK);
    // Unlike a chunk, a deleted file is not reused while it is open, so the descriptor stays valid
    // for its reader.
    EXPECT_EQ(in->StillHolds(), S_OK);
    // Read by offset, the stream's own position untouched.
    std::vector<BYTE> back(bytes.size());
    std::size_t done = 0;
    while (done < back.size()) {
        // pread may return fewer bytes than asked, hence the loop. The check for more than 0 stops
        // it on an error or an early end, where it would otherwise spin for ever.
        ssize_t got = pread(fd, back.data() + done, back.size() - done, off_t(done));
        ASSERT_GT(got, 0);
        done += std::size_t(got);
    }
    EXPECT_EQ(back, bytes);
    // The position is still 3 MiB, where the write left it, because pread takes its own offset.
    EXPECT_EQ(Position(s.get()), bytes.size());
    EXPECT_EQ(in->GetDescriptor(nullptr, &length), E_POINTER);
}

// Written as the content buffer writes (seek to the end, then a small block), the
// bytes gather in the stream; whatever shows the file sees every byte written so far.
TEST_F(FileStreamTest, GatheredBlocksReachTheFileBeforeAnyoneLooks) {
    GUID id = platform::NewGuid();
    platform::ComPtr<IBlobStream> blob;
    ASSERT_EQ(m_files.Create(id, blob.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    // One and a half times the gather size, so the stream has to write out at least once along the
    // way, plus 77 bytes so that the end does not fall on a round size.
    const std::size_t kBlock = 8192, kTotal = 3 * CFileBlobStream::kGatherBytes / 2 + 77;
    auto bytes = Pattern(kTotal, 21);
    // Seeks before each block as the content buffer does. The last piece may be shorter than a
    // block. A failed assertion leaves only the lambda, not the test.
    auto writeBlocks = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += kBlock) {
            ULONG n = 0;
            ULONG piece = ULONG(std::min(kBlock, to - at));
            ASSERT_EQ(s->Seek(Move(LONGLONG(at)), STREAM_SEEK_SET, nullptr), S_OK);
            ASSERT_EQ(s->Write(bytes.data() + at, piece, &n), S_OK);
            ASSERT_EQ(n, piece);
        }
    };
    // Reads the file by its host path, around the stream, so it sees only what has really been
    // written out. The 10 spare bytes would reveal a file that is too long, and a file that cannot
    // be opened gives an empty result.
    auto fileBytes = [&] {
        std::vector<BYTE> out(kTotal + 10);
        std::string host = platform::ToHostPath(m_files.PathOf(id));
        FILE* f = std::fopen(host.c_str(), "rb");
        if (!f) return std::vector<BYTE>();
        out.resize(std::fread(out.data(), 1, out.size(), f));
        std::fclose(f);
        return out;
    };
    // Rounds half the total down to whole blocks: a total of 100077 would give 50038 / 8192 = 6
    // blocks, or 49152 bytes.
    const std::size_t half = kTotal / 2 / kBlock * kBlock;
    writeBlocks(0, half);
    DWORD size = 0;
    // Has to come before fileBytes: asking for the size makes the stream write out what it has
    // gathered, which reading the file directly cannot do.
    EXPECT_EQ(blob->GetSize(&size), S_OK);  // the size counts every byte written
    EXPECT_EQ(size, half);
    EXPECT_EQ(fileBytes(), std::vector<BYTE>(bytes.begin(), bytes.begin() + half));
    writeBlocks(half, kTotal);
    EXPECT_EQ(Position(s.get()), kTotal);
    ULARGE_INTEGER end{};
    EXPECT_EQ(s->Seek(Move(0), STREAM_SEEK_END, &end), S_OK);
    EXPECT_EQ(end.QuadPart, kTotal);
    // A block written again in the middle, then read back through the stream.
    std::fill(bytes.begin() + 100, bytes.begin() + 200, BYTE(0xEE));
    // Goes back to offset 0 after the end was reached, so the gathered bytes no longer continue
    // from the last write. The read that follows must combine the new block with the old rest.
    writeBlocks(0, kBlock);
    EXPECT_EQ(ReadFrom(s.get(), 0, ULONG(kTotal + 10)), bytes);
    // By name and by descriptor.
    writeBlocks(kTotal - 77, kTotal);
    BSTR name = nullptr;
    // Whoever gets the name may open the file, so the gathered bytes must be in it before this
    // call returns.
    ASSERT_EQ(blob->GetFileName(&name), S_OK);
    SysFreeString(name);
    EXPECT_EQ(fileBytes(), bytes);
    // Released, the stream leaves the whole object for the next opener.
    std::fill(bytes.end() - 10, bytes.end(), BYTE(0x11));
    // Nothing asks about the file after this write, so the release alone has to bring the last
    // bytes out.
    writeBlocks(kTotal - 77, kTotal);
    s.reset();
    blob.reset();
    ASSERT_EQ(m_files.Open(id, blob.put()), S_OK);
    ASSERT_EQ(blob.As(&s), S_OK);
    EXPECT_EQ(ReadFrom(s.get(), 0, ULONG(kTotal + 10)), bytes);
    // A release that wrote its bytes must not ask the owner to delete the object.
    EXPECT_TRUE(m_owner->deleted.empty());
}

// Gathered bytes the file will not take: a later call reports it, and a stream
// released with bytes it could not write leaves no object behind.
TEST_F(FileStreamTest, BytesThatCannotBeWrittenLeaveNoObject) {
    // A write beyond the file size limit raises this signal, which by default ends the process.
    // Ignored, it turns into an ordinary write error the stream can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Lowers only the soft limit, to 64 KiB, so the process may raise it again without special
    // rights. The 100 KiB written below cannot fit.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    GUID id = platform::NewGuid();
    platform::ComPtr<IBlobStream> blob;
    ASSERT_EQ(m_files.Create(id, blob.put()), S_OK);
    platform::ComPtr<IStream> s;
    ASSERT_EQ(blob.As(&s), S_OK);
    auto bytes = Pattern(100 * 1024, 22);
    ULONG n = 0;
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);  // gathered
    DWORD size = 0;
    // The write above succeeded because the bytes were only gathered; asking for the size forces
    // them out, and the failure appears here.
    EXPECT_TRUE(FAILED(blob->GetSize(&size)));
    // Gathers bytes again after the reported failure, so that the release below has something it
    // cannot write.
    ASSERT_EQ(s->Write(bytes.data(), ULONG(bytes.size()), &n), S_OK);
    s.reset();
    blob.reset();
    // Restored only after the release, because the failing write happens inside it.
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_EQ(m_owner->deleted.size(), 1u);
    EXPECT_EQ(m_owner->deleted[0], id);
    // The test's owner recorded the request without carrying it out, so whatever file is left is
    // removed here.
    m_files.Delete(id);
}

}  // namespace
}  // namespace blobstore
