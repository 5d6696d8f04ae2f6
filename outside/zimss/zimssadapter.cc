// ZimssAdapter: the anti-virus engine library the scanning engine host loads for
// the store client. The engine behind it is libclamav: the signature database of
// the bases folder is loaded and compiled once per init or reload, and every check
// scans one object from memory with explicit limits. Hitting a limit, an encrypted
// archive and a heuristic detection each get their own status; none of them is
// ever reported as clean. The adapter cannot cure.
//
// Thread-safety: checks run on any number of threads against one compiled engine
// (each holds a reference for its duration); init, setSubset, reloadBases and
// shutdown build a new engine and swap it in under the state lock. A watcher thread
// notices a new set in the bases folder (the updater swaps the whole folder in one
// rename) and builds an engine of it the same way.
#include <clamav.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archivecheck.h"
#include "common/signeddata.h"
#include "enginehost/engineapi.h"
#include "guardedmap.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "streamstore/iblobstore.h"

namespace {

// Limits of one scan. Every one of them, when hit, yields sresultAvNonScanned with
// the name of the limit, never a clean answer. They bound what one object costs the
// engine (a small archive that unpacks to gigabytes, or to thousands of files): the
// engine host's other workers keep scanning the other messages meanwhile, and one
// worker is held for seconds, not minutes. The file size covers mail attachments of
// the usual relay limits; the scan time is far above what the scan size takes at the
// engine's slowest (random data, 40 MiB/s).
constexpr long long kMaxFileSize = 50ll << 20;
constexpr long long kMaxScanSize = 100ll << 20;
constexpr long long kMaxRecursion = 17;
constexpr long long kMaxFiles = 2000;
constexpr long long kMaxScanTimeMs = 15000;
// File objects up to this size are read into a buffer each scanning thread keeps;
// larger ones are read by libclamav page by page as it goes.
constexpr std::size_t kReadBufferKept = 16u << 20;

struct EngineDeleter {
    void operator()(cl_engine* e) const {
        if (e) cl_engine_free(e);
    }
};
using EnginePtr = std::shared_ptr<cl_engine>;

// Which master.xml an engine was built from: a new set is a new file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    long long mtime = 0;
    off_t size = -1;
    bool operator==(const FileId&) const = default;
};

struct State {
    std::mutex mu;
    // One build at a time: a build for a new level and the watcher's for a new set
    // would otherwise race, and the one that started first with the older settings
    // could be swapped in last.
    std::mutex building;
    std::u16string basesFolder;      // platform path from the subset; empty: default
    DWORD level = kAvLevelStandard;  // from the subset: what the next engine loads
    EnginePtr engine;
    unsigned signatures = 0;
    FileId loaded;          // the list the engine in use came from
    DWORD loadedLevel = 0;  // and the level it was loaded at
    // The watcher of the bases folder, from the first init to the shutdown.
    std::jthread watcher;
    std::condition_variable wake;
    bool stopWatching = false;
};
// Never destroyed: the watcher may still wait on it while the process exits.
State& S() {
    static State* s = new State;
    return *s;
}

int ClInitOnce() {
    static int rc = [] {
        const int r = int(cl_init(CL_INIT_DEFAULT));
        // libclamav looks for its optional unrar module with dlopen, and the failure
        // leaves an error record in this thread's C library state until the thread
        // ends; a scanning thread ending as the process exits then shows it to the
        // leak check. Reading the error twice frees it now.
        dlerror();
        dlerror();
        return r;
    }();
    return rc;
}

std::string DefaultBasesFolder() {
    std::string self = platform::ModuleHostPath(platform::ThisModule());
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/bases";
}

std::string PlatformTempFolder() {
    WCHAR buf[1024];
    DWORD n = GetTempPathW(1024, buf);
    if (n == 0 || n >= 1024) return {};
    return platform::ToHostPath(std::u16string_view(buf, n));
}

// libclamav makes and removes a folder below its temporary folder for every scan, and
// unpacks attachments there; on a disk file system the removal alone can put the
// scanning thread to sleep for milliseconds. So the temporary folder is a private one
// on the memory file system when the machine has one. TVG_ENGINE_TMPDIR names another
// folder (a disk one, for hosts short of memory).
constexpr const char* kShmFolder = "/dev/shm";
constexpr const char* kShmPrefix = "tvg-zimss-";

