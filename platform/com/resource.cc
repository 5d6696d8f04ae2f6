// Resource functions over the ".tvgres" blobs (layout in resformat.h) and the
// version-information functions over the version resource's node tree.
#include "platform/resource.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "modimage.h"
#include "platform/hresult.h"
#include "platform/module.h"
#include "platform/text.h"
#include "resformat.h"

namespace platform {
namespace {
// Turns a module's resource section into a list of blobs, searches their entry tables and hands
// out addresses inside the section, so an HRSRC is the address of a table entry and an HGLOBAL the
// address of its data. BlobsOf rebuilds the list for each search and Find walks it, so a handle
// only has meaning with the module it came from. Version data takes another path: the block is
// copied from a file into the caller's buffer, and VerQueryValueW returns pointers into that
// buffer. The state shared between calls is the UI language, kept in an atomic.
std::atomic<WORD> g_uiLanguage{0x0419};
}
// Changes only later searches that pass language 0; handles already found keep pointing at the
// entry chosen then.
void SetUiLanguage(WORD language) {
    g_uiLanguage = language;
}
WORD UiLanguage() {
    return g_uiLanguage;
}
}  // namespace platform

namespace {

namespace rf = platform::resfmt;
using platform::modimage::Section;

// A view that owns nothing: base points into the section, so a Blob must not outlive those bytes.
// size includes the header, and entries has already been checked to fit in it.
struct Blob {
    const unsigned char* base;
    std::size_t size;
    std::uint32_t entries;
};

// The blobs of a section; a blob whose header or table does not fit is ignored
// (and ends the walk, since its length cannot be trusted).
std::vector<Blob> BlobsOf(const Section& sec) {
    std::vector<Blob> out;
    std::size_t off = 0;
    // Null data or a section shorter than one header gives an empty list, which callers report as
    // missing resource data.
    while (sec.data && off + rf::kHeaderSize <= sec.size) {
        const unsigned char* p = sec.data + off;
        if (std::memcmp(p, rf::kMagic, 8) != 0) {
            off += 16;  // alignment padding between blobs
            continue;
        }
        std::uint32_t total = rf::ReadU32(p + 8), count = rf::ReadU32(p + 12);
        // The order matters: once total is known to cover the header, the subtraction below cannot
        // wrap. Dividing the space instead of multiplying count keeps a huge count from
        // overflowing past the check.
        if (total < rf::kHeaderSize || total > sec.size - off ||
            count > (total - rf::kHeaderSize) / rf::kEntrySize)
            break;
        out.push_back({p, total, count});
        // The next blob starts at a multiple of 16: a total of 100 advances by 112.
        off += (total + 15) & ~std::size_t(15);
    }
    return out;
}

// Copies instead of casting, so p needs no alignment. The caller must know that a whole entry lies
// at p.
rf::Entry ReadEntry(const unsigned char* p) {
    rf::Entry e;
    std::memcpy(&e, p, sizeof e);  // little-endian host
    return e;
}

// A name at `offset` in the blob, bounded by the blob.
bool NameEquals(const Blob& b, std::uint32_t offset, std::u16string_view want) {
    if (offset >= b.size) return false;
    std::size_t i = 0;
    // Both bytes of a unit must lie inside the blob; a name that runs to the end without a zero
    // unit is no match.
    for (std::size_t at = offset; at + 1 < b.size; at += 2, ++i) {
        char16_t c = char16_t(b.base[at] | (b.base[at + 1] << 8));
        // Equal only if the stored name ends exactly where the wanted one does, so neither may be
        // a mere prefix of the other. The comparison is exact, and as MakeKey upper-cases the
        // wanted name, stored names have to be upper case to be found.
        if (c == 0) return i == want.size();
        if (i >= want.size() || c != want[i]) return false;
    }
    return false;
}

struct Key {
    bool numbered = false;
    std::uint32_t id = 0;
    std::u16string name;  // upper case
};

// Accepts a small integer cast to a pointer, a "#123" string or a plain name. It expects a fresh
// Key, since the name path leaves numbered as it was.
bool MakeKey(LPCWSTR p, Key* k) {
    if (!p) return false;
    // Has to come before the string is read: such a pointer carries a 16-bit number and addresses
    // nothing.
    if (IS_INTRESOURCE(p)) {
        k->numbered = true;
        k->id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
        return true;
    }
    std::u16string_view s(p);
    if (s.empty()) return false;
    if (s[0] == u'#') {
        std::uint32_t v = 0;
        // One to five digits after the '#' keep v at 99999 or less, so it cannot overflow; the
        // check after the loop then refuses values such as 70000.
        if (s.size() < 2 || s.size() > 6) return false;
        for (char16_t c : s.substr(1)) {
            if (c < u'0' || c > u'9') return false;
            v = v * 10 + (c - u'0');
        }
        if (v > 0xFFFF) return false;
        k->numbered = true;
        k->id = v;
        return true;
    }
    k->name = platform::AsciiUpper(s);
    return true;
}

// A name offset of 0 marks a numbered entry, which is unambiguous because offset 0 is the blob's
// magic. An entry with a name never matches by number.
bool Matches(const Blob& b, std::uint32_t id, std::uint32_t nameOffset, const Key& k) {
    if (k.numbered) return nameOffset == 0 && id == k.id;
    return nameOffset != 0 && NameEquals(b, nameOffset, k.name);
}

// Compares by subtraction, since a large dataSize added to dataOffset could wrap and look small.
bool EntryValid(const Blob& b, const rf::Entry& e) {
    return e.dataOffset <= b.size && e.dataSize <= b.size - e.dataOffset;
}

// Finds the entry for (type, name) in one language, or in any language when
// anyLanguage is set; `typeFound` and `nameFound` tell the caller which error applies.
const unsigned char* Find(const std::vector<Blob>& blobs, const Key& type, const Key& name,
                          WORD language, bool anyLanguage, bool* typeFound, bool* nameFound) {
    // The first match in blob order, then table order, wins. The flags are raised but never
    // cleared, so FindIn can gather them over several calls.
    for (const Blob& b : blobs) {
        for (std::uint32_t i = 0; i < b.entries; ++i) {
            const unsigned char* p = b.base + rf::kHeaderSize + i * rf::kEntrySize;
            rf::Entry e = ReadEntry(p);
            if (!Matches(b, e.typeId, e.typeNameOffset, type)) continue;
            *typeFound = true;
            if (!Matches(b, e.nameId, e.nameOffset, name)) continue;
            *nameFound = true;
            // A damaged entry is passed over after nameFound was set, so if nothing else fits the
            // caller reports a missing language, not a missing name.
            if (!EntryValid(b, e)) continue;
            if (anyLanguage || e.language == language) return p;
        }
    }
    return nullptr;
}

// Tries languages in order of preference, one full search each. A named language falls back to
// neutral 0 unless exactOnly is set; language 0 goes through the UI language and at last accepts
// whatever is there.
HRSRC FindIn(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, bool exactOnly) {
    Key t, n;
    if (!MakeKey(type, &t) || !MakeKey(name, &n)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto blobs = BlobsOf(platform::modimage::ResourcesOf(module));
    if (blobs.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeFound = false, nameFound = false;
    std::vector<WORD> order;
    bool any = false;
    if (language == 0 && !exactOnly) {
        // With the UI language 0x0419 the order is 0x0419, then its primary language 0x19, then 0.
        order = {platform::UiLanguage(), PRIMARYLANGID(platform::UiLanguage()), 0};
        any = true;
    } else {
        order.push_back(language);
        if (!exactOnly) order.push_back(0);
    }
    for (WORD lang : order)
        if (auto* p = Find(blobs, t, n, lang, false, &typeFound, &nameFound))
            return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(p));
    if (any)
        if (auto* p = Find(blobs, t, n, 0, true, &typeFound, &nameFound))
            return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(p));
    // The flags cover all attempts, so the error names the furthest stage that any of them
    // reached.
    SetLastError(!typeFound   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !nameFound ? ERROR_RESOURCE_NAME_NOT_FOUND
                              : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}

// The blob that holds an entry handed out by FindResource.
const Blob* Owner(const std::vector<Blob>& blobs, HRSRC res) {
    // The address must lie in the entry table of one of these blobs, which refuses a handle found
    // in another module.
    auto* p = reinterpret_cast<const unsigned char*>(res);
    for (const Blob& b : blobs)
        if (p >= b.base + rf::kHeaderSize &&
            p < b.base + rf::kHeaderSize + b.entries * rf::kEntrySize)
            return &b;
    return nullptr;
}

}  // namespace

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    return FindIn(module, type, name, language, false);
}

