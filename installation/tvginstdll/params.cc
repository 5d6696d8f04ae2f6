// The install-parameter bag: what one action learns and a later one needs, as the XML
// text of a "subset" element in a file of the product's common application-data
// folder. The file is the installer's alone: created with owner-only access, and a
// file that another account could have written (not ours, writable by others, a link)
// is not read, since it names services to start and folders to clean.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileutils.h"
#include "msihelpers.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/xml.h"

namespace tvginst {

namespace {

constexpr char16_t kBagName[] = u"AOOUYHPJKE11Y50092MEZ00_JAU23ZT5ZB4";

// XML parsers hand line ends back as a bare line feed, so LoadFromText passes text values through
// here to get carriage return plus line feed again: "a\nb" becomes "a\r\nb". Every line feed gains
// one, so the input must not already hold such pairs.
std::u16string Crlf(const std::u16string& s) {
    std::u16string out;
    for (char16_t c : s) {
        if (c == u'\n') out += u'\r';
        out += c;
    }
    return out;
}

}  // namespace

// Resets first, so an element missing from the text leaves its field at the default, for example 4
// for AVInterceptorScanningThreads. Children are matched by exact name; unknown elements are
// skipped, and of a repeated one the last wins.
HRESULT CInstallParams::LoadFromText(const std::u16string& text) {
    Reset();
    platform::xml::Document doc;
    if (doc.loadXML(text) != S_OK) return E_FAIL;
    platform::xml::Node root = doc.documentElement();
    if (!root) return E_FAIL;
    // These element names are the file format and must match those Save writes, including the "m_"
    // prefix that the three ztr55 fields lack.
    std::pair<const char16_t*, std::u16string*> texts[] = {
        {u"ExchStoreServices", &ExchStoreServices},
        {u"IISServices", &IISServices},
        {u"InstallDirOldProduct", &InstallDirOldProduct},
        {u"InstallDir", &InstallDir},
        {u"CorvexPack", &CorvexPack},
        {u"CorvexPackRunning", &CorvexPackRunning},
        {u"ReleaseFlags", &ReleaseFlags},
        {u"m_ztr55tmp", &ztr55tmp},
        {u"m_ztr55statdb", &ztr55statdb},
        {u"m_ztr55qbdb", &ztr55qbdb}};
    std::pair<const char16_t*, DWORD*> numbers[] = {
        {u"AVInterceptorEnableValue", &AVInterceptorEnableValue},
        {u"AVInterceptorScanningThreads", &AVInterceptorScanningThreads},
        {u"AsInterceptorEnableValue", &AsInterceptorEnableValue}};
    for (platform::xml::Node c = root.firstChild(); c; c = c.nextSibling()) {
        if (c.nodeType() != platform::xml::NODE_ELEMENT) continue;
        std::u16string name = c.nodeName();
        for (auto& [key, field] : texts)
            if (name == key) *field = Crlf(c.text());
        for (auto& [key, field] : numbers)
            if (name == key) {
                std::string t = platform::ToUtf8(c.text());
                char* end = nullptr;
                unsigned long v = std::strtoul(t.c_str(), &end, 10);
                // The empty test is needed because strtoul leaves end at the terminator for "" as
                // well, which would pass as 0. Trailing characters fail: for "12x" end stops at
                // the x.
                if (t.empty() || *end) return DISP_E_TYPEMISMATCH;
                *field = DWORD(v);
            }
    }
    return S_OK;
}

// Writes every field, empty ones too, numbers in decimal. The order of elements does not matter to
// LoadFromText, which looks them up by name; a new field needs an entry both here and in one of
// its tables.
std::u16string CInstallParams::Save() const {
    platform::xml::Document doc;
    platform::xml::Node root = doc.createElement(u"subset");
    doc.appendChild(root);
    auto add = [&](const char16_t* name, const std::u16string& value) {
        platform::xml::Node e = doc.createElement(name);
        e.put_text(value);
        root.appendChild(e);
    };
    auto num = [&](const char16_t* name, DWORD v) { add(name, platform::DecimalText(v)); };
    num(u"AsInterceptorEnableValue", AsInterceptorEnableValue);
    num(u"AVInterceptorScanningThreads", AVInterceptorScanningThreads);
    num(u"AVInterceptorEnableValue", AVInterceptorEnableValue);
    add(u"m_ztr55qbdb", ztr55qbdb);
    add(u"m_ztr55statdb", ztr55statdb);
    add(u"m_ztr55tmp", ztr55tmp);
    add(u"ReleaseFlags", ReleaseFlags);
    add(u"CorvexPackRunning", CorvexPackRunning);
    add(u"CorvexPack", CorvexPack);
    add(u"InstallDir", InstallDir);
    add(u"InstallDirOldProduct", InstallDirOldProduct);
    add(u"IISServices", IISServices);
    add(u"ExchStoreServices", ExchStoreServices);
    return root.xml();
}

HRESULT BagPath(std::u16string* out) {
    std::u16string folder;
    HRESULT hr = GetCompanyCommonAppDataFolder(folder);
    if (FAILED(hr)) return hr;
    *out = CombinePath(folder.c_str(), kBagName);
    return S_OK;
}

// The text is empty after any failure. The file holds raw UTF-16 units without a header, just as
// StoreInstallParams writes them.
HRESULT LoadInstallParams(std::u16string* text) {
    text->clear();
    std::u16string path;
    HRESULT hr = BagPath(&path);
    if (FAILED(hr)) return hr;
    std::string host = platform::ToHostPath(path);
    int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Any failure to open is reported as a missing file, including a link refused by O_NOFOLLOW.
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    struct stat st {};
    // The checks use the open descriptor, so they describe the very file that is read below. Mask
    // 022 covers the write bits of group and others: mode 0644 passes, 0664 gives 020 and is
    // refused. Files above 1 MiB (1 << 20 bytes) are refused before memory is taken for them.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0 || st.st_size > 1 << 20) {
        ::close(fd);
        return E_ACCESSDENIED;
    }
    std::string bytes(std::size_t(st.st_size), '\0');
    ssize_t n = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n != ssize_t(bytes.size())) return E_FAIL;
    // Two bytes make one character; an odd last byte is dropped, so 7 bytes give 3 characters.
    text->assign(bytes.size() / 2, u'\0');
    std::memcpy(text->data(), bytes.data(), text->size() * 2);
    return S_OK;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old text or the complete new one. On failure the old file stays.
