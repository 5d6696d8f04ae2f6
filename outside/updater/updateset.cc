// Checking, staging and publishing an update set.
#include "updateset.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/signeddata.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "platform/xml.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// Turns a downloaded folder into a live bases folder in two calls, StageSet and then PublishSet.
// StageSet reads the signed lists, verifies and parses them, and copies the listed files through
// CopyChecked into a fresh sibling folder, whose path it hands back. PublishSet takes that path
// and renames it into place, so both calls need the same basesFolder. Data is trusted in a fixed
// order: signature first, then the list, then each file's digest against the list. Failures return
// false with a reason for the status, and the outputs are filled only on success. The folders on
// disk are the only state the calls share.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// True for an empty string and false for upper-case digits, so the caller lowers the case first
// and checks the length itself.
bool IsHex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A zero return counts as failure, since retrying without progress could loop forever. A
        // short write is no error: the pointer moves on and the rest goes out in the next round.
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// O_EXCL makes this fail when the name already exists in the folder, so it can't overwrite a file
// copied there earlier. Success also means fsync has gone through.
bool WriteNew(int dir, const std::string& name, std::string_view bytes) {
    Fd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    return f.fd >= 0 && WriteAll(f.fd, bytes.data(), bytes.size()) && ::fsync(f.fd) == 0;
}

std::string Hex(const unsigned char* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, then low: 0xAF gives "af". The lower-case alphabet matters, because
        // the result is compared as text with the lowered digest from the list.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Copies one listed file into the staging folder while taking its digest: the bytes
// kept are the bytes checked, whatever the download folder's owner does meanwhile.
bool CopyChecked(int from, int to, const ListedFile& file, std::string* why) {
    Fd in(OpenInFolder(from, file.name));
    if (in.fd < 0) {
        *why = "нет файла " + file.name;
        return false;
    }
    Fd out(::openat(to, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644));
    if (out.fd < 0) {
        *why = "не удается записать файл " + file.name;
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        *why = "нет памяти";
        return false;
    }
    std::size_t total = 0;
    std::vector<char> buf(1u << 16);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "ошибка чтения файла " + file.name;
            return false;
        }
        if (n == 0) break;
        total += std::size_t(n);
        // Tested before the block is written, so the copy can't grow past the limit even if the
        // source keeps growing while it is read. A file of exactly kMaxSetFile bytes still passes.
        if (total > kMaxSetFile) {
            *why = "файл " + file.name + " слишком велик";
            return false;
        }
        if (EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(n)) != 1 ||
            !WriteAll(out.fd, buf.data(), std::size_t(n))) {
            *why = "не удается записать файл " + file.name;
            return false;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // SHA-256 gives 32 bytes, so 64 digits are compared with the listed ones. The verdict comes
    // after the data is written, which is why a mismatch has to discard the copy.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || Hex(digest, len) != file.sha256) {
        *why = "контрольная сумма файла " + file.name + " не совпадает";
        return false;
    }
    if (::fsync(out.fd) != 0) {
        *why = "не удается записать файл " + file.name;
        return false;
    }
    return true;
}

// ddMMyyyy HHmm, as the scanner manager reads it.
bool ParseUpdateDate(const std::string& text, FILETIME* out) {
    unsigned day, month, year, hour, minute;
    // The widths split the unseparated digits: "05032024 1430" gives day 5, month 3, year 2024,
    // hour 14, minute 30. Fewer than five numbers is a refusal.
    if (std::sscanf(text.c_str(), "%2u%2u%4u %2u%2u", &day, &month, &year, &hour, &minute) != 5)
        return false;
    SYSTEMTIME st{};
    st.wYear = WORD(year);
    st.wMonth = WORD(month);
    st.wDay = WORD(day);
    st.wHour = WORD(hour);
    st.wMinute = WORD(minute);
    // No range check is made here; a FALSE from the conversion becomes the refusal.
    return SystemTimeToFileTime(&st, out) != FALSE;
}

std::string Utf8(const std::u16string& s) {
    return platform::ToUtf8(s);
}

}  // namespace

// The payload is a view into bytes, not a copy, so the caller must keep that buffer alive and
// unchanged while using it.
bool SignedPayload(std::string_view bytes, std::string_view* payload) {
    DWORD length = 0;
    // The size limit comes first, so an oversized buffer is not handed to the verifier. The
    // returned length is checked as well, so the view can't claim more than the buffer holds.
    if (bytes.size() > kMaxInfoFile ||
        VerifySignedData(bytes.data(), DWORD(bytes.size()), &length, true, nullptr, 0, false) !=
            SIGNED_DATA_VERIFIED ||
        length > bytes.size())
        return false;
    *payload = bytes.substr(0, length);
    return true;
}

