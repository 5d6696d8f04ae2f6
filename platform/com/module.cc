// Modules: LoadLibraryW and friends over dlopen, module handles as image start
// addresses, and the ".tvgres" resource section found in memory or in a file.
#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "modimage.h"
#include "platform/hresult.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace platform::modimage {
namespace {

// The bias is what the loader added to the file's addresses, and the base is the bias plus the
// lowest PT_LOAD address. A program linked at 0x400000 and loaded there has bias 0 and base
// 0x400000. For a library linked at 0, both are the same.
struct Image {
    HMODULE base = nullptr;
    std::uintptr_t bias = 0;
    std::string path;
};

// A process keeps its program until it ends (exec starts a new image), and every module
// lookup asks for it: read once, at the first lookup.
const std::string& ProgramPath() {
    static const std::string path = [] {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        // readlink does not terminate its result, so the string is built from the returned length.
        return n <= 0 ? std::string() : std::string(buf, std::size_t(n));
    }();
    return path;
}

// Walks the loaded images; the first one the loader reports is the program.
template <class F>
void ForEachImage(F&& f) {
    struct Ctx {
        F* f;
        bool first = true;
        bool stop = false;
    } ctx{&f};
    // The loader takes a plain function pointer, so the lambda cannot capture and everything it
    // needs travels through ctx.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* p) -> int {
            auto* c = static_cast<Ctx*>(p);
            Image img;
            img.bias = info->dlpi_addr;
            std::uintptr_t low = UINTPTR_MAX;
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_LOAD)
                    low = std::min<std::uintptr_t>(low, info->dlpi_phdr[i].p_vaddr);
            // An image without loadable segments has no start address. It is passed over before
            // the first flag is cleared.
            if (low == UINTPTR_MAX) return 0;
            img.base = reinterpret_cast<HMODULE>(info->dlpi_addr + low);
            // The loader reports the program under an empty name, so its path comes from
            // ProgramPath.
            if (c->first) {
                img.path = ProgramPath();
            } else {
                img.path = info->dlpi_name ? info->dlpi_name : "";
            }
            // Cleared before the path test below, so the next image is not taken for the program
            // when the program's own path could not be read.
            c->first = false;
            if (img.path.empty() || img.path[0] != '/') return 0;  // vdso and the like
            return (*c->f)(img) ? 1 : 0;
        },
        &ctx);
}

std::optional<Image> FindImage(HMODULE base) {
    std::optional<Image> found;
    ForEachImage([&](const Image& img) {
        // A null handle accepts the first image that is reported, which is how null comes to mean
        // the program.
        if (base ? img.base == base : true) {
            found = img;
            return true;
        }
        return false;
    });
    return found;
}

// Data-file modules: the resource section copied out of the file.
struct DataModule {
    std::string path;
    std::vector<unsigned char> blob;
    // Begins at 1 for the load that created it. FreeLibrary destroys the module when this reaches
    // 0.
    long refs = 1;
};

struct Loaded {
    void* dl = nullptr;
    long refs = 0;
};

// One mutex guards all three maps. Code modules are keyed by their start address and data modules
// by a tagged pointer, so FreeLibrary can tell from the handle alone which map to search.
struct State {
    std::mutex mu;
    std::map<HMODULE, Loaded> loaded;
    std::map<HMODULE, std::unique_ptr<DataModule>> data;
    // The path is stored next to the section because the loader may later map another library at
    // the same address. ResourcesOf uses an entry only if the path still matches.
    std::map<HMODULE, std::pair<std::string, Section>> sections;
};
State& S() {
    static State* s = new State;  // outlives every static destructor that may use it
    return *s;
}

// Data handles carry a set lowest bit. Image starts are page-aligned and heap objects are aligned
// too, so no real address of either kind is odd.
bool IsDataModule(HMODULE h) {
    return (reinterpret_cast<std::uintptr_t>(h) & 1) != 0;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// pread may return fewer bytes than asked for, so this loops until n bytes are in. Reaching the
// end of the file early counts as failure.
bool ReadAt(int fd, void* buf, std::size_t n, std::uint64_t off) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t r = pread(fd, p, n, off_t(off));
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
        off += std::uint64_t(r);
    }
    return true;
}

struct SectionHeader {
    std::uint64_t addr = 0, offset = 0, size = 0, flags = 0;
    bool found = false;
};