bool IsMemoryFileSystem(const char* path) {
    struct statfs fs {};
    constexpr long kTmpfsMagic = 0x01021994;
    return statfs(path, &fs) == 0 && long(fs.f_type) == kTmpfsMagic &&
           access(path, W_OK | X_OK) == 0;
}

// Folders "tvg-zimss-<pid>-XXXXXX" of this account whose process has ended: engine
// hosts ended from outside leave theirs behind, and on a memory file system they
// would hold memory until the machine restarts.
void RemoveAbandonedFolders() {
    DIR* dir = opendir(kShmFolder);
    if (!dir) return;
    const std::size_t prefix = std::strlen(kShmPrefix);
    std::vector<std::string> dead;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, kShmPrefix, prefix) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(e->d_name + prefix, &end, 10);
        if (pid <= 0 || !end || *end != '-') continue;
        std::string path = std::string(kShmFolder) + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        dead.push_back(std::move(path));
    }
    closedir(dir);
    for (const auto& d : dead) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);  // does not follow links
    }
}

std::string MakeMemoryTempFolder() {
    if (!IsMemoryFileSystem(kShmFolder)) return {};
    RemoveAbandonedFolders();
    std::string tmpl =
        std::string(kShmFolder) + "/" + kShmPrefix + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};  // mode 0700
    static std::string made;
    made = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return tmpl;
}

std::string TempFolder() {
    static const std::string folder = [] {
        const char* configured = std::getenv("TVG_ENGINE_TMPDIR");
        if (configured && *configured) return std::string(configured);
        std::string memory = MakeMemoryTempFolder();
        return memory.empty() ? PlatformTempFolder() : memory;
    }();
    return folder;
}

// What the scan callback saw: libclamav may report a detection with a null name
// and give the name only to the virus-found callback.
struct ScanContext {
    std::string name;
    std::string broken;  // the first container found not to parse whole
    // Shared by every container check of the scan, so that each file libclamav
    // unpacks does not get a budget of its own.
    zimss::CheckLimits limits{std::size_t(kMaxScanSize), std::size_t(kMaxFileSize)};
};
void OnVirusFound(int, const char* name, void* context) {
    if (context && name) static_cast<ScanContext*>(context)->name = name;
}

void CheckContainer(ScanContext* ctx, const void* data, std::size_t size) {
    if (!ctx->broken.empty() || ctx->limits.hit || size == 0) return;
    ctx->broken =
        zimss::FindBrokenContainer(static_cast<const unsigned char*>(data), size, &ctx->limits);
}

// Every object libclamav reads from a file (a checked file, a mail's attachment, an
// inflated member) passes here before its cache is asked: a clean answer it kept
// from an earlier scan does not skip the check of its containers.
cl_error_t OnPreCache(int fd, const char*, void* context) {
    if (!context || fd < 0) return CL_CLEAN;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return CL_CLEAN;
    if (st.st_size > kMaxFileSize) {
        static_cast<ScanContext*>(context)->limits.hit = "MaxFileSize";
        return CL_CLEAN;
    }
    void* map = mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return CL_CLEAN;
    CheckContainer(static_cast<ScanContext*>(context), map, std::size_t(st.st_size));
    munmap(map, std::size_t(st.st_size));
    return CL_CLEAN;
}

// An object libclamav calls clean but that holds a container it could not read
// whole is damaged: what the unread part holds was never scanned.
// One whose check stopped at a limit was not scanned whole.
DWORD Downgrade(DWORD status, const ScanContext& ctx, std::string* name) {
    if (status != sresultAvClean) return status;
    if (!ctx.broken.empty()) {
        *name = "Heuristics.Broken.Archive";
        return sresultAvDamaged;
    }
    if (ctx.limits.hit) {
        *name = std::string("Heuristics.Limits.Exceeded.") + ctx.limits.hit;
        return sresultAvNonScanned;
    }
    return status;
}

