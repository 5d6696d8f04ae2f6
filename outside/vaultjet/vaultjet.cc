// The backup storage VaultJet: records in SQLite, contents in one file per record.
#include "vaultjet.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "backup/backupvault.h"
#include "backup/backupvault_rpc.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "streamstore/iblobstore.h"
#include "vaultquery.h"

namespace {

using platform::ComPtr;
using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using namespace vaultjet;

// FILETIME ticks are 100 ns long, so a day is 86,400 s * 10,000,000 = 864,000,000,000 of them.
constexpr ULONGLONG kTicksPerDay = 864000000000ULL;
constexpr ULONGLONG kOrphanAgeTicks = 60 * platform::kTicksPerSecond;
// Rows that CRecordset::Load reads at a time. Walking the view with MoveNext costs one query per
// 128 records.
constexpr LONG kPage = 128;

std::string Utf8(const char16_t* s, std::size_t n) {
    return platform::ToUtf8(std::u16string_view(s, n));
}
// Takes the length from the BSTR itself, not from a terminator. A null BSTR gives an empty string,
// so a caller that must tell null from empty, as Insert does, tests the pointer first.
std::string Utf8(BSTR b) {
    return b ? Utf8(b, SysStringLen(b)) : std::string();
}
std::u16string Utf16(const std::string& s) {
    return platform::ToUtf16(s);
}

ULONGLONG NowTicks() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return platform::FileTimeToTicks(ft);
}