// Takes name before type, the reverse of FindIn and FindResourceExW, hence the swapped arguments.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    return FindIn(module, type, name, 0, false);
}

// Returns an address in the module's own resource bytes without allocating. The data range is not
// tested again, because Find returns only entries that passed EntryValid.
HGLOBAL LoadResource(HMODULE module, HRSRC res) {
    if (!res) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto blobs = BlobsOf(platform::modimage::ResourcesOf(module));
    const Blob* b = Owner(blobs, res);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    rf::Entry e = ReadEntry(reinterpret_cast<const unsigned char*>(res));
    return const_cast<unsigned char*>(b->base + e.dataOffset);
}

// The HGLOBAL from LoadResource is already the data's address.
LPVOID LockResource(HGLOBAL data) {
    return data;
}

// Ignores the module and reads the entry straight through the handle, so res must come from
// FindResource and its module must still be loaded.
DWORD SizeofResource(HMODULE, HRSRC res) {
    if (!res) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return ReadEntry(reinterpret_cast<const unsigned char*>(res)).dataSize;
}

// LoadResource allocated nothing, so nothing is freed; by Win32 convention FALSE means success
// here.
BOOL FreeResource(HGLOBAL) {
    return FALSE;
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Strings are stored in blocks of 16, numbered from 1: id 35 is in block 35 / 16 + 1 = 3, at
    // slot 35 % 16 = 3.
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id / 16 + 1), RT_STRING);
    const unsigned char* data =
        res ? static_cast<const unsigned char*>(LoadResource(module, res)) : nullptr;
    if (!data) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    const DWORD bytes = SizeofResource(module, res);
    std::size_t at = 0;
    // Slots have no index; each is a 16-bit length followed by that many units, so earlier ones
    // must be stepped over. An empty slot takes just its 2 length bytes.
    for (UINT i = 0; i < id % 16; ++i) {
        if (at + 2 > bytes) break;
        at += 2 + 2 * std::size_t(data[at] | (data[at + 1] << 8));
    }
    if (at + 2 > bytes) {
        if (size > 0) buffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    std::size_t n = data[at] | (data[at + 1] << 8);
    // Cuts a string that claims more than the block holds: with 20 bytes, at 10 and n 9, n becomes
    // (20 - 10 - 2) / 2 = 4.
    if (at + 2 + 2 * n > bytes) n = (bytes - at - 2) / 2;
    const unsigned char* text = data + at + 2;
    // Size 0 asks for a pointer instead of a copy: buffer is then the address of a pointer
    // variable. The text is not zero-terminated, so the caller must use the returned length.
    if (size == 0) {
        *reinterpret_cast<const WCHAR**>(buffer) = reinterpret_cast<const WCHAR*>(text);
        return int(n);
    }
    if (n == 0) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    // One unit is kept for the terminator: 10 units into a buffer of 5 copies 4.
    std::size_t copy = std::min<std::size_t>(n, std::size_t(size - 1));
    std::memcpy(buffer, text, copy * 2);
    buffer[copy] = 0;
    return int(copy);
}