// Locates ".tvgres" through the section headers, checking every offset against the
// file size: the file may be anything a caller names.
bool FindSectionInFile(int fd, SectionHeader* out) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const std::uint64_t fileSize = std::uint64_t(st.st_size);
    Elf64_Ehdr eh;
    if (fileSize < sizeof eh || !ReadAt(fd, &eh, sizeof eh, 0)) return false;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    if (eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return true;  // no sections
    const std::uint64_t tableSize = std::uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr);
    // Written as a subtraction so that a huge e_shoff cannot wrap around. In a 1000-byte file with
    // e_shoff 900, 100 bytes are left, so a table of two 64-byte headers is refused.
    if (eh.e_shoff > fileSize || tableSize > fileSize - eh.e_shoff) return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (!ReadAt(fd, sh.data(), tableSize, eh.e_shoff)) return false;
    const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
    // The size limit of 16 MiB is checked before the names are allocated, so a forged header
    // cannot demand a huge buffer.
    if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset ||
        strtab.sh_size > (1u << 24))
        return false;
    std::string names(strtab.sh_size, '\0');
    if (!ReadAt(fd, names.data(), names.size(), strtab.sh_offset)) return false;
    for (const auto& s : sh) {
        // The string ends with its own terminator, so after this check the strcmp below stays
        // inside it even if the table in the file lacks a final null.
        if (s.sh_name >= names.size()) continue;
        if (std::strcmp(names.c_str() + s.sh_name, ".tvgres") != 0) continue;
        // Such a section takes up no bytes in the file, so there is nothing to read at its offset.
        if (s.sh_type == SHT_NOBITS) continue;
        if (s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset) return false;
        // The address serves ResourcesOf, which looks in memory, and the offset serves
        // ReadResourcesFromFile.
        out->addr = s.sh_addr;
        out->offset = s.sh_offset;
        out->size = s.sh_size;
        out->flags = s.sh_flags;
        out->found = true;
        return true;
    }
    return true;
}

}  // namespace

std::optional<std::vector<unsigned char>> ReadResourcesFromFile(const std::string& hostPath) {
    Fd f;
    f.fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        SetLastErrorFromErrno(errno);
        return std::nullopt;
    }
    SectionHeader sh;
    if (!FindSectionInFile(f.fd, &sh)) {
        SetLastError(ERROR_BAD_FORMAT);
        return std::nullopt;
    }
    std::vector<unsigned char> out;
    // An image without the section is a success with an empty vector. nullopt is kept for
    // failures, where the last error is set.
    if (!sh.found) return out;
    out.resize(sh.size);
    if (!ReadAt(f.fd, out.data(), out.size(), sh.offset)) {
        SetLastError(ERROR_READ_FAULT);
        return std::nullopt;
    }
    return out;
}

// Data modules answer from their own copied blob. For loaded images, the file is read only to
// learn where the section lies, and the result points into the mapped memory.
Section ResourcesOf(HMODULE module) {
    State& s = S();
    if (module && IsDataModule(module)) {
        std::lock_guard lock(s.mu);
        auto it = s.data.find(module);
        if (it == s.data.end()) return {};
        return {it->second->blob.data(), it->second->blob.size()};
    }
    auto img = FindImage(module);
    if (!img) return {};
    {
        std::lock_guard lock(s.mu);
        auto it = s.sections.find(img->base);
        if (it != s.sections.end() && it->second.first == img->path) return it->second.second;
    }
    Section sec;
    Fd f;
    f.fd = open(img->path.c_str(), O_RDONLY | O_CLOEXEC);
    SectionHeader sh;
    // Only SHF_ALLOC sections are mapped when the image is loaded. For any other, bias plus
    // address would point at unrelated memory.
    if (f.fd >= 0 && FindSectionInFile(f.fd, &sh) && sh.found && (sh.flags & SHF_ALLOC)) {
        sec.data = reinterpret_cast<const unsigned char*>(img->bias + sh.addr);
        sec.size = sh.size;
    }
    std::lock_guard lock(s.mu);
    // An empty result is stored too, so a module without resources has its file opened only once.
    s.sections[img->base] = {img->path, sec};
    return sec;
}

std::string HostPathOf(std::u16string_view path) {
    std::string host = ToHostPath(path);
    // Only a text that starts with a slash can be a host path already. It is used as it stands if
    // the converted path does not exist and the direct one does. Otherwise the converted path is
    // returned, whether or not it exists.
    if (!path.empty() && path[0] == u'/') {
        struct stat st;
        if (host.empty() || stat(host.c_str(), &st) != 0) {
            std::string direct = ToUtf8(path);
            if (stat(direct.c_str(), &st) == 0) return direct;
        }
    }
    return host;
}

void ForgetModule(HMODULE module) {
    std::lock_guard lock(S().mu);
    S().sections.erase(module);
}

