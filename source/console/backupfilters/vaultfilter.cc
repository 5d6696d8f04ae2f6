// The filter record, its list and stream form, and its query conditions
// (vaultfilter.h).
#include "vaultfilter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/format.h"
#include "platform/wintime.h"

namespace console::backupfilters {

namespace {

// FILETIME has no comparison of its own, so both halves are compared; equal halves mean the same
// 100-nanosecond tick.
bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// ---- reading and writing the stream form ------------------------------------------

class Writer {
public:
    explicit Writer(IStream* stream) : m_stream(stream) {}
    // The shifts fix the byte order whatever the machine's own: 0x01020304 goes out as 04 03 02
    // 01, which Reader::U32 puts together again.
    bool U32(DWORD v) {
        unsigned char b[4];
        for (int i = 0; i < 4; ++i) b[i] = (v >> (8 * i)) & 0xFF;
        return Bytes(b, 4);
    }
    bool Time(const FILETIME& t) { return U32(t.dwLowDateTime) && U32(t.dwHighDateTime); }
    // The count is in UTF-16 units, not bytes, and each unit goes out low byte first: u"AB"
    // becomes 02 00 00 00 41 00 42 00. An empty text is its zero count alone.
    bool Text(const std::u16string& s) {
        if (!U32(DWORD(s.size()))) return false;
        if (s.empty()) return true;
        std::vector<unsigned char> raw;
        raw.reserve(s.size() * 2);
        for (char16_t c : s) raw.push_back(c & 0xFF), raw.push_back(c >> 8);
        return Bytes(raw.data(), ULONG(raw.size()));
    }

private:
    bool Bytes(const void* data, ULONG size) {
        ULONG written = 0;
        return SUCCEEDED(m_stream->Write(data, size, &written));
    }
    IStream* m_stream;
};

class Reader {
public:
    explicit Reader(IStream* stream) : m_stream(stream) {}
    bool U32(DWORD* v) {
        unsigned char b[4];
        if (!Bytes(b, 4)) return false;
        *v = DWORD(b[0]) | (DWORD(b[1]) << 8) | (DWORD(b[2]) << 16) | (DWORD(b[3]) << 24);
        return true;
    }
    bool Time(FILETIME* t) { return U32(&t->dwLowDateTime) && U32(&t->dwHighDateTime); }
    bool Text(std::u16string* s) {
        DWORD units = 0;
        // The limit is checked before the buffer is allocated, so a damaged count can ask for no
        // more than 32767 * 2 = 65534 bytes.
        if (!U32(&units) || units > kMaxFilterText) return false;
        s->clear();
        if (units == 0) return true;
        std::vector<unsigned char> raw(std::size_t(units) * 2);
        if (!Bytes(raw.data(), ULONG(raw.size()))) return false;
        s->reserve(units);
        for (std::size_t i = 0; i < raw.size(); i += 2)
            s->push_back(char16_t(raw[i] | (raw[i + 1] << 8)));
        return true;
    }

private:
    // A short read fails as a failing one does.
    bool Bytes(void* data, ULONG size) {
        ULONG got = 0;
        return SUCCEEDED(m_stream->Read(data, size, &got)) && got == size;
    }
    IStream* m_stream;
};

// Reads what follows a filter's id; LoadFilterList has taken the id already. The order of the
// fields must stay that of WriteFilter, since nothing in the stream marks where a field starts. On
// failure *f is left partly filled, so the caller reads into a local and drops it. A status that
// occurs twice collapses in the set.
bool ReadFilter(Reader& in, VaultFilter* f) {
    DWORD statusCount = 0;
    if (!in.Text(&f->name) || !in.U32(&statusCount)) return false;
    for (DWORD i = 0; i < statusCount; ++i) {
        DWORD status = 0;
        if (!in.U32(&status)) return false;
        f->statuses.insert(status);
    }
    return in.Text(&f->objectName) && in.Text(&f->sender) && in.Text(&f->recipients) &&
           in.Text(&f->cc) && in.Text(&f->subject) && in.U32(&f->fromMode) && in.Time(&f->from) &&
           in.U32(&f->toMode) && in.Time(&f->to) && in.U32(&f->objectType);
}

// Unlike ReadFilter this one handles the id too. The set iterates in ascending order, which gives
// the statuses the order the stream form promises.
bool WriteFilter(Writer& out, DWORD id, const VaultFilter& f) {
    if (!out.U32(id) || !out.Text(f.name) || !out.U32(DWORD(f.statuses.size()))) return false;
    for (DWORD status : f.statuses)
        if (!out.U32(status)) return false;
    return out.Text(f.objectName) && out.Text(f.sender) && out.Text(f.recipients) &&
           out.Text(f.cc) && out.Text(f.subject) && out.U32(f.fromMode) && out.Time(f.from) &&
           out.U32(f.toMode) && out.Time(f.to) && out.U32(f.objectType);
}

}  // namespace

// Compares every field but the GUID id, so two filters made by different sheets are equal when
// their contents are.
bool operator==(const VaultFilter& a, const VaultFilter& b) {
    return a.name == b.name && a.statuses == b.statuses && a.objectName == b.objectName &&
           a.sender == b.sender && a.recipients == b.recipients && a.cc == b.cc &&
           a.subject == b.subject && a.fromMode == b.fromMode && SameTime(a.from, b.from) &&
           a.toMode == b.toMode && SameTime(a.to, b.to) && a.objectType == b.objectType;
}

// Both modes keep their default kOpenEnd; the two times only give the pickers a starting value.
VaultFilter MakeNewFilter(std::u16string name) {
    VaultFilter f;
    CoCreateGuid(&f.id);
    f.name = std::move(name);
    f.statuses.insert(std::begin(kFilterStatuses), std::end(kFilterStatuses));
    // The pickers show what they are given as the console's local time, and the
    // storage takes a window's bounds so too: "now" is local now.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    SystemTimeToFileTime(&now, &f.from);
    f.to = f.from;
    f.objectType = kObjectAll;
    return f;
}

std::u16string UniqueFilterName(const std::u16string& base,
                                const std::vector<std::u16string>& taken) {
    std::u16string name = base;
    // With "A" and "A 2" taken, "A" fails, counter becomes 2 and "A 2" fails, then 3 gives "A 3".
    // The number is always added to base, so suffixes do not pile up.
    for (int counter = 1; std::find(taken.begin(), taken.end(), name) != taken.end();) {
        ++counter;
        name = base + platform::FormatW(u" %d", counter);
    }
    return name;
}

// ---- VaultFilterList ---------------------------------------------------------------

DWORD VaultFilterList::AddFilter(const VaultFilter& filter) {
    // Stops before the increment would wrap to 0, the value that reports failure here and that
    // LoadFilterList rejects as an id.
    if (m_maxId == 0xFFFFFFFFu) return 0;
    const DWORD id = ++m_maxId;
    m_filters[id] = filter;
    return id;
}

std::size_t VaultFilterList::RemoveFilter(DWORD id) {
    return m_filters.erase(id);
}

// The reference points into the map and stays good until that filter is removed or the list is
// cleared; adding others does not move it.
VaultFilter& VaultFilterList::GetFilter(DWORD id) {
    auto found = m_filters.find(id);
    if (found != m_filters.end()) return found->second;
    VaultFilter& stored = m_filters[id];
    stored.statuses.clear();
    stored.objectType = kObjectAll;
    CoCreateGuid(&stored.id);
    // Keeps AddFilter ahead of an id chosen by the caller: after GetFilter(7) on an empty list the
    // next added filter gets 8.
    m_maxId = std::max(m_maxId, id);
    return stored;
}

const VaultFilter* VaultFilterList::Find(DWORD id) const {
    auto found = m_filters.find(id);
    return found == m_filters.end() ? nullptr : &found->second;
}

void VaultFilterList::Clear() {
    m_filters.clear();
    m_maxId = 0;
}

bool LoadFilterList(VaultFilterList* list, IStream* stream, DWORD version) {
    if (version != 4 || !list || !stream) return false;
    Reader in(stream);
    DWORD count = 0;
    if (!in.U32(&count)) return false;
    // The list is emptied only after the version and the count have been read, so a failure up to
    // here leaves the old contents alone.
    list->Clear();
    try {
        for (DWORD i = 0; i < count; ++i) {
            DWORD id = 0;
            if (!in.U32(&id) || id == 0) return false;
            // Raised before the filter itself is read, so even the id of a filter that is cut
            // short will not be given out again by AddFilter.
            list->m_maxId = std::max(list->m_maxId, id);
            VaultFilter f;
            if (!ReadFilter(in, &f)) return false;
            // Each filter of a loaded list gets an identity no open new-filter sheet
            // holds.
            CoCreateGuid(&f.id);
            // emplace keeps the first filter when an id occurs twice in the stream; the later one
            // is read and dropped.
            list->m_filters.emplace(id, std::move(f));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool SaveFilterList(const VaultFilterList& list, IStream* stream) {
    if (!stream) return false;
    Writer out(stream);
    if (!out.U32(DWORD(list.Filters().size()))) return false;
    for (const auto& [id, filter] : list.Filters())
        if (!WriteFilter(out, id, filter)) return false;
    return true;
}

}  // namespace console::backupfilters