// ---- The bases list ------------------------------------------------------------
//
// Only the signature files that the signed "master.xml" of the bases folder names are
// loaded, each checked against its SHA-256 digest there:
//   <UpdateFiles UpdateDate="ddMMyyyy HHmm">
//     <File Name="zimss.ndb" SHA256="<64 hex digits>"/> ...
//   </UpdateFiles>
// followed by the signature lines. A file dropped into the folder that the list does
// not name is never read; a listed file that is missing or differs fails the load.

constexpr std::size_t kMaxMasterFile = 1u << 20;
constexpr std::size_t kMaxSignatureFile = 512u << 20;
constexpr std::size_t kMaxListedFiles = 1000;

struct ListedFile {
    std::string name;
    std::string sha256;  // lower-case hex
};

// Every file of one set is read through the descriptor of its folder, opened once:
// a folder swapped for a new set meanwhile cannot mix two sets in one engine.
bool ReadSmallFile(int dir, const std::string& name, std::size_t limit, std::string* out) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return false;
    }
    out->clear();
    char buf[65536];
    std::size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out->size() + n > limit) {
            ok = false;
            break;
        }
        out->append(buf, n);
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int len = sizeof digest;
    if (!cl_hash_data("sha256", bytes.data(), bytes.size(), digest, &len) || len != 32) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// A plain file name of a signature format libclamav loads on its own; never a path.
bool UsableSignatureName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    static const char* const kKinds[] = {".hdb", ".hsb", ".hdu",  ".hsu", ".mdb", ".msb", ".ndb",
                                         ".ndu", ".ldb", ".ldu",  ".fp",  ".sfp", ".db",  ".idb",
                                         ".cdb", ".ign", ".ign2", ".yar", ".yara"};
    for (const char* k : kKinds) {
        std::size_t n = std::strlen(k);
        if (name.size() > n && name.compare(name.size() - n, n, k) == 0) return true;
    }
    return false;
}