namespace {

std::string BaseName(const std::string& p) {
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool EndsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           CompareNoCase(std::string_view(s).substr(s.size() - suffix.size()), suffix) == 0;
}

// The file names a module name may stand for: "Config.dll" and "Config" are
// libConfig.so or Config.so.
std::vector<std::string> FileNameCandidates(const std::string& name) {
    // A name that is already a shared object, such as "libz.so.1", is used as it is, without
    // prefix or suffix.
    if (EndsWithNoCase(name, ".so") || name.find(".so.") != std::string::npos) return {name};
    std::string stem = name;
    if (EndsWithNoCase(stem, ".dll")) stem.resize(stem.size() - 4);
    return {"lib" + stem + ".so", stem + ".so", name};
}

bool HasSeparator(std::u16string_view s) {
    return s.find(u'\\') != std::u16string_view::npos || s.find(u'/') != std::u16string_view::npos;
}

std::string DirOf(const std::string& p) {
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : p.substr(0, pos);
}

bool FileExists(const std::string& p) {
    struct stat st;
    // Folders and devices do not count, so a folder with a library's name is not taken for it.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Host path of the file a module name stands for; empty when none is found (then
// the loader's own search is left to try the bare file names).
std::string ResolveLibrary(std::u16string_view name) {
    if (HasSeparator(name)) {
        // A full path keeps its folder, but its file name maps like a bare name, so
        // "<folder>/Log.dll" finds libLog.so there.
        std::string host = HostPathOf(name);
        // An exact match wins over the mapped names.
        if (FileExists(host)) return host;
        auto slash = host.find_last_of('/');
        if (slash == std::string::npos) return host;
        for (const auto& file : FileNameCandidates(host.substr(slash + 1)))
            if (FileExists(host.substr(0, slash + 1) + file))
                return host.substr(0, slash + 1) + file;
        // Nothing matched, but the path is still returned. It keeps LoadLibraryExW from searching
        // elsewhere, and the failed open then gives the error.
        return host;
    }
    const std::string n = ToUtf8(name);
    // For a bare name, the program's folder comes before the folder of this module. All candidate
    // names are tried in the first folder before the second is looked at.
    std::vector<std::string> dirs = {DirOf(ProgramPath()), DirOf(ModuleHostPath(ThisModule()))};
    for (const auto& dir : dirs)
        for (const auto& file : FileNameCandidates(n))
            if (FileExists(dir + "/" + file)) return dir + "/" + file;
    return {};
}

// Turns a dlopen handle into the start address used as HMODULE. l_addr is the bias and not the
// start, so the image has to be looked up.
HMODULE BaseOfHandle(void* dl) {
    link_map* lm = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    HMODULE found = nullptr;
    ForEachImage([&](const Image& img) {
        // The bias alone is not enough, as more than one image can have the same one, for example
        // 0. The name decides between them. An empty name stands for the program.
        if (img.bias == lm->l_addr && (lm->l_name[0] == 0 || img.path == lm->l_name)) {
            found = img.base;
            return true;
        }
        return false;
    });
    if (!found && lm->l_name[0] == 0) found = GetModuleHandleW(nullptr);
    return found;
}

HMODULE LoadDataFile(std::u16string_view name) {
    // A full path maps its file name as a code load does: "<folder>\ErrLex.dll" is
    // libErrLex.so in that folder.
    std::string host = ResolveLibrary(name);
    if (host.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto blob = ReadResourcesFromFile(host);
    if (!blob) {
        // Callers of a load expect "module not found" for a missing file. Other errors, such as
        // ERROR_BAD_FORMAT, pass through unchanged.
        if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
            SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto mod = std::make_unique<DataModule>();
    mod->path = host;
    mod->blob = std::move(*blob);
    // The handle is the object's address with the lowest bit set. Moving the unique_ptr into the
    // map does not move the object, so the handle stays valid. Each load makes its own copy and
    // handle, even for the same file.
    HMODULE h = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(mod.get()) | 1);
    std::lock_guard lock(S().mu);
    S().data[h] = std::move(mod);
    return h;
}

}  // namespace
}  // namespace platform::modimage

namespace platform {

HMODULE ModuleFromAddress(const void* address) {
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

std::string ModuleHostPath(HMODULE module) {
    using namespace modimage;
    if (module && IsDataModule(module)) {
        std::lock_guard lock(S().mu);
        auto it = S().data.find(module);
        return it == S().data.end() ? std::string() : it->second->path;
    }
    auto img = FindImage(module);
    return img ? img->path : std::string();
}

}  // namespace platform

using namespace platform::modimage;

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE, DWORD flags) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string_view n(name);
    // Data loads never reach dlopen, so no code of the module runs and GetProcAddress refuses
    // their handles.
    if (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) return LoadDataFile(n);
    std::string host = ResolveLibrary(n);
    void* dl = nullptr;
    if (!host.empty()) {
        dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    } else if (!HasSeparator(n)) {
        // ResolveLibrary found no file, so the bare names go to the system loader, which has its
        // own search path. The first one that opens is taken.
        for (const auto& file : FileNameCandidates(platform::ToUtf8(n)))
            if ((dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!dl) {
        // A file that exists but would not open is reported as a bad format, also when the real
        // cause is a missing dependency or symbol.
        bool exists = !host.empty() && FileExists(host);
        SetLastError(exists ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE base = BaseOfHandle(dl);
    if (!base) {
        dlclose(dl);
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    std::lock_guard lock(S().mu);
    auto& entry = S().loaded[base];
    // One loader handle is kept per module, and refs counts the callers. After two loads refs is 2
    // and the second dlopen has been closed again. The first FreeLibrary lowers refs to 1, and the
    // second closes the kept handle.
    if (entry.dl)
        dlclose(dl);  // the loader counted it twice; we keep one
    else
        entry.dl = dl;
    ++entry.refs;
    return base;
}

HMODULE LoadLibraryW(LPCWSTR name) {
    return LoadLibraryExW(name, nullptr, 0);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Declared outside the locked block, so the resource bytes are freed only after the mutex is
    // released.
    std::unique_ptr<DataModule> dropData;
    void* dl = nullptr;
    {
        std::lock_guard lock(S().mu);
        if (IsDataModule(module)) {
            auto it = S().data.find(module);
            if (it == S().data.end()) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            if (--it->second->refs == 0) {
                dropData = std::move(it->second);
                S().data.erase(it);
            }
            return TRUE;
        }
        auto it = S().loaded.find(module);
        if (it == S().loaded.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.refs == 0) {
            dl = it->second.dl;
            S().loaded.erase(it);
            // The cached view points into memory that is about to be unmapped, so it goes together
            // with the entry.
            S().sections.erase(module);
        }
    }
    // Called without the lock, because dlclose runs the module's destructors and these may load or
    // free modules themselves.
    if (dl) dlclose(dl);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    // A value below 65536 is an ordinal and not a text pointer. Exports are found by name only, so
    // it is refused before anything reads it as a string.
    if (!name || (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (module && IsDataModule(module)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HMODULE target = module ? module : GetModuleHandleW(nullptr);
    void* dl = nullptr;
    bool temporary = false;
    {
        std::lock_guard lock(S().mu);
        auto it = S().loaded.find(target);
        if (it != S().loaded.end()) dl = it->second.dl;
    }
    // The module was not loaded through LoadLibraryExW: it is the program or something the loader
    // brought in. RTLD_NOLOAD gives a handle to a library only if it is already in memory, so a
    // lookup never loads one.
    if (!dl) {
        std::string path = platform::ModuleHostPath(target);
        if (path.empty()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        dl = target == GetModuleHandleW(nullptr) ? dlopen(nullptr, RTLD_NOW)
                                                 : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        temporary = true;
        if (!dl) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* sym = dlsym(dl, name);
    if (temporary) dlclose(dl);
    // dlsym also searches the module's dependencies; only the module's own exports count.
    if (!sym || platform::ModuleFromAddress(sym) != target) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

// Takes no reference, so the result is valid only while something else keeps the module loaded.
HMODULE GetModuleHandleW(LPCWSTR name) {
    if (!name) {
        auto img = FindImage(nullptr);
        return img ? img->base : nullptr;
    }
    std::string n = platform::ToUtf8(name);
    // Only the file name is compared, so a full path also matches a module of that name loaded
    // from another folder. Both kinds of slash are accepted.
    if (auto pos = n.find_last_of("\\/"); pos != std::string::npos) n = n.substr(pos + 1);
    auto candidates = FileNameCandidates(n);
    HMODULE found = nullptr;
    ForEachImage([&](const Image& img) {
        std::string base = BaseName(img.path);
        for (const auto& c : candidates)
            if (platform::CompareNoCase(std::string_view(base), std::string_view(c)) == 0) {
                found = img.base;
                return true;
            }
        return false;
    });
    if (!found) SetLastError(ERROR_MOD_NOT_FOUND);
    return found;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    std::string host = platform::ModuleHostPath(module);
    if (host.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::u16string text = platform::FromHostPath(host);
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // When the text does not fit, it is cut and still terminated, and the return value equals
    // size. For 6 characters and a size of 5, 4 characters and a null are written and 5 is
    // returned. The check above ensures that size is at least 1 here.
    if (text.size() + 1 > size) {
        std::copy_n(text.data(), size - 1, buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    // Clears the last error, so a caller can tell a complete result from a cut one by the error
    // code as well.
    SetLastError(ERROR_SUCCESS);
    return DWORD(text.size());
}