bool ParseMasterList(SetKind kind, std::string_view payload, SetInfo* info, std::string* why) {
    platform::xml::Document doc;
    *why = "неверный формат master.xml";
    // The general format reason is set beforehand, so the bare returns below report it; only the
    // more specific failures replace it.
    if (doc.loadBytes(payload.data(), payload.size()) != S_OK) return false;
    platform::xml::Node root = doc.documentElement();
    if (!root || root.nodeName() != u"UpdateFiles") return false;
    auto date = root.attribute(u"UpdateDate");
    // Filled locally and moved to the caller at the end, so a refused list leaves *info untouched.
    SetInfo out;
    if (!date || !ParseUpdateDate(Utf8(*date), &out.date)) {
        *why = "неверная дата в master.xml";
        return false;
    }
    for (platform::xml::Node n = root.firstChild(); n; n = n.nextSibling()) {
        // Text and comments between entries are skipped, but an element other than File refuses
        // the whole list.
        if (n.nodeType() != platform::xml::NODE_ELEMENT) continue;
        auto name = n.attribute(u"Name");
        auto digest = n.attribute(u"SHA256");
        if (n.nodeName() != u"File" || !name || !digest) return false;
        ListedFile f{Utf8(*name), Utf8(*digest)};
        // Lowered before the hex check and the later digest comparison, both of which know only
        // lower case.
        f.sha256 = platform::AsciiLower(f.sha256);
        if (!UsableSetFileName(kind, f.name)) {
            *why = "недопустимое имя файла в master.xml";
            return false;
        }
        if (f.sha256.size() != 64 || !IsHex(f.sha256)) return false;
        // A repeated name would collide with the first copy in the staging folder, so it is
        // refused here. The comparison is exact, case included.
        for (const ListedFile& seen : out.files)
            if (seen.name == f.name) return false;
        // Tested before adding, so kMaxListedFiles entries are accepted and one more is refused.
        if (out.files.size() == kMaxListedFiles) return false;
        out.files.push_back(std::move(f));
    }
    if (out.files.empty()) {
        *why = "master.xml не называет ни одного файла";
        return false;
    }
    *info = std::move(out);
    why->clear();
    return true;
}

bool ParseRecordCount(std::string_view payload, DWORD* count) {
    platform::xml::Document doc;
    if (doc.loadBytes(payload.data(), payload.size()) != S_OK) return false;
    platform::xml::Node root = doc.documentElement();
    if (!root || root.nodeName() != u"UpdateFiles") return false;
    for (platform::xml::Node n = root.firstChild(); n; n = n.nextSibling()) {
        if (n.nodeType() != platform::xml::NODE_ELEMENT || n.nodeName() != u"UpdateSettings")
            continue;
        auto name = n.attribute(u"Name");
        auto value = n.attribute(u"Value");
        // An entry lacking the name or the value is passed over and the search goes on; the first
        // complete match decides the result.
        if (!name || *name != u"Updater/av_records" || !value) continue;
        std::string v = Utf8(*value);
        // Ten digits suffice for the largest DWORD, 4294967295, and keep std::stoull from
        // overflowing and throwing. The next check refuses ten-digit values above it, such as
        // 4294967296.
        if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long long n64 = std::stoull(v);
        if (n64 > 0xFFFFFFFFull) return false;
        *count = DWORD(n64);
        return true;
    }
    return false;
}