HRESULT StoreInstallParams(const std::u16string& text) {
    std::u16string path;
    HRESULT hr = BagPath(&path);
    if (FAILED(hr)) return hr;
    std::string host = platform::ToHostPath(path);
    std::string temp = host + ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL fails if the name exists, which is why a leftover from an interrupted run is unlinked
    // first. Mode 0600 and our own ownership are what LoadInstallParams demands when it reads the
    // file back.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return E_FAIL;
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // fsync stands first so that it runs even after a short write; the data must reach the disk
    // before the rename makes it the current file.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), host.c_str()) != 0) {
        ::unlink(temp.c_str());
        return E_FAIL;
    }
    return S_OK;
}

CInstallParams LoadBag() {
    CInstallParams bag;
    std::u16string text;
    if (SUCCEEDED(LoadInstallParams(&text)) && !text.empty()) bag.LoadFromText(text);
    return bag;
}

// Replaces the whole file, so a caller that wants to change one value must start from LoadBag and
// store the result.
void StoreBag(const CInstallParams& bag) {
    StoreInstallParams(bag.Save());
}

// Reads the file anew on each call. The comparison is exact and case-sensitive, and without a
// readable bag ReleaseFlags is empty, giving false.
bool IsZimxRelease() {
    return LoadBag().ReleaseFlags == u"zimx";
}

}  // namespace tvginst
