// Memory and file streams.
#include "platform/stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/oleauto.h"

namespace {

// Provides IStream over a growable byte block and over a file handle, together with the functions
// that create both. Clones of a memory stream share one SharedBytes but keep their own position,
// and its mutex guards the bytes and those positions alike. A file stream leaves the position to
// the handle, has a mutex of its own and closes the handle when destroyed. CopyTo of both goes
// through CopyStream, which calls the public Read and Write while holding no lock, so copying
// between two clones cannot deadlock on their common mutex.
constexpr ULONGLONG kMemoryLimit = 0xFFFFFFFFull;  // a memory stream is a 32-bit block

// Copies from one current position to the other until cb bytes are done or the source ends. Once
// the target is accepted, both counts are reported even when the copy fails.
HRESULT CopyStream(IStream* from, IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) {
    if (!to) return STG_E_INVALIDPOINTER;
    ULONGLONG left = cb.QuadPart, r = 0, w = 0;
    BYTE buf[16384];
    HRESULT hr = S_OK;
    while (left > 0) {
        ULONG chunk = ULONG(std::min<ULONGLONG>(left, sizeof buf)), got = 0, put = 0;
        hr = from->Read(buf, chunk, &got);
        // A successful read of 0 bytes means the end of the source, so a cb larger than what is
        // left is no error.
        if (FAILED(hr) || got == 0) break;
        // Counted before the write, so after a failed write *read can exceed *written.
        r += got;
        hr = to->Write(buf, got, &put);
        w += put;
        if (FAILED(hr)) break;
        // A target that takes fewer bytes without failing would otherwise lose the rest of the
        // chunk unnoticed.
        if (put != got) {
            hr = STG_E_MEDIUMFULL;
            break;
        }
        left -= got;
    }
    if (read) read->QuadPart = r;
    if (written) written->QuadPart = w;
    return FAILED(hr) ? hr : S_OK;
}

// Held by shared_ptr from each clone, so it lives until the last of them is gone.
struct SharedBytes {
    std::mutex mu;
    std::vector<BYTE> bytes;
};

class MemoryStream : public platform::ComObject<MemoryStream, IStream> {
public:
    explicit MemoryStream(std::shared_ptr<SharedBytes> data, ULONGLONG pos = 0)
        : data_(std::move(data)), pos_(pos) {}