FileId IdOf(const struct stat& st) {
    return FileId{st.st_dev, st.st_ino,
                  (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec, st.st_size};
}

HRESULT ReadMasterList(int folder, std::vector<ListedFile>* out, FileId* id) {
    std::string bytes;
    struct stat st {};
    if (::fstatat(folder, "master.xml", &st, AT_SYMLINK_NOFOLLOW) != 0) return E_FAIL;
    *id = IdOf(st);
    if (!ReadSmallFile(folder, "master.xml", kMaxMasterFile, &bytes)) return E_FAIL;
    DWORD payload = 0;
    if (VerifySignedData(bytes.data(), DWORD(bytes.size()), &payload, true, nullptr, 0, false) !=
            SIGNED_DATA_VERIFIED ||
        payload > bytes.size())
        return E_FAIL;
    platform::xml::Document doc;
    if (doc.loadBytes(bytes.data(), payload) != S_OK) return E_FAIL;
    platform::xml::Node root = doc.documentElement();
    if (!root || root.nodeName() != u"UpdateFiles") return E_FAIL;
    out->clear();
    for (platform::xml::Node n = root.firstChild(); n; n = n.nextSibling()) {
        if (n.nodeType() != platform::xml::NODE_ELEMENT) continue;
        auto name = n.attribute(u"Name");
        auto digest = n.attribute(u"SHA256");
        if (n.nodeName() != u"File" || !name || !digest) return E_FAIL;
        ListedFile f{platform::ToUtf8(*name), platform::ToUtf8(*digest)};
        f.sha256 = platform::AsciiLower(f.sha256);
        if (!UsableSignatureName(f.name) || f.sha256.size() != 64 ||
            f.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
            return E_FAIL;
        for (const ListedFile& seen : *out)
            if (seen.name == f.name) return E_FAIL;
        if (out->size() == kMaxListedFiles) return E_FAIL;
        out->push_back(std::move(f));
    }
    return out->empty() ? E_FAIL : S_OK;
}

// libclamav reads databases from files only: the checked bytes go into a private
// folder of their own and are loaded from there.
HRESULT LoadSignatureBytes(cl_engine* e, const std::string& name, const std::string& bytes,
                           unsigned* count) {
    std::string base = TempFolder();
    if (base.empty()) base = "/tmp";
    std::string dir = base + "/zimss-bases-XXXXXX";
    if (!mkdtemp(dir.data())) return E_FAIL;
    const std::string path = dir + "/" + name;
    bool written = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        written = done == bytes.size();
        ::close(fd);
    }
    const bool loaded = written && cl_load(path.c_str(), e, count, CL_DB_STDOPT) == CL_SUCCESS;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return loaded ? S_OK : E_FAIL;
}

// The level from which a signature is loaded. Bases name potentially unwanted programs
// "PUA.<platform>.<category>.<name>" (YARA rules "PUA_<platform>_<category>_..."):
// those are no malware and come in from the extended level on, but jokes and the
// harmless programs malware is made with (packers, constructors) only at the maximum
// one. Every other name is malware, loaded at every level.
DWORD SignatureLevel(std::string_view name) {
    constexpr std::string_view kYara = "YARA.";
    if (name.substr(0, kYara.size()) == kYara) name.remove_prefix(kYara.size());
    if (name.size() < 4 || name.substr(0, 3) != "PUA" || (name[3] != '.' && name[3] != '_'))
        return kAvLevelStandard;
    std::string_view rest = name.substr(4);
    const std::size_t platformEnd = rest.find_first_of("._");
    if (platformEnd == std::string_view::npos) return kAvLevelExtended;
    rest.remove_prefix(platformEnd + 1);
    const std::string_view category = rest.substr(0, rest.find_first_of("._"));
    static constexpr std::string_view kHarmless[] = {"joke", "packer", "packed", "constructor"};
    for (std::string_view h : kHarmless)
        if (category.size() == h.size() &&
            std::equal(category.begin(), category.end(), h.begin(),
                       [](char a, char b) { return char(std::tolower((unsigned char)a)) == b; }))
            return kAvLevelMaximum;
    return kAvLevelExtended;
}

// Every level but 1 and 2 is the maximum one, as the console shows it: a level that is
// unknown to this adapter never switches detections off.
DWORD EffectiveLevel(DWORD level) {
    return level == kAvLevelStandard || level == kAvLevelExtended ? level : kAvLevelMaximum;
}

// libclamav asks before it keeps each signature it reads: those above the engine's
// level are left out. Lists of what not to detect are kept whole.
int OnSignatureLoad(const char* type, const char* name, unsigned int, void* context) {
    if (!name || (type && (std::strcmp(type, "fp") == 0 || std::strcmp(type, "sfp") == 0 ||
                           std::strncmp(type, "ign", 3) == 0)))
        return 0;
    const DWORD level = DWORD(reinterpret_cast<std::uintptr_t>(context));
    return SignatureLevel(name) > level ? 1 : 0;
}

struct DirFd {
    int fd;
    ~DirFd() {
        if (fd >= 0) ::close(fd);
    }
};

HRESULT BuildEngine(const std::string& folder, DWORD level, EnginePtr* out, unsigned* sigs,
                    FileId* id) {
    if (ClInitOnce() != CL_SUCCESS) return E_FAIL;
    EnginePtr engine(cl_engine_new(), EngineDeleter{});
    if (!engine) return E_OUTOFMEMORY;
    cl_engine* e = engine.get();
    cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, kMaxFileSize);
    cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, kMaxScanSize);
    cl_engine_set_num(e, CL_ENGINE_MAX_RECURSION, kMaxRecursion);
    cl_engine_set_num(e, CL_ENGINE_MAX_FILES, kMaxFiles);
    cl_engine_set_num(e, CL_ENGINE_MAX_SCANTIME, kMaxScanTimeMs);
    // libclamav keeps the objects it called clean and answers clean again without
    // unpacking them, but a clean answer of its own may be one the adapter turned into
    // "not scanned" (a limit met inside, a broken container): the same mail sent
    // twice would pass the second time.
    cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
    std::string tmp = TempFolder();
    if (!tmp.empty()) cl_engine_set_str(e, CL_ENGINE_TMPDIR, tmp.c_str());
    cl_engine_set_clcb_virus_found(e, OnVirusFound);
    cl_engine_set_clcb_pre_cache(e, OnPreCache);
    cl_engine_set_clcb_sigload(e, OnSignatureLoad,
                               reinterpret_cast<void*>(std::uintptr_t(EffectiveLevel(level))));
    DirFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return E_FAIL;
    std::vector<ListedFile> files;
    HRESULT hr = ReadMasterList(dir.fd, &files, id);
    if (FAILED(hr)) return hr;
    unsigned count = 0;
    for (const ListedFile& f : files) {
        // The bytes checked are the bytes loaded: a copy taken under the digest is
        // what libclamav reads, so the file cannot change in between.
        std::string bytes;
        if (!ReadSmallFile(dir.fd, f.name, kMaxSignatureFile, &bytes)) return E_FAIL;
        if (Sha256Hex(bytes) != f.sha256) return E_FAIL;
        hr = LoadSignatureBytes(e, f.name, bytes, &count);
        if (FAILED(hr)) return hr;
    }
    if (cl_engine_compile(e) != CL_SUCCESS) return E_FAIL;
    *out = std::move(engine);
    *sigs = count;
    return S_OK;
}

