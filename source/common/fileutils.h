// File and path utilities: whole-file reads and writes, folder trees, path strings and
// the system's folders. Every operation reports its outcome as an HRESULT (S_OK, S_FALSE
// where stated, or a failure carried from the thread's last error) and never throws,
// logs or shows anything. Paths accept `\` and `/`; `\` is the separator written.
//
// Thread-safety: the functions keep no state of their own and may be called from any
// thread; CBuffer, CFileHandle and CFindHandle objects are not shared between threads.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

// A positive system error code becomes 0x80070000 ORed with its low 16 bits; zero and
// negative values are returned unchanged.
HRESULT HResultFromWin32(LONG code);
HRESULT HResultFromLastError();

// A heap array owned by value (byte and wide-character forms below). Move-only.
template <class T>
class CBuffer {
public:
    CBuffer() = default;
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;
    CBuffer(CBuffer&& o) noexcept { Swap(o); }
    CBuffer& operator=(CBuffer&& o) noexcept {
        if (this != &o) {
            Free();
            Swap(o);
        }
        return *this;
    }
    ~CBuffer() { Free(); }

    // Beyond the capacity the storage is replaced (the old contents are not kept) and
    // count and capacity become n; otherwise only the count changes. False when memory
    // runs out (the buffer is then empty).
    bool Resize(std::size_t n) {
        if (n > m_capacity) {
            Free();
            m_data = new (std::nothrow) T[n];
            if (!m_data) return false;
            m_capacity = n;
        }
        m_count = n;
        return true;
    }
    void Free() {
        delete[] m_data;
        m_data = nullptr;
        m_count = m_capacity = 0;
    }
    void Swap(CBuffer& o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_count, o.m_count);
        std::swap(m_capacity, o.m_capacity);
    }
    // Takes over the other buffer's storage; the other becomes empty.
    void Assign(CBuffer& o) noexcept {
        if (this == &o) return;
        Free();
        Swap(o);
    }

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    std::size_t Count() const { return m_count; }
    std::size_t Capacity() const { return m_capacity; }

private:
    T* m_data = nullptr;
    std::size_t m_count = 0;
    std::size_t m_capacity = 0;
};
using CByteBuffer = CBuffer<BYTE>;
using CWideBuffer = CBuffer<WCHAR>;