    // ISequentialStream is a base of IStream, so the same object pointer answers for it.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != IID_ISequentialStream) return false;
        *ppv = static_cast<ISequentialStream*>(this);
        return true;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        // A null buffer is allowed when cb is 0.
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(data_->mu);
        auto& b = data_->bytes;
        // A position at or past the end yields 0 bytes and S_OK, the end signal CopyStream waits
        // for. With 10 bytes, position 7 and cb 8, n is 3.
        ULONG n = pos_ >= b.size() ? 0 : ULONG(std::min<ULONGLONG>(cb, b.size() - pos_));
        if (n) std::memcpy(pv, b.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = n;
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(data_->mu);
        auto& b = data_->bytes;
        // The sum cannot wrap: Seek keeps pos_ within the signed 64-bit range and cb has 32 bits.
        if (pos_ + cb > kMemoryLimit) return STG_E_MEDIUMFULL;
        try {
            // Growing fills any gap with zeros: 4 bytes, position 10 and a write of 2 give 12
            // bytes, with 4 to 9 zero. If memory runs out, the position stays where it was.
            if (pos_ + cb > b.size()) b.resize(pos_ + cb);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (cb) std::memcpy(b.data() + pos_, pv, cb);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard lock(data_->mu);
        LONGLONG base;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = LONGLONG(pos_);
                break;
            case STREAM_SEEK_END:
                base = LONGLONG(data_->bytes.size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target;
        // Refuses overflow and positions before the start and leaves pos_ alone. A target past the
        // end is fine: reads there return nothing and a write fills the gap.
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
            return STG_E_INVALIDFUNCTION;
        pos_ = ULONGLONG(target);
        if (newPosition) newPosition->QuadPart = pos_;
        return S_OK;
    }
    // Changes the size for all clones and moves no position, so after shrinking a position may lie
    // past the end. Added bytes are zero.
    HRESULT SetSize(ULARGE_INTEGER size) override {
        if (size.QuadPart > kMemoryLimit) return STG_E_MEDIUMFULL;
        std::lock_guard lock(data_->mu);
        try {
            data_->bytes.resize(std::size_t(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        return CopyStream(this, target, cb, read, written);
    }
    // Writes reach the shared bytes at once, so nothing is left to commit.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* st, DWORD) override {
        if (!st) return STG_E_INVALIDPOINTER;
        // The name stays null and the times zero, since a memory stream has neither; that is why
        // the flags can be ignored.
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        std::lock_guard lock(data_->mu);
        st->cbSize.QuadPart = data_->bytes.size();
        st->grfMode = STGM_READWRITE;
        return S_OK;
    }
    // The new stream sees the same bytes, including later writes, but starts at this one's
    // position and moves independently.
    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        *out = nullptr;
        ULONGLONG pos;
        {
            // pos_ may be moved by a Read on another thread, so it is copied under the lock.
            std::lock_guard lock(data_->mu);
            pos = pos_;
        }
        MemoryStream* p = nullptr;
        HRESULT hr = CreateObject(&p, data_, pos);
        if (SUCCEEDED(hr)) *out = p;
        return hr;
    }

    // Copies the whole content whatever the position; the lock keeps a write from changing it
    // halfway.
    void Snapshot(std::vector<BYTE>* out) {
        std::lock_guard lock(data_->mu);
        *out = data_->bytes;
    }

private:
    std::shared_ptr<SharedBytes> data_;
    // Guarded by data_->mu, and allowed to exceed the size.
    ULONGLONG pos_;
};

class FileStream : public platform::ComObject<FileStream, IStream> {
public:
    // The stream takes over the handle; the name and mode are kept only for Stat.
    FileStream(HANDLE file, std::u16string name, DWORD mode)
        : file_(file), name_(std::move(name)), mode_(mode) {}
    ~FileStream() override { CloseHandle(file_); }

    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != IID_ISequentialStream) return false;
        *ppv = static_cast<ISequentialStream*>(this);
        return true;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mu_);
        DWORD got = 0;
        // ReadFile succeeds with 0 bytes at the end of the file, the same end signal the memory
        // stream gives.
        if (!ReadFile(file_, pv, cb, &got, nullptr)) return platform::LastErrorAsHResult();
        if (pcbRead) *pcbRead = got;
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mu_);
        DWORD put = 0;
        if (!WriteFile(file_, pv, cb, &put, nullptr)) return platform::LastErrorAsHResult();
        if (pcbWritten) *pcbWritten = put;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        // The STREAM_SEEK values 0, 1 and 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END, so a
        // checked origin can be passed on unchanged.
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        std::lock_guard lock(mu_);
        LARGE_INTEGER pos{};
        if (!SetFilePointerEx(file_, move, &pos, origin)) return platform::LastErrorAsHResult();
        if (newPosition) newPosition->QuadPart = ULONGLONG(pos.QuadPart);
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER size) override {
        // File positions are signed, so a larger value would turn negative in the cast below.
        if (size.QuadPart > ULONGLONG(INT64_MAX)) return STG_E_INVALIDFUNCTION;
        std::lock_guard lock(mu_);
        LARGE_INTEGER zero{}, here{}, target{};
        // SetEndOfFile cuts or extends at the file pointer, so the pointer is saved, moved and put
        // back. The lock covers the whole sequence, or a parallel read could start at the wrong
        // place.
        if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT))
            return platform::LastErrorAsHResult();
        target.QuadPart = LONGLONG(size.QuadPart);
        HRESULT hr = S_OK;
        if (!SetFilePointerEx(file_, target, nullptr, FILE_BEGIN) || !SetEndOfFile(file_))
            hr = platform::LastErrorAsHResult();
        // Runs after hr was taken, because this call may replace the last error.
        SetFilePointerEx(file_, here, nullptr, FILE_BEGIN);
        return hr;
    }
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        return CopyStream(this, target, cb, read, written);
    }
    HRESULT Commit(DWORD) override {
        std::lock_guard lock(mu_);
        return FlushFileBuffers(file_) ? S_OK : platform::LastErrorAsHResult();
    }
    // Writes went straight to the file, so there is no earlier state to return to.
    HRESULT Revert() override { return E_NOTIMPL; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* st, DWORD flags) override {
        if (!st) return STG_E_INVALIDPOINTER;
        std::memset(st, 0, sizeof *st);
        st->type = STGTY_STREAM;
        st->grfMode = mode_;
        std::lock_guard lock(mu_);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file_, &size)) return platform::LastErrorAsHResult();
        st->cbSize.QuadPart = ULONGLONG(size.QuadPart);
        // The result is not checked: should it fail, Stat still succeeds and the times stay as the
        // memset left them.
        GetFileTime(file_, &st->ctime, &st->atime, &st->mtime);
        if (!(flags & STATFLAG_NONAME)) {
            // Allocated with CoTaskMemAlloc because the caller frees it with CoTaskMemFree.
            // STATFLAG_NONAME avoids this.
            auto* name =
                static_cast<LPOLESTR>(CoTaskMemAlloc((name_.size() + 1) * sizeof(OLECHAR)));
            if (!name) return E_OUTOFMEMORY;
            std::copy(name_.begin(), name_.end(), name);
            name[name_.size()] = 0;
            st->pwcsName = name;
        }
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }

