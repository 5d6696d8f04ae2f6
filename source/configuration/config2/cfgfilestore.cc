// The configuration file store (see cfgfilestore.h).
#include "configuration/config2/cfgfilestore.h"

#include "config/cfgmgr.h"
#include "configuration/config2/cfgfileio.h"
#include "configuration/config2/cfgxml.h"
#include "platform/text.h"

namespace Config {
namespace {

// Holds the configuration document in memory as an ordered list of serialised children, with a map
// from GUID to a position in that list, and writes it back whole. Open fills both from the file,
// ReadItem answers from the map alone, and WriteItem changes one child, saves the file and then
// tells the sink. Close saves once more and empties the store. The methods ending in Locked expect
// m_mutex to be held by their caller. Records refer to children by index, so children are replaced
// in place, appended, or popped from the end straight after a failed append.
constexpr char16_t kDefaultPath[] = u"c:\\config.xml";

// True for no bytes at all as well; Open treats such a file like a missing one. Any other byte, a
// byte order mark included, counts as content.
bool IsBlank(const std::string& bytes) {
    for (char c : bytes)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The element goes in unescaped, so it must already be serialised XML; WriteItem passes the result
// of CanonicalElementText.
std::u16string ItemXml(const GUID& id, const FILETIME& time, const std::u16string& element) {
    std::u16string out = u"<item guid=\"";
    out += platform::GuidToPlainLower(id);
    out += u"\" timestamp=\"";
    out += xml::EscapeAttribute(FormatCfgTimestamp(time));
    out += u"\">";
    out += element;
    out += u"</item>";
    return out;
}

}  // namespace

// The clock must not be null: SaveLocked calls it without a check.
CCfgFileStore::CCfgFileStore(std::shared_ptr<CfgClock> clock) : m_clock(std::move(clock)) {}

// A failed save cannot be reported from here; a caller that needs the result calls Close first.
CCfgFileStore::~CCfgFileStore() {
    Close();
}

// The sink and the watch flags go too, so both have to be set again after each Open.
void CCfgFileStore::ResetLocked() {
    m_sink = nullptr;
    m_items.clear();
    m_chunks.clear();
    m_rootAttributes.clear();
    m_path.clear();
    m_hostPath.clear();
    m_open = false;
}

HRESULT CCfgFileStore::Open(const VARIANT* path) {
    std::lock_guard<std::mutex> g(m_mutex);
    // Resetting first means that an Open that fails leaves the store closed, not on the previous
    // file.
    ResetLocked();
    std::u16string platformPath = kDefaultPath;
    if (path) {
        if (path->vt != VT_BSTR) return E_INVALIDARG;
        // A null bstrVal is an empty string, which FullPath refuses, so it ends as
        // ERROR_INVALID_NAME and not as the default path.
        platformPath = path->bstrVal ? std::u16string(path->bstrVal) : std::u16string();
    }
    std::optional<std::u16string> full = fileio::FullPath(platformPath);
    if (!full) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    const std::string host = fileio::HostPath(*full);
    // A save cut short by a kill leaves its temporary file; it holds nothing the file
    // itself does not, so it goes.
    fileio::RemoveLeftovers(*full);

    std::string bytes;
    HRESULT hr = fileio::ReadWholeFile(*full, bytes);
    const bool missing = hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
                         hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    if (FAILED(hr) && !missing) return hr;

    if (missing || IsBlank(bytes)) {
        // A new configuration: written at the first save.
        m_path = std::move(*full);
        m_hostPath = host;
        m_open = true;
        return S_OK;
    }

    xml::File file;
    if (xml::ParseFile(bytes, file) != xml::FileParse::kOk || file.rootName != u"root")
        return cfgerr::kBadConfigFile;

    // Filled as locals and moved into the members at the end, so a bad GUID halfway leaves no
    // half-loaded document.
    std::map<GUID, Record, platform::GuidLess> items;
    std::vector<std::u16string> chunks;
    for (auto& child : file.children) {
        // Comments and other non-items take a place too, so that a save writes them back in order:
        // with a comment before the first item, the comment is chunk 0 and the item's index is 1.
        const size_t index = chunks.size();
        chunks.push_back(std::move(child.xml));
        if (!child.isElement) continue;
        const std::u16string* guidText = child.Attribute(u"guid");
        // An element without a guid is not an item; it stays in the file as it is.
        if (!guidText) continue;
        auto id = platform::ParsePlainGuid(*guidText);
        if (!id) return kRpcInvalidStringUuid;
        // A new GUID gets a record with present false. For a repeated GUID the later element stays
        // in m_chunks, and so in the file, but no record points to it.
        Record& r = items[*id];
        if (r.present) continue;  // the first of two elements with one GUID wins
        r.present = true;
        r.chunk = index;
        // A missing or unreadable timestamp leaves zero, the earliest time.
        r.time = FILETIME{};
        if (const std::u16string* ts = child.Attribute(u"timestamp"))
            if (auto ft = ParseCfgTimestamp(*ts)) r.time = *ft;
        r.text = std::move(child.content);
    }
    m_items = std::move(items);
    m_chunks = std::move(chunks);
    m_rootAttributes = std::move(file.rootAttributes);
    m_path = std::move(*full);
    m_hostPath = host;
    m_open = true;
    return S_OK;
}

HRESULT CCfgFileStore::SaveLocked() {
    // A closed store has nothing to save, which lets Close be called twice.
    if (!m_open || m_path.empty()) return S_OK;
    const std::u16string stamp = FormatCfgTimestamp(TicksToFileTime(m_clock->Now()));
    bool stamped = false;
    // An existing timestamp is changed in place to keep the attribute order; otherwise one is put
    // in front.
    for (auto& [k, v] : m_rootAttributes)
        if (k == u"timestamp") {
            v = stamp;
            stamped = true;
        }
    if (!stamped) m_rootAttributes.insert(m_rootAttributes.begin(), {u"timestamp", stamp});

    // The declared encoding must match the conversion by EncodeWindows1251 below.
    std::u16string text = u"<?xml version='1.0' encoding='Windows-1251'?>\r\n<root";
    for (auto& [k, v] : m_rootAttributes) {
        text += u' ';
        text += k;
        text += u"=\"";
        text += xml::EscapeAttribute(v);
        text += u'"';
    }
    if (m_chunks.empty()) {
        text += u"/>\r\n";
    } else {
        text += u">\r\n";
        for (auto& c : m_chunks) {
            text += u'\t';
            text += c;
            text += u"\r\n";
        }
        text += u"</root>\r\n";
    }
    // A text that cannot be converted fails the save and leaves the file as it was.
    std::string bytes;
    HRESULT hr = xml::EncodeWindows1251(text, &bytes);
    if (FAILED(hr)) return hr;
    return fileio::ReplaceFileAtomically(m_path, bytes);
}

// The store is emptied even when the save fails; the returned code is then the only trace of it.
HRESULT CCfgFileStore::Close() {
    std::lock_guard<std::mutex> g(m_mutex);
    HRESULT hr = SaveLocked();
    ResetLocked();
    return hr;
}

// Callers must cope with the failure; CfgMgr2::FinalConstruct goes on with an empty id.
HRESULT CCfgFileStore::GetUniqueSystemId(BSTR*) {
    return E_FAIL;
}

HRESULT CCfgFileStore::WriteItem(const GUID* item, const FILETIME* time,
                                 const std::u16string& content) {
    if (!item || !time) return E_POINTER;
    CCfgStoreSink* sink = nullptr;
    bool watched = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_open) return E_UNEXPECTED;
        // Checked before anything changes, so refused content leaves document and file as they
        // were.
        auto element = xml::CanonicalElementText(content);
        if (!element) return E_INVALIDARG;
        std::u16string chunk = ItemXml(*item, *time, *element);
        // A record may exist without an element, made by WatchItem. The undo below must keep that
        // one, with its watch flag, and erase only a record created here.
        const bool existed = m_items.count(*item) != 0;
        Record& r = m_items[*item];
        const Record before = r;
        std::u16string previousChunk;
        if (r.present) {
            previousChunk = std::move(m_chunks[r.chunk]);
            m_chunks[r.chunk] = std::move(chunk);
        } else {
            r.chunk = m_chunks.size();
            m_chunks.push_back(std::move(chunk));
            r.present = true;
        }
        r.time = *time;
        // Reads return the caller's own text until the file is opened again, while the chunk holds
        // the canonical form.
        r.text = content;
        HRESULT hr = SaveLocked();
        if (FAILED(hr)) {
            // The item the file could not take is dropped again, so it neither blocks
            // every later save nor reads back as written.
            if (before.present) {
                m_chunks[r.chunk] = std::move(previousChunk);
                r = before;
            } else {
                // The lock has been held since the append, so the last chunk is still this item's.
                m_chunks.pop_back();
                if (existed)
                    r = before;
                else
                    m_items.erase(*item);
            }
            return hr;
        }
        sink = m_sink;
        watched = r.watched;
    }
    // Outside the lock: the sink may read the store again. Only a written item is
    // announced: a reload of what never reached the file would pass for saved.
    if (sink && watched) sink->ItemWritten(item, time);
    return S_OK;
}

HRESULT CCfgFileStore::ReadItem(const GUID* item, FILETIME* time,
                                std::optional<std::u16string>* content) {
    if (!item || !time || !content) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_items.find(*item);
    // A record that is only watched counts as absent, and the outputs stay untouched.
    if (it == m_items.end() || !it->second.present) return cfgerr::kNoData;
    *time = it->second.time;
    *content = it->second.text;
    return S_OK;
}

// The store keeps a plain pointer and does not own the sink; null ends the announcements.
HRESULT CCfgFileStore::SetChangeSink(CCfgStoreSink* sink) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_sink = sink;
    return S_OK;
}

HRESULT CCfgFileStore::WatchItem(const GUID* item) {
    if (!item) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mutex);
    // Creates a record for an unknown item, so an item can be watched before it is first written.
    m_items[*item].watched = true;
    return S_OK;
}

HRESULT CCfgFileStore::UnwatchItem(const GUID* item) {
    if (!item) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mutex);
    m_items[*item].watched = false;
    return S_OK;
}

std::string CCfgFileStore::HostFilePath() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_hostPath;
}

}  // namespace Config