// Owner of a file handle; INVALID_HANDLE_VALUE when empty. Move-only.
class CFileHandle {
public:
    CFileHandle() = default;
    explicit CFileHandle(HANDLE h) : m_h(h) {}
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    CFileHandle(CFileHandle&& o) noexcept : m_h(o.Detach()) {}
    CFileHandle& operator=(CFileHandle&& o) noexcept {
        if (this != &o) Attach(o.Detach());
        return *this;
    }
    ~CFileHandle() { Close(); }
    void Close();
    void Attach(HANDLE h) {
        Close();
        m_h = h;
    }
    HANDLE Detach() { return std::exchange(m_h, INVALID_HANDLE_VALUE); }
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// Owner of a search handle (FindFirstFileW); INVALID_HANDLE_VALUE when empty. Move-only.
class CFindHandle {
public:
    CFindHandle() = default;
    explicit CFindHandle(HANDLE h) : m_h(h) {}
    CFindHandle(const CFindHandle&) = delete;
    CFindHandle& operator=(const CFindHandle&) = delete;
    CFindHandle(CFindHandle&& o) noexcept : m_h(std::exchange(o.m_h, INVALID_HANDLE_VALUE)) {}
    CFindHandle& operator=(CFindHandle&& o) noexcept {
        if (this != &o) Attach(std::exchange(o.m_h, INVALID_HANDLE_VALUE));
        return *this;
    }
    ~CFindHandle() { Close(); }
    void Close();
    void Attach(HANDLE h) {
        Close();
        m_h = h;
    }
    HANDLE Get() const { return m_h; }
    bool IsValid() const { return m_h != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

// Files. Path checks: a null path gives E_POINTER, an empty one E_INVALIDARG.
HRESULT ReadFileBytes(LPCWSTR path, CByteBuffer& out);
HRESULT WriteFileBytes(LPCWSTR path, const void* data, DWORD byteCount);
HRESULT RemoveFile(LPCWSTR path, bool clearReadOnly);
// S_OK found, S_FALSE not found, else the search's failure (0x80070003 for a missing
// folder on the way). Wildcards are searched like any FindFirstFileW pattern.
HRESULT FileExists(LPCWSTR path);
HRESULT PathExists(LPCWSTR path);

// Folders.
HRESULT CreateDirectoryTree(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes = nullptr);
// S_FALSE: with keepGoing, something inside could not be deleted.
HRESULT DeleteDirectoryTree(LPCWSTR path, bool recurse, bool keepGoing);
// Copies the files (not the subfolders) of source matching mask; S_FALSE when none match.
HRESULT CopyDirectoryFiles(LPCWSTR targetFolder, LPCWSTR sourceFolder, LPCWSTR mask,
                           bool replaceExisting);

// Path strings (no file system access); a null path counts as empty.
void AppendPathSeparator(std::u16string& path);
void RemoveTrailingSeparator(std::u16string& path);
std::u16string WithTrailingSeparator(LPCWSTR path);
std::u16string WithoutTrailingSeparator(LPCWSTR path);
std::u16string CombinePath(LPCWSTR folder, LPCWSTR name);
std::u16string GetParentPath(LPCWSTR path);
// Drive ("C:"), directory with its leading and trailing separators, and file name with
// its extension; each output optional. Components are not cut to the platform's sizes.
void SplitPath(LPCWSTR path, std::u16string* drive, std::u16string* directory,
               std::u16string* fileName);
std::u16string GetFileNamePart(LPCWSTR path);
std::u16string GetFolderPart(LPCWSTR path);

// System and special paths. GetModuleFilePath, GetFullPath, GetCurrentDirectoryPath,
// GetSystemDirectoryPath, GetSpecialFolderPath and GetSpecialFolderPathA clear their
// output first; the others write it only on success.
HRESULT GetTempDirectory(std::u16string& out);
HRESULT GetModuleFilePath(HMODULE module, std::u16string& out);
HRESULT GetModuleFolder(HMODULE module, std::u16string& out);
HRESULT GetFullPath(LPCWSTR path, std::u16string& out);
HRESULT GetFullPath(const std::u16string& path, std::u16string& out);
HRESULT GetCurrentDirectoryPath(std::u16string& out);
HRESULT GetSystemDirectoryPath(std::u16string& out);
HRESULT GetSpecialFolderPath(int csidl, std::u16string& out, DWORD flags = 0);
HRESULT GetSpecialFolderPathA(int csidl, std::string& out, bool create, DWORD flags = 0);
HRESULT GetAppDataPath(std::u16string& out, DWORD flags = 0);
HRESULT GetCommonAppDataPath(std::u16string& out, DWORD flags = 0);
// <special folder>\Quorvanta Lab, created when missing.
HRESULT GetCompanyDataFolder(int csidl, std::u16string& out, DWORD flags = 0);
HRESULT GetCompanyAppDataFolder(std::u16string& out, DWORD flags = 0);
HRESULT GetCompanyCommonAppDataFolder(std::u16string& out, DWORD flags = 0);
// %NAME% expansion in place; with create, the folder (or the file's folder) is made.
HRESULT ExpandEnvFolderPath(std::u16string& path, bool create);
HRESULT ExpandEnvFilePath(std::u16string& path, bool create);
HRESULT ExpandEnvFolderPathBstr(BSTR* path, bool create);
HRESULT ExpandEnvFilePathBstr(BSTR* path, bool create);
// A new folder named by a braced GUID below the temporary folder.
HRESULT CreateUniqueTempFolder(std::u16string& out);