bool StageSet(SetKind kind, const std::string& download, const std::string& basesFolder,
              std::string* staging, SetInfo* info, std::string* why) {
    // The folder is opened once and its files are reached through this descriptor, so replacing
    // the path midway doesn't switch the source.
    Fd from(::open(download.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0) {
        *why = "нет загруженных файлов";
        return false;
    }
    // These strings own the bytes that the payload views point into. They are also written to
    // staging whole, signature included, rather than just the payload.
    std::string master, records;
    if (!ReadAll(from.fd, kMasterFile, kMaxInfoFile, &master)) {
        *why = "нет файла master.xml";
        return false;
    }
    std::string_view masterPayload, recordsPayload;
    if (!SignedPayload(master, &masterPayload)) {
        *why = "подпись master.xml не прошла проверку";
        return false;
    }
    SetInfo parsed;
    if (!ParseMasterList(kind, masterPayload, &parsed, why)) return false;
    if (kind == SetKind::AntiVirus) {
        if (!ReadAll(from.fd, kRecordsFile, kMaxInfoFile, &records)) {
            *why = "нет файла zimset.xml";
            return false;
        }
        if (!SignedPayload(records, &recordsPayload)) {
            *why = "подпись zimset.xml не прошла проверку";
            return false;
        }
        if (!ParseRecordCount(recordsPayload, &parsed.records)) {
            *why = "неверный формат zimset.xml";
            return false;
        }
    }

    fs::path bases = fs::path(basesFolder).lexically_normal();
    // A trailing slash leaves an empty file name: "/var/bases/" becomes "/var/bases". Without this
    // the parent would be the bases folder itself, and staging would land inside it.
    if (bases.filename().empty()) bases = bases.parent_path();
    std::error_code ec;
    // The error is not examined here; if the parent is still absent, mkdtemp fails and gives the
    // reason.
    fs::create_directories(bases.parent_path(), ec);
    // For "/var/bases" the template is "/var/.bases.new-XXXXXX", with the X's replaced by mkdtemp.
    // Sharing a parent lets PublishSet use a plain rename, which can't cross file systems.
    std::string tmpl = (bases.parent_path() / ("." + bases.filename().string() + ".new-XXXXXX"));
    if (!mkdtemp(tmpl.data())) {
        *why = "не удается создать временный каталог рядом с каталогом баз";
        return false;
    }
    ::chmod(tmpl.c_str(), 0755);
    bool ok = false;
    {
        // The inner scope closes the folder before the cleanup below may remove it.
        Fd to(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (to.fd >= 0) {
            ok = true;
            for (const ListedFile& f : parsed.files)
                if (!(ok = CopyChecked(from.fd, to.fd, f, why))) break;
            // The information files go in after the listed ones, and the folder itself is synced
            // last so that the new names reach the disk too.
            if (ok &&
                !(ok = WriteNew(to.fd, kMasterFile, master) &&
                       (kind != SetKind::AntiVirus || WriteNew(to.fd, kRecordsFile, records)) &&
                       ::fsync(to.fd) == 0))
                *why = "не удается записать файлы баз";
        } else {
            *why = "не удается открыть временный каталог";
        }
    }
    if (!ok) {
        RemoveTree(tmpl);
        return false;
    }
    *staging = tmpl;
    *info = std::move(parsed);
    return true;
}

bool PublishSet(const std::string& staging, const std::string& basesFolder, std::string* why) {
    fs::path bases = fs::path(basesFolder).lexically_normal();
    if (bases.filename().empty()) bases = bases.parent_path();
    const std::string target = bases.string();
    const std::string previous = target + ".previous";
    struct stat st {};
    // The exchange further down needs both paths to exist, so a first installation takes a plain
    // rename. lstat doesn't follow a symbolic link, so a link in the place of the bases is refused
    // as not a directory.
    if (::lstat(target.c_str(), &st) != 0) {
        // No bases yet: the staged set simply takes the place.
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            *why = std::string("не удается установить базы: ") + std::strerror(errno);
            return false;
        }
    } else {
        if (!S_ISDIR(st.st_mode)) {
            *why = "каталог баз не является каталогом";
            return false;
        }
        // One step: readers see the old set or the new one, never a mixture.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) !=
            0) {
            *why = std::string("не удается установить базы: ") + std::strerror(errno);
            return false;
        }
        // The staging path now holds the set that was in use: kept one generation back,
        // where an engine that opened it a moment ago still finds its files.
        RemoveTree(previous);
        // The older generation had to go first, because a rename can't replace a non-empty folder.
        // If this rename fails, the displaced set is deleted and the call still succeeds, since
        // the new bases are already in place.
        if (::rename(staging.c_str(), previous.c_str()) != 0) RemoveTree(staging);
    }
    // Syncs the parent, where the renames were recorded, so they survive a power loss. This is
    // best effort: a failure doesn't undo the publication.
    int dir = ::open(bases.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void RemoveTree(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    // Errors go into ec and are dropped, so cleanup neither throws nor hides the caller's reason.
    // A folder that is already gone is no error.
    fs::remove_all(folder, ec);
}

}  // namespace updater