std::string BasesFolder() {
    std::lock_guard lock(S().mu);
    return S().basesFolder.empty() ? DefaultBasesFolder() : platform::ToHostPath(S().basesFolder);
}

DWORD WantedLevel() {
    std::lock_guard lock(S().mu);
    return EffectiveLevel(S().level);
}

HRESULT Rebuild() {
    std::lock_guard building(S().building);
    const std::string folder = BasesFolder();
    const DWORD level = WantedLevel();
    EnginePtr fresh;
    unsigned sigs = 0;
    FileId id;
    HRESULT hr = BuildEngine(folder, level, &fresh, &sigs, &id);
    if (FAILED(hr)) return hr;
    std::lock_guard lock(S().mu);
    S().engine = std::move(fresh);
    S().signatures = sigs;
    S().loaded = id;
    S().loadedLevel = level;
    return S_OK;
}

// Once a second: a master.xml other than the one in use is a new set, built as a
// reload builds it (checks under way finish on the engine they started with). A set
// that does not load is tried again only when its list changes again.
void WatchBases() {
    FileId failed;
    std::unique_lock lock(S().mu);
    while (!S().wake.wait_for(lock, std::chrono::seconds(1), [] { return S().stopWatching; })) {
        const FileId loaded = S().loaded;
        lock.unlock();
        struct stat st {};
        const std::string master = BasesFolder() + "/master.xml";
        if (::stat(master.c_str(), &st) == 0 && IdOf(st) != loaded && IdOf(st) != failed &&
            FAILED(Rebuild()))
            failed = IdOf(st);
        lock.lock();
    }
}

void StartWatching() {
    std::lock_guard lock(S().mu);
    if (S().watcher.joinable()) return;
    S().stopWatching = false;
    S().watcher = std::jthread(WatchBases);
}

void StopWatching() {
    std::jthread t;
    {
        std::lock_guard lock(S().mu);
        S().stopWatching = true;
        t = std::move(S().watcher);
    }
    S().wake.notify_all();
    if (t.joinable()) t.join();
}

EnginePtr CurrentEngine() {
    std::lock_guard lock(S().mu);
    return S().engine;
}

// Names from our own signature files carry this suffix; the detection is the same.
std::string CleanName(std::string name) {
    constexpr std::string_view kSuffix = ".UNOFFICIAL";
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        name.resize(name.size() - kSuffix.size());
    return name;
}