private:
    std::mutex mu_;
    HANDLE file_;
    std::u16string name_;
    DWORD mode_;
};

}  // namespace

// Takes no existing memory block, only null for a new empty stream. The delete flag is ignored, as
// the bytes go away with the last stream that shares them.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (hGlobal) return E_INVALIDARG;
    return platform::CreateMemoryStream(nullptr, 0, out);
}

HRESULT SHCreateStreamOnFileEx(LPCWSTR file, DWORD mode, DWORD attributes, BOOL create,
                               IStream* reserved, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!file || reserved) return E_INVALIDARG;
    DWORD access;
    // The low two bits choose the access; their fourth value, 3, is refused.
    switch (mode & 3) {
        case STGM_READ:
            access = GENERIC_READ;
            break;
        case STGM_WRITE:
            access = GENERIC_WRITE;
            break;
        case STGM_READWRITE:
            access = GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            return STG_E_INVALIDFLAG;
    }
    DWORD share;
    switch (mode & 0x70) {
        case STGM_SHARE_EXCLUSIVE:
            share = 0;
            break;
        case STGM_SHARE_DENY_WRITE:
            share = FILE_SHARE_READ;
            break;
        case STGM_SHARE_DENY_READ:
            share = FILE_SHARE_WRITE;
            break;
        // A mode without sharing bits lands here too and lets others both read and write.
        default:
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            break;
    }
    // STGM_CREATE wins over create and replaces an existing file. With create alone an existing
    // file is an error, and with neither the file must exist.
    DWORD disposition = (mode & STGM_CREATE) ? CREATE_ALWAYS : create ? CREATE_NEW : OPEN_EXISTING;
    HANDLE h = CreateFileW(file, access, share, nullptr, disposition,
                           attributes ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return platform::LastErrorAsHResult();
    FileStream* p = nullptr;
    HRESULT hr = FileStream::CreateObject(&p, h, std::u16string(file), mode);
    if (FAILED(hr)) {
        CloseHandle(h);
        return hr;
    }
    *out = p;
    return S_OK;
}

namespace platform {

// Copies the data, so the caller may drop its buffer afterwards. Null data with size 0 gives an
// empty stream.
HRESULT CreateMemoryStream(const void* data, std::size_t size, IStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (size > kMemoryLimit || (size && !data)) return E_INVALIDARG;
    auto shared = std::make_shared<SharedBytes>();
    try {
        if (size)
            shared->bytes.assign(static_cast<const BYTE*>(data),
                                 static_cast<const BYTE*>(data) + size);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    MemoryStream* p = nullptr;
    HRESULT hr = MemoryStream::CreateObject(&p, std::move(shared));
    if (SUCCEEDED(hr)) *out = p;
    return hr;
}

bool MemoryStreamBytes(IStream* stream, std::vector<BYTE>* out) {
    // The cast tells this file's memory streams from other IStream objects; a null stream or a
    // file stream gives false and leaves *out untouched.
    auto* m = dynamic_cast<MemoryStream*>(stream);
    if (!m || !out) return false;
    m->Snapshot(out);
    return true;
}

}  // namespace platform