// ---- Version information ----

namespace {

std::optional<std::vector<unsigned char>> VersionBytes(LPCWSTR path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::string host = platform::modimage::HostPathOf(path);
    if (host.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    auto section = platform::modimage::ReadResourcesFromFile(host);
    if (!section) {
        // A file of the wrong format is reported as one without resources.
        if (GetLastError() == ERROR_BAD_FORMAT) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return std::nullopt;
    }
    auto blobs = BlobsOf(Section{section->data(), section->size()});
    if (blobs.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return std::nullopt;
    }
    // Type 16 and name 1 are the numbers Win32 stores a version resource under; the language does
    // not matter, so the first entry is taken.
    Key type{true, 16, {}}, name{true, 1, {}};
    bool t = false, n = false;
    const unsigned char* p = Find(blobs, type, name, 0, true, &t, &n);
    if (!p) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return std::nullopt;
    }
    rf::Entry e = ReadEntry(p);
    // dataOffset counts from the blob's start, so the owning blob is looked up again. The bytes
    // are copied because section is local to this call.
    for (const Blob& b : blobs)
        if (p >= b.base && p < b.base + b.size)
            return std::vector<unsigned char>(b.base + e.dataOffset,
                                              b.base + e.dataOffset + e.dataSize);
    return std::nullopt;
}

WORD U16(const unsigned char* p) {
    return WORD(p[0] | (p[1] << 8));
}

// One node of the version tree: [start, start+length) within the block.
struct Node {
    const unsigned char* start;
    // Covers header, key, value and all children.
    std::size_t length;
    std::u16string_view key;
    const unsigned char* value;
    // Always in bytes, whereas valueLength keeps the stored count, which is in UTF-16 units for
    // text.
    std::size_t valueBytes;
    WORD valueLength;
    // May lie at or past the node's end when there are no children; the reader has to test it
    // against the limit.
    const unsigned char* children;
};

std::size_t Align4(std::size_t v) {
    return (v + 3) & ~std::size_t(3);
}

// Reads the header of three 16-bit fields, the key and the value's position. On false, n may be
// partly filled and must not be used.
bool ReadNode(const unsigned char* p, std::size_t avail, Node* n) {
    if (avail < 6) return false;
    std::size_t len = U16(p);
    if (len < 6 || len > avail) return false;
    WORD valueLength = U16(p + 2), type = U16(p + 4);
    std::size_t at = 6;
    std::size_t keyStart = at;
    while (at + 1 < len && U16(p + at) != 0) at += 2;
    if (at + 1 >= len) return false;
    n->key =
        std::u16string_view(reinterpret_cast<const char16_t*>(p + keyStart), (at - keyStart) / 2);
    // Skips the terminator and pads from the node's start: an 11-unit key ends at 28, its
    // terminator at 30, and the value begins at 32.
    at = Align4(at + 2);
    std::size_t vbytes = type == 1 ? std::size_t(valueLength) * 2 : valueLength;
    if (at > len || vbytes > len - at) return false;
    n->start = p;
    n->length = len;
    n->value = p + at;
    n->valueBytes = vbytes;
    n->valueLength = valueLength;
    n->children = p + Align4(at + vbytes);
    return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR path, DWORD* handle) {
    if (handle) *handle = 0;
    auto bytes = VersionBytes(path);
    if (!bytes) return 0;
    return DWORD(bytes->size());
}

BOOL GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto bytes = VersionBytes(path);
    if (!bytes) return FALSE;
    // A short buffer gets the beginning of the block and the call still succeeds.
    std::size_t n = std::min<std::size_t>(size, bytes->size());
    std::memcpy(data, bytes->data(), n);
    // A cut copy still has to describe itself truthfully to VerQueryValueW.
    if (n >= 2 && n < bytes->size()) {
        auto* out = static_cast<unsigned char*>(data);
        // Rewrites the root's length, the limit VerQueryValueW relies on: a block cut to 500 bytes
        // gets 0xF4, 0x01.
        out[0] = n & 0xFF;
        out[1] = (n >> 8) & 0xFF;
    }
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* out, UINT* length) {
    if (!block || !subBlock || !out) return FALSE;
    auto* base = static_cast<const unsigned char*>(block);
    Node node;
    // No buffer size is passed in, so the block's first word serves as its own bound.
    if (!ReadNode(base, U16(base), &node)) return FALSE;
    std::u16string_view path(subBlock);
    std::size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == u'\\') ++pos;
        if (pos >= path.size()) break;
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(pos, end - pos);
        pos = end;
        // Recomputed at each level, so a child is never read beyond the parent just entered.
        const unsigned char* limit = node.start + node.length;
        const unsigned char* c = node.children;
        bool found = false;
        while (c + 6 <= limit) {
            Node child;
            // A malformed child ends the scan, since its length cannot lead to the next sibling.
            if (!ReadNode(c, std::size_t(limit - c), &child)) break;
            if (platform::EqualsNoCase(child.key, part)) {
                node = child;
                found = true;
                break;
            }
            // Siblings are padded from the parent's start: a child at 40 with length 30 is
            // followed by one at 72. ReadNode refuses lengths under 6, so the scan always moves
            // on.
            c = node.start + Align4(std::size_t(c - node.start) + child.length);
        }
        if (!found) return FALSE;
    }
    // A named node without a value fails, while the root, asked for by an empty path or
    // backslashes alone, succeeds even then.
    if (node.valueBytes == 0 && path.find_first_not_of(u'\\') != std::u16string_view::npos)
        return FALSE;
    *out = const_cast<unsigned char*>(node.value);
    if (length) *length = node.valueLength;
    return TRUE;
}