bool StartsWith(const std::string& s, std::string_view p) {
    return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Maps one libclamav answer to a status and a name.
DWORD MapResult(cl_error_t rc, const char* virname, const ScanContext& ctx, std::string* name) {
    switch (rc) {
        case CL_CLEAN:
            return sresultAvClean;
        case CL_VIRUS: {
            std::string n = virname ? virname : ctx.name;
            n = CleanName(n);
            if (n.empty()) n = "Heuristics.Limits.Exceeded";
            *name = n;
            if (StartsWith(n, "Heuristics.Limits.Exceeded")) return sresultAvNonScanned;
            if (StartsWith(n, "Heuristics.Encrypted")) return sresultAvDamaged;
            if (StartsWith(n, "Heuristics.Broken")) return sresultAvDamaged;
            if (StartsWith(n, "Heuristics.")) return sresultAvSuspicious;
            return sresultAvInfected;
        }
        case CL_EMAXREC:
            *name = "Heuristics.Limits.Exceeded.MaxRecursion";
            return sresultAvNonScanned;
        case CL_EMAXSIZE:
            *name = "Heuristics.Limits.Exceeded.MaxSize";
            return sresultAvNonScanned;
        case CL_EMAXFILES:
            *name = "Heuristics.Limits.Exceeded.MaxFiles";
            return sresultAvNonScanned;
        case CL_ETIMEOUT:
            *name = "Heuristics.Limits.Exceeded.MaxScanTime";
            return sresultAvNonScanned;
        case CL_EFORMAT:
        case CL_EPARSE:
        case CL_EUNPACK:
            return sresultAvDamaged;
        default:
            return sresultAvScanError;
    }
}

cl_scan_options Options() {
    cl_scan_options o{};
    o.general = CL_SCAN_GENERAL_HEURISTICS;
    o.parse = ~0u;
    o.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX |
                  CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
    o.mail = 0;
    o.dev = 0;
    return o;
}

int MakeResult(DWORD context, DWORD status, const std::string& name, ScanResultT** result) {
    auto* r = static_cast<ScanResultT*>(CoTaskMemAlloc(sizeof(ScanResultT)));
    *result = r;
    if (!r) return E_OUTOFMEMORY;
    r->dwContext = context;
    r->dwStatus = status;
    r->dwVerdict = kSpamNone;
    r->bsObjectName = nullptr;
    if (!name.empty()) {
        std::u16string w = platform::ToUtf16(name);
        r->bsObjectName = SysAllocStringLen(w.data(), UINT(w.size()));
    }
    return S_OK;
}

off_t ReadDescriptor(void* handle, void* buf, size_t count, off_t offset) {
    const int fd = int(reinterpret_cast<intptr_t>(handle));
    for (;;) {
        ssize_t n = pread(fd, buf, count, offset);
        if (n >= 0 || errno != EINTR) return off_t(n);
    }
}

// data/size: the object's bytes for the container check after a clean scan; a null
// data with a descriptor reads them from it (only objects too large to read whole
// into the scanning thread's buffer come this way).
int ScanMap(cl_fmap_t* map, DWORD context, ScanResultT** result, const void* data, std::size_t size,
            int fd = -1) {
    EnginePtr engine = CurrentEngine();
    if (!engine) {
        cl_fmap_close(map);
        return E_UNEXPECTED;
    }
    ScanContext ctx;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_scan_options opts = Options();
    cl_error_t rc =
        cl_scanmap_callback(map, nullptr, &virname, &scanned, engine.get(), &opts, &ctx);
    cl_fmap_close(map);
    std::string name;
    DWORD status = MapResult(rc, virname, ctx, &name);
    if (status == sresultAvClean) {
        if (data) {
            CheckContainer(&ctx, data, size);
        } else if (fd >= 0) {
            std::unique_ptr<unsigned char[]> bytes(
                new (std::nothrow) unsigned char[size ? size : 1]);
            std::size_t done = 0;
            while (bytes && done < size) {
                off_t got = ReadDescriptor(reinterpret_cast<void*>(intptr_t(fd)),
                                           bytes.get() + done, size - done, off_t(done));
                if (got <= 0) break;
                done += std::size_t(got);
            }
            // What cannot be read back cannot be shown whole: never clean.
            if (!bytes || done != size)
                ctx.broken = "unreadable";
            else
                CheckContainer(&ctx, bytes.get(), size);
        }
    }
    status = Downgrade(status, ctx, &name);
    return MakeResult(context, status, name, result);
}

int ScanBytes(const void* data, std::size_t size, DWORD context, ScanResultT** result) {
    cl_fmap_t* map = cl_fmap_open_memory(size ? data : "", size);
    if (!map) return E_OUTOFMEMORY;
    return ScanMap(map, context, result, data, size);
}

int LimitResult(DWORD context, ScanResultT** result) {
    return MakeResult(context, sresultAvNonScanned, "Heuristics.Limits.Exceeded.MaxFileSize",
                      result);
}

// A scan whose bytes were not the object's all along: its record goes, and the
// object counts as not readable.
int DropVerdict(int rc, ScanResultT** result) {
    if (rc == 0 && *result) {
        SysFreeString((*result)->bsObjectName);
        CoTaskMemFree(*result);
        *result = nullptr;
    }
    return ENGINE_E_OBJECT;
}

// Scans an object-store object where it is kept: a memory object in the shared
// section without a copy, a file object through a guarded mapping of its descriptor
// (a file cut short by another process under a plain mapping would end the process),
// or read when it cannot be mapped so. S_FALSE when the stream cannot be read in place
// and must be copied.
int ScanInPlace(IStream* stream, DWORD context, ScanResultT** result) {
    platform::ComPtr<IBlobInPlace> inPlace;
    if (FAILED(stream->QueryInterface(IID_IBlobInPlace, inPlace.put_void()))) return S_FALSE;
    const BYTE* data = nullptr;
    DWORD size = 0;
    HRESULT bytes = inPlace->GetBytes(&data, &size);
    if (FAILED(bytes) && bytes != E_NOTIMPL) return ENGINE_E_OBJECT;  // freed before the scan
    if (SUCCEEDED(bytes)) {
        int rc = ScanBytes(data, size, context, result);
        // Freed under the scan: the verdict may be about someone else's bytes.
        if (inPlace->StillHolds() != S_OK) return DropVerdict(rc, result);
        return rc;
    }
    int fd = -1;
    ULONGLONG length = 0;
    HRESULT descriptor = inPlace->GetDescriptor(&fd, &length);
    if (descriptor == E_NOTIMPL) return S_FALSE;
    if (FAILED(descriptor)) return ENGINE_E_OBJECT;
    if (length > ULONGLONG(kMaxFileSize)) return LimitResult(context, result);
    if (length == 0) return ScanBytes("", 0, context, result);
    if (length <= kReadBufferKept) {
        // Mapped: the bytes are scanned in the file's own pages, without a copy.
        zimss::GuardedMapping mapping(fd, std::size_t(length));
        if (mapping.ok()) {
            int rc = ScanBytes(mapping.data(), mapping.size(), context, result);
            // Cut short under the scan: the verdict is about zeros, not the object.
            if (mapping.Cut()) return DropVerdict(rc, result);
            return rc;
        }
        // Read into this thread's buffer, which stays from scan to scan: libclamav's
        // own reading of a descriptor fills a fresh mapping every time, and faulting
        // in and zeroing its pages costs more than the read.
        thread_local std::unique_ptr<unsigned char[]> buffer;
        thread_local std::size_t capacity = 0;
        if (capacity < length) {
            buffer.reset();
            capacity = 0;
            std::size_t want = std::max<std::size_t>(std::size_t(length), 1u << 20);
            buffer.reset(new (std::nothrow) unsigned char[want]);
            if (!buffer) return E_OUTOFMEMORY;
            capacity = want;
        }
        std::size_t done = 0;
        while (done < length) {
            off_t got = ReadDescriptor(reinterpret_cast<void*>(intptr_t(fd)), buffer.get() + done,
                                       std::size_t(length) - done, off_t(done));
            if (got < 0) return E_FAIL;
            if (got == 0) break;  // cut short meanwhile: what is left is the object
            done += std::size_t(got);
        }
        return ScanBytes(buffer.get(), done, context, result);
    }
    cl_fmap_t* map = cl_fmap_open_handle(reinterpret_cast<void*>(intptr_t(fd)), 0,
                                         std::size_t(length), ReadDescriptor, 0);
    if (!map) return E_OUTOFMEMORY;
    return ScanMap(map, context, result, nullptr, std::size_t(length), fd);
}

}  // namespace