// StringFromGUID2 writes the 36 characters between braces and in upper case. Both are undone here,
// because IsGuidName accepts only the bare lower-case form and the name is checked by it before a
// file is opened or removed.
std::string GuidName(const GUID& g) {
    WCHAR buf[64] = {};
    StringFromGUID2(g, buf, 64);
    std::string s = platform::ToUtf8(std::u16string_view(buf + 1, 36));  // no braces
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// A stored file name is a GUID in lower case (36 characters), nothing else.
bool IsGuidName(std::string_view s) {
    // A name that passes holds no slash and no dot, so joined to a folder it can only mean an
    // entry directly in that folder.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = s[i];
        // The groups are 8-4-4-4-12 digits long, which puts the dashes at 8, 13, 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Turns errno into a Win32 code: 112 for a full disk, 5 for denied access, 29 (write fault) for
// the rest. Call it straight after the failing call, before anything else can change errno.
HRESULT Errno() {
    return HRESULT_FROM_WIN32(errno == ENOSPC ? 112 : errno == EACCES ? 5 : 29);
}

// Returns hr unchanged, also when the error object cannot be made, so a caller can write "return
// SetError(...)" and lose at most the text.
HRESULT SetError(HRESULT hr, const char16_t* text) {
    ComPtr<ICreateErrorInfo> ce;
    if (SUCCEEDED(CreateErrorInfo(ce.put()))) {
        ce->SetGUID(IID_IVaultRecordset);
        ce->SetSource(const_cast<LPOLESTR>(kVaultJetProgId));
        ce->SetDescription(const_cast<LPOLESTR>(text));
        ComPtr<IErrorInfo> ei;
        if (SUCCEEDED(ce.As(&ei))) SetErrorInfo(0, ei.get());
    }
    return hr;
}

// One record, copied out of SQLite so that it can be used after the database lock is released. For
// column i of kColumns only one array counts: text[i] if its kind is Text, otherwise number[i].
struct Row {
    sqlite3_int64 id = 0;
    std::string fileGuid;
    // Values of kColumns in order: texts (nullopt for NULL) or integers.
    std::optional<std::string> text[kColumnCount];
    sqlite3_int64 number[kColumnCount] = {};
    sqlite3_int64 size = 0;
    // Relies on the folder being at index 11 of kColumns. Reordering that table would make
    // FilePath look in the wrong place.
    std::string Folder() const { return text[11].value_or(""); }
};

// Depends on the order of kSelectColumns: id, file name, the columns of kColumns from result
// column 2 on, then the size. Index 11 is read from result column 13, which is why the size is at
// 14.
Row ReadRow(const Statement& st) {
    Row r;
    r.id = st.Int(0);
    r.fileGuid = st.Text(1);
    for (int i = 0; i < kColumnCount; ++i) {
        int col = i + 2;
        if (kColumns[i].kind == Kind::Text) {
            if (!st.IsNull(col)) r.text[i] = st.Text(col);
        } else {
            r.number[i] = st.Int(col);
        }
    }
    r.size = st.Int(14);
    return r;
}

// ---- database ---------------------------------------------------------------------

struct Db {
    platform::sqlite::Connection conn;
    // Held for a whole statement or transaction on conn, so another thread's statements cannot end
    // up inside an open transaction. It is not recursive: release it before calling SelectRows or
    // DeleteRows, which take it themselves. Where an object's own mu_ is needed too, that one is
    // taken first.
    std::mutex mu;
    sqlite3* db() const { return conn.get(); }
};

// Binds by position, so the order of params must match the placeholders in the SQL: first the
// values of the conditions, then whatever the caller appended, such as a page's row count and
// offset.
void Bind(Statement& st, const std::vector<Param>& params, int first = 1) {
    int i = first;
    for (const auto& p : params) {
        if (auto* n = std::get_if<sqlite3_int64>(&p))
            st.Bind(i++, std::int64_t(*n));
        else
            st.Bind(i++, std::string_view(std::get<std::string>(p)));
    }
}

// Creates each missing level in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the
// leading slash, which would give an empty name. On failure errno is still that of mkdir, for
// Errno() to translate.
bool MakeFolder(const std::string& host) {
    std::string cur;
    for (std::size_t i = 1; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '/') {
            cur = host.substr(0, i);
            // A level that is already there is no failure; it keeps its mode, except the last one,
            // which the chmod below narrows to its owner.
            if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    ::chmod(host.c_str(), 0700);
    return true;
}

// The folder comes from the record, in platform form, and is converted at each use. Records
// therefore still find their files after the configured folder has changed.
std::string FilePath(const std::string& folderPlatform, const std::string& fileGuid) {
    return platform::ToHostPath(Utf16(folderPlatform)) + "/" + fileGuid;
}

// A failed unlink is ignored: the record is already gone, and a file left in the current folder is
// picked up by SweepOrphans at a later Init.
void RemoveFiles(const std::vector<Row>& rows) {
    for (const auto& r : rows)
        if (IsGuidName(r.fileGuid)) ::unlink(FilePath(r.Folder(), r.fileGuid).c_str());
}

// Deletes the rows' records in one transaction, then their files. A record whose
// delete fails undoes the whole transaction: no file goes whose record stays.
HRESULT DeleteRows(Db& db, const std::vector<Row>& rows) {
    if (rows.empty()) return S_OK;
    {
        // The lock and the transaction end with this block, before any file is touched. An early
        // return leaves the transaction uncommitted, which undoes the deletes made so far.
        std::lock_guard lock(db.mu);
        Transaction tx(db.db(), true);
        if (tx.Begun() != SQLITE_OK) return E_FAIL;
        Statement del(db.db(), "DELETE FROM records WHERE id = ?1");
        for (const auto& r : rows) {
            if (del.Bind(1, std::int64_t(r.id)).Run() != SQLITE_OK) return E_FAIL;
            del.Reset();
        }
        if (tx.Commit() != SQLITE_OK) return E_FAIL;
    }
    // Files go only after the commit. A crash in between leaves a file without a record, which
    // SweepOrphans can clear; the other order could leave a record whose content is gone.
    RemoveFiles(rows);
    return S_OK;
}

// The rows of a select, all of them or E_FAIL: a step that fails midway is an error,
// not the end of the rows.
HRESULT SelectRows(Db& db, const std::string& sql, const std::vector<Param>& params,
                   std::vector<Row>* rows) {
    // The result is emptied first and again on failure, so a caller never sees rows of an earlier
    // query or half of this one.
    rows->clear();
    std::lock_guard lock(db.mu);
    Statement st(db.db(), sql);
    Bind(st, params);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) rows->push_back(ReadRow(st));
    if (rc == SQLITE_DONE) return S_OK;
    rows->clear();
    return E_FAIL;
}

// ---- the content stream -------------------------------------------------------------

// The content of one record. In the storage's process it reads the record's file on
// demand (pread at its own position), so handing out a stream costs no memory however
// large the object; a content up to kVaultJetByValueBytes crosses processes by value in
// one message, a larger one by reference, read call by call. Rebuilt from its value it
// holds the bytes.
class CContentStream
    : public platform::ComObject<CContentStream, platform::StreamBase, IMarshalByValue> {
public:
    // What the stream reads: a file it shares with its clones, or bytes.
    struct Source {
        // The descriptor belongs to the Source and is closed when the last stream sharing it goes.
        // With -1 the content is in bytes instead.
        int fd = -1;
        ULONGLONG size = 0;
        std::vector<BYTE> bytes;
        ~Source() {
            if (fd >= 0) ::close(fd);
        }
        // Fills what it can of [at, at + n); false on a read error or a file that
        // shrank under it.
        bool ReadAt(ULONGLONG at, void* out, std::size_t n) const {
            // The copy is not checked against the size of bytes; the callers clip n to what is
            // left after the position before they come here.
            if (fd < 0) {
                std::memcpy(out, bytes.data() + at, n);
                return true;
            }
            std::size_t done = 0;
            while (done < n) {
                // pread leaves the descriptor's own offset alone, so clones that share it can read
                // at different positions without disturbing each other. It may return less than
                // asked, hence the loop.
                ssize_t r = ::pread(fd, static_cast<char*>(out) + done, n - done, off_t(at + done));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                done += std::size_t(r);
            }
            return true;
        }
    };

    // Takes over fd. A new Source replaces the old one instead of being changed in place, so a
    // clone made earlier keeps reading what it had.
    void SetFile(int fd, ULONGLONG size) {
        auto src = std::make_shared<Source>();
        src->fd = fd;
        src->size = size;
        source_ = std::move(src);
    }
    void SetBytes(std::vector<BYTE> b) {
        auto src = std::make_shared<Source>();
        src->size = b.size();
        src->bytes = std::move(b);
        source_ = std::move(src);
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
        if (read) *read = 0;
        std::lock_guard lock(mu_);
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // A position beyond the end, which Seek allows, counts as nothing left. With size 10,
        // position 8 and cb 5, left is 2 and the call succeeds with 2 bytes; the next one succeeds
        // with 0.
        ULONGLONG left = pos_ < source_->size ? source_->size - pos_ : 0;
        ULONG n = ULONG(std::min<ULONGLONG>(cb, left));
        // On a read error the position has not moved and the reported count is still 0, so the
        // same read can be tried again.
        if (n && !source_->ReadAt(pos_, pv, n)) return STG_E_READFAULT;
        pos_ += n;
        if (read) *read = n;
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
        std::lock_guard lock(mu_);
        // An unknown origin gives -1 and is refused. With size 100, STREAM_SEEK_END and a move of
        // -10 the new position is 90.
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? (long long)pos_
                         : origin == STREAM_SEEK_END ? (long long)source_->size
                                                     : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        long long to = base + move.QuadPart;
        // Only a position before the start is refused, and before pos_ is changed. One past the
        // end is kept, and Read then finds nothing.
        if (to < 0) return STG_E_INVALIDFUNCTION;
        pos_ = ULONGLONG(to);
        if (newPos) newPos->QuadPart = pos_;
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override {
        if (!target) return STG_E_INVALIDPOINTER;
        std::lock_guard lock(mu_);
        ULONGLONG left = pos_ < source_->size ? source_->size - pos_ : 0;
        // cb may be far larger than the content, the usual way to ask for all the rest; it is cut
        // to what is left.
        ULONGLONG n = std::min<ULONGLONG>(cb.QuadPart, left);
        ULONGLONG done = 0;
        HRESULT hr = S_OK;
        // The buffer is no larger than the copy needs, and 1 MiB at most. A copy of 2.5 MiB takes
        // three rounds: 1, 1 and 0.5 MiB.
        std::vector<BYTE> chunk(std::size_t(std::min<ULONGLONG>(n, kCopyChunk)));
        while (done < n && SUCCEEDED(hr)) {
            ULONG want = ULONG(std::min<ULONGLONG>(n - done, chunk.size())), w = 0;
            if (!source_->ReadAt(pos_ + done, chunk.data(), want)) {
                hr = STG_E_READFAULT;
                break;
            }
            hr = target->Write(chunk.data(), want, &w);
            // What the target took counts even if its Write failed, so position and counts match
            // the bytes that arrived. A target that takes nothing ends the loop, which would
            // otherwise repeat the same block forever.
            done += w;
            if (w == 0) break;
        }
        pos_ += done;
        if (read) read->QuadPart = done;
        if (written) written->QuadPart = done;
        return hr;
    }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = source_->size;
        stat->grfMode = STGM_READ;
        return S_OK;
    }
    HRESULT Clone(IStream** out) override {
        if (!out) return STG_E_INVALIDPOINTER;
        CContentStream* c = nullptr;
        HRESULT hr = CreateObject(&c);
        if (FAILED(hr)) return hr;
        // Only this stream's lock is needed, as nobody else knows the new one yet. The clone
        // shares the source but has its own position from here on.
        std::lock_guard lock(mu_);
        c->source_ = source_;
        c->pos_ = pos_;
        *out = static_cast<IStream*>(c);
        return S_OK;
    }

    // The state is the content, two bytes per text unit, after one unit that says
    // whether the last unit carries a single byte. Only small contents cross so.
    HRESULT GetValueClass(CLSID* clsid) override {
        // S_FALSE declines the crossing by value, and the stream then goes by reference. A content
        // of exactly kVaultJetByValueBytes still goes by value.
        if (source_->size > kVaultJetByValueBytes) return S_FALSE;
        *clsid = CLSID_VaultJetContent;
        return S_OK;
    }
    HRESULT SaveValue(BSTR* state) override {
        // Repeats the limit of GetValueClass, since the whole content is read into memory below.
        // It is read from offset 0 whatever the current position, which is not part of the state.
        if (source_->size > kVaultJetByValueBytes) return E_UNEXPECTED;
        std::vector<BYTE> b(std::size_t(source_->size));
        if (!b.empty() && !source_->ReadAt(0, b.data(), b.size())) return STG_E_READFAULT;
        *state = vaultjet::EncodeContentState(b);
        return *state ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT LoadValue(BSTR state) override {
        std::vector<BYTE> b;
        // A state that cannot be decoded is refused before SetBytes, so the stream keeps the
        // source it had.
        if (!vaultjet::DecodeContentState(state, SysStringLen(state), &b)) return E_INVALIDARG;
        SetBytes(std::move(b));
        return S_OK;
    }

private:
    static constexpr ULONGLONG kCopyChunk = 1 << 20;

    std::mutex mu_;
    // Starts as an empty source, so the methods need no null test before SetFile or SetBytes. It
    // is const because clones share it.
    std::shared_ptr<const Source> source_ = std::make_shared<Source>();
    ULONGLONG pos_ = 0;
};

// ---- the record set ---------------------------------------------------------------

class CRecordset : public platform::ComObject<CRecordset, IVaultRecordset> {
public:
    // where and scanWhere are two forms of the same conditions and take the same params in the
    // same order.
    CRecordset(std::shared_ptr<Db> db, std::string where, std::string scanWhere,
               std::vector<Param> params, std::string order)
        : db_(std::move(db)),
          where_(std::move(where)),
          scanWhere_(std::move(scanWhere)),
          params_(std::move(params)),
          order_(std::move(order)) {}

    HRESULT GetRecordCount(LONG* count) override {
        if (!count) return E_POINTER;
        cancel_.store(false);  // as in Requery: the view is read again
        std::lock_guard lock(db_->mu);
        // The whole storage's count is kept by the triggers; counting 100,000 rows
        // would cost the console's first screen several milliseconds.
        Statement st(db_->db(), where_.empty()
                                    ? std::string("SELECT v FROM totals WHERE k = 'count'")
                                    : "SELECT COUNT(*) FROM records" + where_);
        Bind(st, params_);
        // Both forms of the query should give one row, so its absence is an error and not a count
        // of 0. The count is cut to the largest LONG.
        if (st.Step() != SQLITE_ROW) return E_FAIL;
        *count = LONG(std::min<std::int64_t>(st.Int(0), 0x7FFFFFFF));
        return S_OK;
    }
    HRESULT MoveFirst() override { return MoveTo(0); }
    // Only notes the position. Whether a record is there shows at the next read, so an index past
    // the end succeeds here and makes IsEOF true.
    HRESULT MoveTo(LONG index) override {
        if (index < 0) return E_INVALIDARG;
        std::lock_guard lock(mu_);
        pos_ = index;
        return S_OK;
    }
    HRESULT MoveNext() override {
        std::lock_guard lock(mu_);
        // Stops at the largest LONG, where another step would overflow.
        if (pos_ < 0x7FFFFFFF) ++pos_;
        return S_OK;
    }
    HRESULT IsEOF(VARIANT_BOOL* eof) override {
        if (!eof) return E_POINTER;
        std::lock_guard lock(mu_);
        // A page that cannot be read is reported as an error. Calling it the end would make a
        // failing database look like an empty view.
        HRESULT hr = Load();
        if (FAILED(hr)) return hr;
        *eof = Current() ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    HRESULT GetPosition(LONG* index) override {
        if (!index) return E_POINTER;
        std::lock_guard lock(mu_);
        *index = pos_;
        return S_OK;
    }
    // The value starts as VT_EMPTY and its type says what was found: VT_NULL for a text stored as
    // NULL, VT_EMPTY for a time that was never set (0), otherwise the column's own type.
    HRESULT GetFieldValue(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        const Column* c = FindColumn(name);
        if (!c) return DISP_E_UNKNOWNNAME;
        std::lock_guard lock(mu_);
        const Row* r = nullptr;
        if (HRESULT hr = CurrentRow(&r); FAILED(hr)) return hr;
        // FindColumn points into kColumns, so the distance from its start is the index into the
        // row's arrays.
        int i = int(c - kColumns);
        switch (c->kind) {
            case Kind::Text:
                if (!r->text[i]) {
                    value->vt = VT_NULL;
                } else {
                    std::u16string t = Utf16(*r->text[i]);
                    value->bstrVal = SysAllocStringLen(t.data(), UINT(t.size()));
                    if (!value->bstrVal) return E_OUTOFMEMORY;
                    // The type is set only once the string exists. After a failed allocation the
                    // caller holds an empty VARIANT, which it can clear as usual.
                    value->vt = VT_BSTR;
                }
                break;
            case Kind::Int:
                value->vt = VT_I4;
                value->lVal = LONG(r->number[i]);
                break;
            case Kind::Time:
                if (r->number[i] > 0) {
                    // Handed out in local time, the time base of the console that shows
                    // them and of the bounds its filters send back.
                    FILETIME utc = platform::TicksToFileTime(ULONGLONG(r->number[i])), local;
                    if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
                    value->vt = VT_DATE;
                    value->date = TicksToDate(platform::FileTimeToTicks(local));
                }
                break;
        }
        return S_OK;
    }
    HRESULT GetObjectId(GUID* id) override {
        if (!id) return E_POINTER;
        std::lock_guard lock(mu_);
        const Row* r = nullptr;
        if (HRESULT hr = CurrentRow(&r); FAILED(hr)) return hr;
        // The stored name has no braces, but CLSIDFromString wants them. The id given out is that
        // of the stored copy, not the objectId passed to Put.
        std::u16string t = u"{" + Utf16(r->fileGuid) + u"}";
        return CLSIDFromString(t.c_str(), id);
    }
    HRESULT GetObjectStream(IStream** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The row is copied under the lock, and the file is opened without it, so a slow disk does
        // not hold up other calls on the record set.
        Row row;
        {
            std::lock_guard lock(mu_);
            const Row* r = nullptr;
            if (HRESULT hr = CurrentRow(&r); FAILED(hr)) return hr;
            row = *r;
        }
        if (!IsGuidName(row.fileGuid)) return E_UNEXPECTED;
        int fd =
            ::open(FilePath(row.Folder(), row.fileGuid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return SetError(STG_E_FILENOTFOUND, u"The stored copy of the object is missing");
        struct stat sb {};
        // Tests the file that was actually opened, not the path again. The size for the stream
        // also comes from here, not from the record.
        if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            ::close(fd);
            return E_UNEXPECTED;
        }
        CContentStream* s = nullptr;
        HRESULT hr = CContentStream::CreateObject(&s);
        if (FAILED(hr)) {
            ::close(fd);
            return hr;
        }
        // From here on the stream owns the descriptor; the failure paths above had to close it
        // themselves.
        s->SetFile(fd, ULONGLONG(sb.st_size));
        *out = static_cast<IStream*>(s);
        return S_OK;
    }
    HRESULT SendForAnalysis() override {
        return SetError(HRESULT_FROM_WIN32(50),
                        u"Sending objects for analysis is not available: this installation "
                        u"has no analysis service");
    }
    HRESULT Requery() override {
        // A cancel no block delete took (it came after the delete had ended) is
        // forgotten once the view is read again, so it cannot stop the next one.
        cancel_.store(false);
        std::lock_guard lock(mu_);
        // Only the loaded page is dropped. The position stays, so the caller moves back to the
        // start itself if it wants to.
        Forget();
        return S_OK;
    }
    HRESULT DeleteCurrent() override {
        Row row;
        {
            std::lock_guard lock(mu_);
            const Row* r = nullptr;
            if (HRESULT hr = CurrentRow(&r); FAILED(hr)) return hr;
            // Copied before Forget, which clears the page r points into. The position stays, so
            // after a delete at index 5 the former record 6 stands there.
            row = *r;
            Forget();
        }
        return DeleteRows(*db_, {row});
    }
    HRESULT DeleteBlocks(const RecordBlock* blocks, LONG count,
                         IVaultBlockDeleteProgress* progress) override {
        if (count < 0 || (count > 0 && !blocks)) return E_INVALIDARG;
        for (LONG i = 0; i < count; ++i)
            if (blocks[i].first < 0 || blocks[i].last < blocks[i].first) return E_INVALIDARG;
        // A cancel counts from the moment it arrives, also before this call (the
        // console asks while it still collects the blocks), and is looked at between
        // every two steps: no record goes once it has been asked to stop.
        auto cancelled = [&] { return cancel_.load(); };
        // Every index is resolved before anything is deleted: deleting shifts the view.
        std::vector<Row> rows;
        // Blocks may overlap. For 0-4 and 3-6 the second query returns records 3 and 4 again, and
        // the set of ids keeps them from being listed twice, so 7 records are deleted and the
        // progress adds up.
        std::set<sqlite3_int64> seen;
        for (LONG i = 0; i < count && !cancelled(); ++i) {
            auto params = params_;
            // Both ends of a block belong to it: 3-7 becomes a count of 5 from offset 3. The sum
            // is done in 64 bits because a block from 0 to the largest LONG would overflow in 32.
            params.push_back(sqlite3_int64(blocks[i].last) - blocks[i].first + 1);
            params.push_back(sqlite3_int64(blocks[i].first));
            std::vector<Row> block;
            // A failure here returns before anything has been deleted.
            if (HRESULT hr = SelectRows(*db_, PageSql(scanWhere_, order_), params, &block);
                FAILED(hr))
                return hr;
            for (auto& r : block)
                if (seen.insert(r.id).second) rows.push_back(std::move(r));
        }
        {
            std::lock_guard lock(mu_);
            Forget();
        }
        HRESULT hr = S_OK;
        std::size_t done = 0;
        for (const auto& r : rows) {
            if (cancelled()) break;
            // One transaction per record, so that a cancel or an error keeps the deletes already
            // made and takes effect before the next one.
            hr = DeleteRows(*db_, {r});
            if (FAILED(hr)) break;
            ++done;
            if (progress) {
                // Shows the text at index 0 of kColumns, or the one at index 9 if that is NULL. A
                // record with neither reports an empty string.
                std::u16string text = Utf16(r.text[0].value_or(r.text[9].value_or("")));
                // Counts records done, rounded down: after 3 of 7 it is 300 / 7 = 42, and 100
                // comes only with the last one.
                progress->OnProgress(LONG(done * 100 / rows.size()), text.c_str());
            }
        }
        // Reads and clears the flag in one step, so this cancel does not stop the next delete. One
        // that arrives after the last record but before this line still gives S_FALSE. A failure
        // outranks it.
        const bool stopped = cancel_.exchange(false);
        if (FAILED(hr)) return hr;
        return stopped ? S_FALSE : S_OK;
    }
    HRESULT CancelBlockDelete() override {
        // Takes no lock, so it gets through while DeleteBlocks is at work on another thread.
        cancel_.store(true);
        return S_OK;
    }
    HRESULT ResendToRecipients() override {
        return SetError(HRESULT_FROM_WIN32(50),
                        u"Resending is not available: no mail transport is configured for the "
                        u"backup storage");
    }

private:
    // Loads the page that holds the current position; the caller holds mu_.
    HRESULT Load() {
        // A short page still answers for its whole range. If the view has 130 records and the page
        // starts at 128, position 130 finds no row and is the end, without another query.
        if (!page_.empty() && pos_ >= pageStart_ && pos_ < pageStart_ + kPage) return S_OK;
        // Remembers that a page was read and found empty, so asking again at the end costs
        // nothing. After a failed read pageLoaded_ is false and the query is repeated.
        if (page_.empty() && pageLoaded_ && pos_ >= pageStart_ && pos_ < pageStart_ + kPage)
            return S_OK;
        auto params = params_;
        params.push_back(sqlite3_int64(kPage));
        // The page starts at the position itself, not at a multiple of kPage. From position 200 it
        // holds 200 to 327, and a step back to 199 loads a new one.
        params.push_back(sqlite3_int64(pos_));
        HRESULT hr = SelectRows(*db_, PageSql(scanWhere_, order_), params, &page_);
        pageStart_ = pos_;
        pageLoaded_ = SUCCEEDED(hr);
        return hr;
    }
    // The next read loads its page afresh; the caller holds mu_.
    void Forget() {
        page_.clear();
        pageLoaded_ = false;
    }
    // Null when the position is outside the loaded rows, which after a successful Load means past
    // the end of the view.
    const Row* Current() const {
        LONG i = pos_ - pageStart_;
        return i >= 0 && std::size_t(i) < page_.size() ? &page_[std::size_t(i)] : nullptr;
    }
    // The caller holds mu_. The row lies inside page_, so the pointer is good only until the lock
    // is released or the page changes; copy the row to keep it longer.
    HRESULT CurrentRow(const Row** r) {
        if (HRESULT hr = Load(); FAILED(hr)) return hr;
        *r = Current();
        return *r ? S_OK : E_FAIL;
    }

    std::shared_ptr<Db> db_;
    std::string where_;      // for the count
    std::string scanWhere_;  // for pages: the order's index, conditions tested per record
    // The values of the conditions only. Count and offset are appended to a copy for each query.
    std::vector<Param> params_;
    std::string order_;
    std::mutex mu_;
    LONG pos_ = 0;
    LONG pageStart_ = 0;
    bool pageLoaded_ = false;
    std::vector<Row> page_;
    std::atomic<bool> cancel_{false};
};

// ---- the storage ------------------------------------------------------------------

using platform::Bstr;

// limitType 1 limits by size and 2 by age, and with another value Prune does nothing. limitTime is
// in days, limitSize in units of 1 MiB.
struct Settings {
    std::u16string mdbPath;  // platform form, full
    std::u16string folder;   // platform form, full
    DWORD limitType = 1, limitTime = 30, limitSize = 500;
};

// A relative path is taken below the folder the library was loaded from.
std::u16string FullPath(const std::u16string& p) {
    // A drive letter or a leading double backslash marks a full path, returned as it is. Otherwise
    // "data\x.db" with the library in "C:\app" becomes "C:\app\data\x.db".
    if (p.size() >= 2 && (p[1] == u':' || (p[0] == u'\\' && p[1] == u'\\'))) return p;
    WCHAR buf[4096] = {};
    DWORD n = GetModuleFileNameW(platform::ThisModule(), buf, 4096);
    std::u16string dir(buf, n);
    auto cut = dir.find_last_of(u"\\/");
    dir = cut == std::u16string::npos ? std::u16string() : dir.substr(0, cut);
    return dir + u"\\" + p;
}

class CVaultJet : public platform::ComObject<CVaultJet, IVaultInit, IVaultPut, IVaultGetter> {
public:
    // Does nothing more if Term was already called, which then just returns S_FALSE.
    ~CVaultJet() override { Term(); }

    HRESULT Init(IUnknown* cfgMgr, IUnknown* blobStore) override {
        if (!cfgMgr || !blobStore) return E_POINTER;
        std::lock_guard lock(mu_);
        // A second Init changes nothing, not even the two interfaces passed in. After Term it
        // starts afresh.
        if (db_) return S_FALSE;
        ComPtr<ICfgMgr> cfg;
        ComPtr<IBlobStore> store;
        HRESULT hr = cfgMgr->QueryInterface(IID_ICfgMgr, cfg.put_void());
        if (SUCCEEDED(hr)) hr = blobStore->QueryInterface(IID_IBlobStore, store.put_void());
        if (FAILED(hr)) return hr;
        // Set before the settings are read, because ReadSettings goes through cfg_. Both are
        // dropped again on failure, and db_ is still null then, so Init can be repeated.
        cfg_ = cfg;
        store_ = store;
        Settings s;
        hr = ReadSettings(&s);
        if (SUCCEEDED(hr)) hr = Open(s);
        if (FAILED(hr)) {
            cfg_.reset();
            store_.reset();
            return hr;
        }
        settings_ = s;
        // Comes last because it needs both db_ and settings_.
        SweepOrphans();
        return S_OK;
    }
    HRESULT Term() override {
        std::lock_guard lock(mu_);
        if (!db_) return S_FALSE;
        db_.reset();  // record sets still out keep the connection until they go
        cfg_.reset();
        store_.reset();
        return S_OK;
    }
    HRESULT ReloadSettings() override {
        std::lock_guard lock(mu_);
        if (!db_) return E_FAIL;
        Settings s;
        HRESULT hr = ReadSettings(&s);
        if (FAILED(hr)) return hr;
        // Open replaces db_ only if it succeeds, so on failure the old database and settings stay
        // in use. Record sets given out earlier keep reading the old database.
        if (s.mdbPath != settings_.mdbPath) {
            hr = Open(s);
            if (FAILED(hr)) return hr;
        }
        // A new folder takes only new copies; older ones stay where they are.
        settings_ = s;
        return S_OK;
    }

    HRESULT Put(GUID objectId, const BackupItem* item) override {
        if (!item) return E_INVALIDARG;
        std::shared_ptr<Db> db;
        ComPtr<IBlobStore> store;
        Settings s;
        {
            // Takes its own references and a copy of the settings, then works without the lock. A
            // long copy does not block other calls, and a Term or reload meanwhile does not pull
            // anything from under it.
            std::lock_guard lock(mu_);
            if (!db_) return E_FAIL;
            db = db_;
            store = store_;
            s = settings_;
        }
        ComPtr<IStream> content;
        HRESULT hr = OpenObject(store.get(), objectId, &content);
        if (FAILED(hr)) return hr;
        GUID fileId{};
        // Each stored copy gets a new name, so putting the same object twice makes two files and
        // two records.
        CoCreateGuid(&fileId);
        const std::string name = GuidName(fileId);
        const std::string folder = platform::ToHostPath(s.folder);
        if (!MakeFolder(folder)) return Errno();
        ULONGLONG size = 0;
        // The file is complete before its record is inserted, so a reader who finds the record
        // finds the content too. If the insert fails, the file is removed again.
        hr = CopyToFile(content.get(), folder, name, &size);
        if (FAILED(hr)) return hr;
        hr = Insert(*db, name, objectId, *item, Utf8(s.folder.data(), s.folder.size()),
                    sqlite3_int64(size));
        if (FAILED(hr)) {
            ::unlink((folder + "/" + name).c_str());
            return hr;
        }
        // The object is already stored, so trouble while applying the limits does not make the put
        // fail.
        Prune(*db, s);
        return S_OK;
    }

    HRESULT GetRecordset(const QueryCondition* conditions, ULONG count, const FieldOrder* order,
                         IVaultRecordset** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::shared_ptr<Db> db;
        {
            std::lock_guard lock(mu_);
            if (!db_) return E_FAIL;
            db = db_;
        }
        std::string where, scanWhere, orderBy;
        // The second list is filled but not used: both calls see the same conditions, so params
        // serves both texts. If the two forms ever bound different values, the record set would
        // need both lists.
        std::vector<Param> params, same;
        HRESULT hr = BuildWhere(conditions, count, &where, &params);
        if (SUCCEEDED(hr)) hr = BuildWhere(conditions, count, &scanWhere, &same, IndexUse::Order);
        if (SUCCEEDED(hr)) hr = BuildOrder(order, &orderBy);
        if (FAILED(hr)) return hr;
        CRecordset* rs = nullptr;
        // No record is read yet; the record set loads its first page when it is first asked for
        // one.
        hr = CRecordset::CreateObject(&rs, db, where, scanWhere, params, orderBy);
        if (FAILED(hr)) return hr;
        *out = rs;
        return S_OK;
    }

private:
    HRESULT ReadSettings(Settings* s) {
        const platform::Bstr ns = platform::Bstr::Copy(u"local");
        ComPtr<IUnknown> section;
        HRESULT hr = cfg_->RequestObject(ns.get(), IID_IVaultCfg, FALSE, section.put(), nullptr);
        if (FAILED(hr)) return hr;
        ComPtr<IVaultCfg> v;
        if (!section) return E_FAIL;
        // From here each step runs only if the one before succeeded, so hr keeps the first
        // failure. The caller's Settings may be partly filled then and must be dropped, as both
        // callers do.
        hr = section.As(&v);
        Bstr mdb, folder;
        if (SUCCEEDED(hr)) hr = v->getMdbPath(mdb.put());
        if (SUCCEEDED(hr)) hr = v->getVaultFolder(folder.put());
        if (SUCCEEDED(hr)) hr = v->getLimitType(&s->limitType);
        if (SUCCEEDED(hr)) hr = v->getLimitTime(&s->limitTime);
        if (SUCCEEDED(hr)) hr = v->getLimitSize(&s->limitSize);
        if (FAILED(hr)) return hr;
        if (mdb.str().empty() || folder.str().empty()) return E_INVALIDARG;
        s->mdbPath = FullPath(mdb.str());
        s->folder = FullPath(folder.str());
        return S_OK;
    }

    // Works on a local Db and sets db_ only at the very end, so a failure on the way leaves the
    // current database in place.
    HRESULT Open(const Settings& s) {
        std::string path = platform::ToHostPath(s.mdbPath);
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos && !MakeFolder(path.substr(0, slash))) return Errno();
        auto db = std::make_shared<Db>();
        if (db->conn.Open(path,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                              SQLITE_OPEN_NOFOLLOW,
                          10000) != SQLITE_OK)
            return E_FAIL;
        ::chmod(path.c_str(), 0600);
        // A database from before the text index gets it built over its records once.
        bool textIndexed = false;
        {
            // Must be asked before the schema is applied, which creates the index and so hides
            // whether it was there. The block ends the statement before the schema runs.
            Statement st(db->db(), "SELECT 1 FROM sqlite_master WHERE name = 'records_text'");
            int rc = st.Step();
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return E_FAIL;
            textIndexed = rc == SQLITE_ROW;
        }
        // Runs at every open, so each statement in kSchema has to tolerate a database that already
        // has its tables.
        if (platform::sqlite::Exec(db->db(), vaultjet::kSchema) != SQLITE_OK) return E_FAIL;
        if (!textIndexed &&
            platform::sqlite::Exec(
                db->db(), "INSERT INTO records_text(records_text) VALUES('rebuild')") != SQLITE_OK)
            return E_FAIL;
        db_ = db;
        return S_OK;
    }

    static HRESULT OpenObject(IBlobStore* store, const GUID& id, ComPtr<IStream>* out) {
        if (!store) return E_FAIL;
        ComPtr<IBlobStream> blob;
        HRESULT hr = store->OpenObject(id, blob.put());
        if (SUCCEEDED(hr)) hr = blob.As(out);
        if (FAILED(hr)) return hr;
        // The store's stream may not stand at its start, and CopyToFile reads from wherever it is.
        LARGE_INTEGER zero{};
        return (*out)->Seek(zero, STREAM_SEEK_SET, nullptr);
    }

    // Copies the object to <name>.tmp a block at a time (an object of any size in a
    // fixed buffer), flushes it and renames it to <name>.
    static HRESULT CopyToFile(IStream* content, const std::string& folder, const std::string& name,
                              ULONGLONG* size) {
        const std::string tmp = folder + "/" + name + ".tmp", final = folder + "/" + name;
        // O_EXCL refuses a name that already exists, so no other file is overwritten. The final
        // name appears only with the rename, and until then a reader cannot meet half a copy.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return Errno();
        std::vector<BYTE> buf(kCopyBlock);
        HRESULT hr = S_OK;
        *size = 0;
        for (;;) {
            ULONG n = 0;
            hr = content->Read(buf.data(), ULONG(buf.size()), &n);
            if (FAILED(hr) || n == 0) break;
            std::size_t done = 0;
            while (done < n) {
                // write may take only part of the block, so the rest is offered again. Falling
                // short after the loop means an error, and errno is still that of the failed
                // write.
                ssize_t w = ::write(fd, buf.data() + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                done += std::size_t(w);
            }
            if (done != n) {
                hr = Errno();
                break;
            }
            *size += n;
        }
        // Flushed before the rename; otherwise a crash could leave the final name on a file whose
        // content never reached the disk.
        if (SUCCEEDED(hr) && ::fsync(fd) != 0) hr = Errno();
        ::close(fd);
        if (SUCCEEDED(hr) && ::rename(tmp.c_str(), final.c_str()) != 0) hr = Errno();
        if (FAILED(hr)) {
            ::unlink(tmp.c_str());
            return hr;
        }
        // Flushing the folder makes the rename itself last through a crash. The file is in place
        // by now, so a failure here is not reported.
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return S_OK;
    }
    static constexpr std::size_t kCopyBlock = 1 << 20;

    static HRESULT Insert(Db& db, const std::string& name, const GUID& objectId,
                          const BackupItem& it, const std::string& folder, sqlite3_int64 size) {
        std::lock_guard lock(db.mu);
        Statement st(db.db(),
                     "INSERT INTO records(file_guid, object_id, source_file_name, status, put_ts,"
                     " reason, item_type, msg_from, msg_to, msg_cc, msg_bcc, msg_subject, msg_ts,"
                     " bases_ts, physical_folder, size)"
                     " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
        // A null BSTR is stored as NULL and comes back as nullopt in Row, distinct from an empty
        // text.
        auto text = [&](int i, BSTR b) {
            if (!b)
                st.BindNull(i);
            else
                st.Bind(i, std::string_view(Utf8(b)));
        };
        auto time = [&](int i, const FILETIME& ft) {
            st.Bind(i, std::int64_t(platform::FileTimeToTicks(ft)));
        };
        st.Bind(1, std::string_view(name));
        st.Bind(2, std::string_view(GuidName(objectId)));
        text(3, it.source_file_name);
        st.Bind(4, std::int64_t(it.status));
        // The time comes from the item, not from the clock, and it is what the age limit compares
        // and the size limit sorts by.
        time(5, it.put_ts);
        st.Bind(6, std::int64_t(it.reason));
        st.Bind(7, std::int64_t(it.item_type));
        text(8, it.msg_from);
        text(9, it.msg_to);
        text(10, it.msg_cc);
        text(11, it.msg_bcc);
        text(12, it.msg_subject);
        time(13, it.msg_ts);
        time(14, it.bases_ts);
        st.Bind(15, std::string_view(folder));
        st.Bind(16, std::int64_t(size));
        return st.Run() == SQLITE_OK ? S_OK : E_FAIL;
    }

    // Limits apply when an object is added: by age the records older than the limit
    // go, by size the oldest go until the total fits.
    static void Prune(Db& db, const Settings& s) {
        const std::string select = std::string("SELECT ") + kSelectColumns + " FROM records";
        if (s.limitType == 2) {
            // With a limit of 30 days the cutoff lies 25,920,000,000,000 ticks before now. It is
            // computed once, so the loop has a fixed goal.
            sqlite3_int64 cutoff =
                sqlite3_int64(NowTicks() - ULONGLONG(s.limitTime) * kTicksPerDay);
            for (;;) {
                std::vector<Row> rows;
                // Works in batches of 256 to bound the memory used. A failed delete has to end the
                // loop, since the next select would return the same rows again.
                if (FAILED(SelectRows(db, select + " WHERE put_ts < ? ORDER BY put_ts LIMIT 256",
                                      {cutoff}, &rows)) ||
                    rows.empty() || FAILED(DeleteRows(db, rows)))
                    break;
            }
        } else if (s.limitType == 1) {
            // Shifting by 20 turns MiB into bytes: 500 becomes 524,288,000.
            const sqlite3_int64 limit = sqlite3_int64(s.limitSize) << 20;
            for (;;) {
                sqlite3_int64 total = 0;
                {
                    // Locked only for this read, because SelectRows below takes the same lock. The
                    // total is read afresh in each round, so puts and deletes by others are
                    // counted.
                    std::lock_guard lock(db.mu);
                    Statement st(db.db(), "SELECT v FROM totals WHERE k = 'size'");
                    if (st.Step() == SQLITE_ROW) total = st.Int(0);
                }
                if (total <= limit) break;
                std::vector<Row> rows;
                if (FAILED(SelectRows(db, select + " ORDER BY put_ts, id LIMIT 16", {}, &rows)))
                    break;
                std::vector<Row> drop;
                for (auto& r : rows) {
                    // Stops as soon as the rest fits. With a limit of 100, a total of 130 and
                    // sizes 20, 20 and 5, the total falls to 110 and then 90, so two records go
                    // and the third stays.
                    if (total <= limit) break;
                    total -= r.size;
                    drop.push_back(std::move(r));
                }
                // No rows while the total is still too high would repeat forever, so that ends the
                // loop too.
                if (drop.empty() || FAILED(DeleteRows(db, drop))) break;
            }
        }
    }

    // Files without a record are left by a crash between writing a file and
    // inserting its record (or deleting a record and its file); once they are older
    // than any put still under way they are removed.
    void SweepOrphans() {
        const std::string folder = platform::ToHostPath(settings_.folder);
        DIR* d = ::opendir(folder.c_str());
        if (!d) return;
        const ULONGLONG now = NowTicks();
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
        ::closedir(d);
        for (const auto& n : names) {
            std::string base = n;
            // A copy under way is named with 36 characters plus ".tmp", 40 in all. Files with any
            // other kind of name are left alone.
            bool tmp = base.size() == 40 && base.ends_with(".tmp");
            if (tmp) base.resize(36);
            if (!IsGuidName(base)) continue;
            const std::string path = folder + "/" + n;
            struct stat sb {};
            // lstat looks at the entry itself, so a symbolic link is skipped and not followed.
            if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
            const ULONGLONG mtime = platform::TicksFromUnix(sb.st_mtime);
            if (now < mtime + kOrphanAgeTicks) continue;
            bool known = false;
            // A .tmp file has no record by design, as Insert comes after the rename. Its age alone
            // decides.
            if (!tmp) {
                std::lock_guard lock(db_->mu);
                Statement st(db_->db(), "SELECT 1 FROM records WHERE file_guid = ?1");
                int rc = st.Bind(1, std::string_view(base)).Step();
                // A record we could not look up keeps its file.
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) continue;
                known = rc == SQLITE_ROW;
            }
            if (!known) ::unlink(path.c_str());
        }
    }

    // Guards the members below. It may be held while a Db's mu is taken, not the other way round.
    std::mutex mu_;
    // Null before Init and after Term, which is how the other methods tell whether the storage is
    // open. Calls under way and record sets hold their own references.
    std::shared_ptr<Db> db_;
    ComPtr<ICfgMgr> cfg_;
    ComPtr<IBlobStore> store_;
    Settings settings_;
};

// The content stream is listed as well, so that a receiving process can create one by the class id
// from GetValueClass and fill it with LoadValue.
const platform::ClassEntry kClasses[] = {
    {&CLSID_VaultJet, &platform::NewFactory<CVaultJet>},
    {&CLSID_VaultJetContent, &platform::NewFactory<CContentStream>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)