TVG_ENGINE_EXPORT int init() {
    HRESULT hr = Rebuild();
    if (SUCCEEDED(hr)) StartWatching();
    return hr;
}

namespace {

// The anti-virus subset names the bases folder and the protection level. A level
// other than the one of the engine in use builds a new engine of the same set now, as
// a new set is built: checks under way finish on the engine they started with, and
// a set that does not load leaves the old engine in use.
int ApplyAvSubset(IUnknown* subset) {
    if (!subset) return E_POINTER;
    platform::ComPtr<IAvEngineSubset> av;
    if (FAILED(subset->QueryInterface(IID_IAvEngineSubset, av.put_void())) || !av)
        return E_NOINTERFACE;
    platform::Bstr folder;
    HRESULT hr = av->getBasesFolder(folder.put());
    if (FAILED(hr)) return hr;
    DWORD level = kAvLevelStandard;
    platform::ComPtr<IAvEngineSubset2> leveled;
    if (SUCCEEDED(subset->QueryInterface(IID_IAvEngineSubset2, leveled.put_void())) && leveled) {
        hr = leveled->getProtectionLevel(&level);
        if (FAILED(hr)) return hr;
    }
    bool rebuild = false;
    {
        std::lock_guard lock(S().mu);
        S().basesFolder = folder.str();
        S().level = level;
        rebuild = S().engine && S().loadedLevel != EffectiveLevel(level);
    }
    return rebuild ? Rebuild() : 0;
}

}  // namespace

TVG_ENGINE_COMMON_EXPORTS(kAvEngineSubsetId, ApplyAvSubset)

// libclamav cannot stop a running scan from outside; the host gives up on it.
TVG_ENGINE_EXPORT int cancelCurrentTask() {
    return -1;
}

TVG_ENGINE_EXPORT_SHUTDOWN(ZimssShutdown);
int ZimssShutdown() {
    StopWatching();
    std::lock_guard lock(S().mu);
    S().engine.reset();  // checks still running keep their own reference
    S().signatures = 0;
    return 0;
}

TVG_ENGINE_EXPORT int reloadBases() {
    return Rebuild();
}

TVG_ENGINE_EXPORT int processMem(DWORD size, const void* data, DWORD, DWORD, DWORD context,
                                 DWORD timeLimit, ScanResultT** result) {
    if (!data || !result) return E_INVALIDARG;
    return ScanBytes(data, size, context, result);
}

TVG_ENGINE_EXPORT int processStream(IStream* stream, DWORD context, DWORD timeLimit,
                                    ScanResultT** result) {
    if (!stream || !result) return E_INVALIDARG;
    *result = nullptr;
    if (int rc = ScanInPlace(stream, context, result); rc != S_FALSE) return rc;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    if (FAILED(stream->Seek(zero, STREAM_SEEK_END, &end))) return E_FAIL;
    if (end.QuadPart > ULONGLONG(kMaxFileSize)) {
        // Too large to take into memory: that is a limit, reported as one.
        return LimitResult(context, result);
    }
    if (FAILED(stream->Seek(zero, STREAM_SEEK_SET, nullptr))) return E_FAIL;
    const std::size_t size = std::size_t(end.QuadPart);
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size ? size : 1]);
    if (!bytes) return E_OUTOFMEMORY;
    std::size_t done = 0;
    while (done < size) {
        ULONG got = 0;
        HRESULT hr = stream->Read(bytes.get() + done, ULONG(size - done), &got);
        if (FAILED(hr)) return hr;
        if (got == 0) break;
        done += got;
    }
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return ScanBytes(bytes.get(), done, context, result);
}

TVG_ENGINE_EXPORT int checkFileW(const WCHAR* path, DWORD context, DWORD timeLimit,
                                 ScanResultT** result) {
    if (!path || !result) return E_INVALIDARG;
    EnginePtr engine = CurrentEngine();
    if (!engine) return E_UNEXPECTED;
    std::string host = platform::ToHostPath(path);
    ScanContext ctx;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_scan_options opts = Options();
    cl_error_t rc =
        cl_scanfile_callback(host.c_str(), &virname, &scanned, engine.get(), &opts, &ctx);
    if (rc == CL_EOPEN || rc == CL_ESTAT) return E_FAIL;
    std::string name;
    DWORD status = MapResult(rc, virname, ctx, &name);
    status = Downgrade(status, ctx, &name);
    return MakeResult(context, status, name, result);
}

TVG_ENGINE_EXPORT int checkFileA(const char* path, DWORD context, DWORD timeLimit,
                                 ScanResultT** result) {
    if (!path || !result) return E_INVALIDARG;
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return -1;
    std::u16string wide(std::size_t(n), u'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), n);
    return checkFileW(wide.c_str(), context, timeLimit, result);
}
