/*
 * Lends memory to a scanning plug-in, answers its questions about one mail item, takes its edits,
 * and loads and drives the plug-in's library. Load resolves the exports and hands over the
 * allocator; Scan then passes an object such as HostItem, which the plug-in calls back to read and
 * change the item. Content edits land in the item at once, while a new name, type or mark is kept
 * beside the old value. GetProps answers from the same allocator, so they are freed through it.
 * HostItem's callbacks return 0 for success and 1 for refusal.
 */
#include "plugin.h"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace storehost {
namespace {

// Every block starts with a header naming its children, so a parent frees its tree.
struct alignas(std::max_align_t) BlockHeader {
    std::vector<void*>* children;
};
// Shared by every Allocator in the process, and tied blocks count too: an array with two children
// adds 3.
std::atomic<long> g_outstanding{0};

// Valid only for pointers that DataOf gave out. The max_align_t alignment pads the header so that
// the data behind it suits any ordinary type.
BlockHeader* HeaderOf(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
}
void* DataOf(BlockHeader* h) {
    return reinterpret_cast<char*>(h) + sizeof(BlockHeader);
}

}  // namespace

void* Allocator::Allocate(ULONG size) {
    auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
    if (!h) return nullptr;
    h->children = nullptr;
    g_outstanding.fetch_add(1);
    return DataOf(h);
}

// The child has a header too, so it can be a parent itself. Once tied it must not be freed on its
// own: the parent's list would free it again.
void* Allocator::AllocateMore(ULONG size, void* parent) {
    if (!parent) return nullptr;
    void* block = Allocate(size);
    if (!block) return nullptr;
    BlockHeader* p = HeaderOf(parent);
    try {
        if (!p->children) p->children = new std::vector<void*>();
        p->children->push_back(block);
    } catch (...) {
        // push_back leaves the list as it was when it throws, so no parent would ever free this
        // block.
        Free(block);
        return nullptr;
    }
    return block;
}

void Allocator::Free(void* block) {
    if (!block) return;
    BlockHeader* h = HeaderOf(block);
    if (h->children) {
        // Recurses, so grandchildren go first; the list has to be walked before it and the header
        // holding it are released.
        for (void* c : *h->children) Free(c);
        delete h->children;
    }
    std::free(h);
    g_outstanding.fetch_sub(1);
}

void Allocator::FreeProps(ULONG, vsapi::PropValue* props) {
    Free(props);
}

long Allocator::Outstanding() const {
    return g_outstanding.load();
}

// --- HostItem ---

LONG HostItem::Read(ULONG offset, void* buffer, ULONG want, ULONG* read) {
    if (!read || (!buffer && want)) return 1;
    *read = 0;
    const std::string& c = m_item.content;
    if (offset >= c.size()) return 0;
    ULONG n = ULONG(std::min<size_t>(want, c.size() - offset));
    std::memcpy(buffer, c.data() + offset, n);
    *read = n;
    return 0;
}

LONG HostItem::Write(ULONG offset, const void* buffer, ULONG count, ULONG* written) {
    if (!written || (!buffer && count)) return 1;
    *written = 0;
    std::string& c = m_item.content;
    // Widened before adding, so a 64-bit size_t cannot wrap. With 10 bytes of content, offset 8
    // and count 5 give end 13: two bytes are overwritten and three appended. Offset 10 still
    // appends, offset 11 is refused.
    size_t end = size_t(offset) + count;
    if (end > m_maxContent || offset > c.size()) return 1;  // no holes, no unbounded growth
    if (c.size() < end) c.resize(end);
    std::memcpy(c.data() + offset, buffer, count);
    m_item.contentReplaced = true;
    *written = count;
    return 0;
}

LONG HostItem::ResetContent() {
    m_item.content.clear();
    // Clearing alone counts as a change, so an item emptied and not written to again still reports
    // Changed().
    m_item.contentReplaced = true;
    return 0;
}

// Returns false for a property the item cannot answer. Numbers and times go straight into v; a
// text comes back as a pointer into the item, envelope, store or `owned`, so it must be copied
// before one of these changes.
bool HostItem::Fill(vsapi::PropValue& v, ULONG tag, std::u16string& owned,
                    const std::u16string** answer) {
    using namespace vsapi;
    const bool attachment = m_item.kind == Item::Kind::Attachment;
    const std::u16string* text = nullptr;
    *answer = nullptr;
    switch (tag) {
        case PR_SERVER_NAME:
            text = &m_store.serverName;
            break;
        case PR_DATABASE_NAME:
            text = &m_store.databaseName;
            break;
        case PR_MAILBOX_OWNER_NAME:
            text = &m_store.mailboxName;
            break;
        case PR_ITEM_FILE_NAME:
            text = &m_store.fileName;
            break;
        case PR_URL_COMP_NAME:
            text = &m_store.fileName;
            break;
        case PR_SUBJECT:
            text = &m_envelope.subject;
            break;
        case PR_SENDER_NAME:
            // An empty name or address is reported as absent, unlike the subject and the To and Cc
            // lists, which are answered even when empty.
            text = m_envelope.senderName.empty() ? nullptr : &m_envelope.senderName;
            break;
        case PR_SENDER_ADDRTYPE:
        case PR_SENT_REPRESENTING_ADDRTYPE:
        case PR_RECEIVED_BY_ADDRTYPE:
            owned = u"SMTP";
            text = &owned;
            break;
        case PR_SENDER_EMAIL_ADDRESS:
            text = m_envelope.senderAddress.empty() ? nullptr : &m_envelope.senderAddress;
            break;
        case PR_SENT_REPRESENTING_NAME:
            text = m_envelope.representingName.empty() ? nullptr : &m_envelope.representingName;
            break;
        case PR_SENT_REPRESENTING_EMAIL_ADDRESS:
            text =
                m_envelope.representingAddress.empty() ? nullptr : &m_envelope.representingAddress;
            break;
        case PR_RECEIVED_BY_NAME:
            text = m_envelope.firstRecipientName.empty() ? nullptr : &m_envelope.firstRecipientName;
            break;
        case PR_RECEIVED_BY_EMAIL_ADDRESS:
            text = m_envelope.firstRecipientAddress.empty() ? nullptr
                                                            : &m_envelope.firstRecipientAddress;
            break;
        case PR_DISPLAY_TO:
            text = &m_envelope.to;
            break;
        case PR_DISPLAY_CC:
            text = &m_envelope.cc;
            break;
        case PR_DISPLAY_NAME:
            text = attachment ? &m_item.fileName : &m_envelope.subject;
            break;
        case PR_ATTACH_LONG_FILENAME:
            if (!attachment) return false;
            text = &m_item.fileName;
            break;
        case PR_ATTACH_MIME_TAG:
            owned = platform::ToUtf16(m_item.mimeType);
            text = &owned;
            break;
        case PR_MESSAGE_DELIVERY_TIME:
            v.Value.ft = m_store.deliveryTime;
            return true;
        case PR_CLIENT_SUBMIT_TIME:
            if (!m_envelope.submitTime) return false;
            v.Value.ft = *m_envelope.submitTime;
            return true;
        case PR_CONTENT_SIZE:
            v.Value.l = LONG(std::min<size_t>(m_item.content.size(), 0x7FFFFFFF));
            return true;
        case PR_SCAN_MARK:
            // Answers the mark already stored: one set through SetProp goes to newMark and does
            // not show here.
            if (m_item.mark.empty()) return false;
            owned = platform::ToUtf16(m_item.mark);
            text = &owned;
            break;
        case PR_MESSAGE_CODEPAGE:
            if (!m_item.codePage) return false;
            v.Value.l = LONG(m_item.codePage);
            return true;
        default:
            return false;
    }
    if (!text) return false;
    *answer = text;
    return true;
}

LONG HostItem::GetProps(ULONG count, const ULONG* tags, vsapi::PropValue** props) {
    if (!props || (count && !tags) || count > 4096) return 1;
    *props = nullptr;
    // The array and every text it answers in one block, the texts behind the array:
    // freeing the array frees them, and a call costs one allocation instead of one a
    // text (some twenty for the plug-in's description of an object).
    std::vector<vsapi::PropValue> values(count ? count : 1);
    std::vector<const std::u16string*> texts(count, nullptr);
    // Sized up front and never grown, because `texts` may point at its strings until they are
    // copied below.
    std::vector<std::u16string> owned(count);
    size_t bytes = sizeof(vsapi::PropValue) * values.size();
    for (ULONG i = 0; i < count; ++i) {
        vsapi::PropValue& v = values[i];
        // A tag without an answer keeps its property id in the high 16 bits and gets PT_ERROR as
        // its type, so the call still succeeds and each entry stays at the position it was asked
        // at.
        if (Fill(v, tags[i], owned[i], &texts[i]))
            v.ulPropTag = tags[i];
        else
            v.ulPropTag = (tags[i] & 0xFFFF0000u) | vsapi::PT_ERROR;
        // One extra unit a text for the terminator: "ab" and an empty text take 3 + 1 units, 8
        // bytes behind the array.
        if (texts[i]) bytes += (texts[i]->size() + 1) * sizeof(char16_t);
    }
    // Allocate takes a ULONG; a larger sum would be cut and the copies below would overrun the
    // block.
    if (bytes > 0xFFFFFFFFu) return 1;
    auto* array = static_cast<vsapi::PropValue*>(m_allocator.Allocate(ULONG(bytes)));
    if (!array) return 1;
    std::memcpy(array, values.data(), sizeof(vsapi::PropValue) * values.size());
    auto* tail = reinterpret_cast<WCHAR*>(array + values.size());
    for (ULONG i = 0; i < count; ++i) {
        if (!texts[i]) continue;
        std::memcpy(tail, texts[i]->c_str(), (texts[i]->size() + 1) * sizeof(char16_t));
        array[i].Value.lpszW = tail;
        tail += texts[i]->size() + 1;
    }
    *props = array;
    return 0;
}

LONG HostItem::SetProp(const vsapi::PropValue* value) {
    using namespace vsapi;
    if (!value) return 1;
    const ULONG tag = value->ulPropTag;
    // Checked before Value is read as a string pointer, since only text properties can be set.
    if (PropType(tag) != PT_UNICODE) return 1;
    const WCHAR* s = value->Value.lpszW;
    if (!s) return 1;
    std::u16string text(s);
    switch (tag) {
        case PR_ATTACH_LONG_FILENAME:
        case PR_DISPLAY_NAME:
            // A name for a file: no separators or control characters, and a sane length.
            for (char16_t& c : text)
                if (c < 0x20 || c == u'/' || c == u'\\' || c == 0x7F) c = u'_';
            if (text.size() > 255) text.resize(255);
            m_item.newFileName = text;
            return 0;
        case PR_ATTACH_MIME_TAG: {
            std::string t = platform::ToUtf8(text);
            if (t.size() > 127 || t.find('/') == std::string::npos) return 1;
            // A blank, a line break or a ';' refuses the whole value, so no parameter can come in
            // with the type.
            for (char c : t)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' ||
                      c == '+' || c == '.'))
                    return 1;
            m_item.newMimeType = t;
            return 0;
        }
        case PR_SCAN_MARK: {
            std::string mark = platform::ToUtf8(text);
            if (!ValidScanMark(mark)) return 1;
            m_item.newMark = mark;
            return 0;
        }
        default:
            return 1;
    }
}

// --- Plugin ---

Plugin::~Plugin() {
    Unload();
}

HRESULT Plugin::Load(const std::u16string& path, Allocator& allocator, std::string* error) {
    // Ends the previous plug-in first, so it is gone even when the new one fails to load.
    Unload();
    m_module = LoadLibraryW(path.c_str());
    if (!m_module) {
        *error = "cannot load " + platform::ToUtf8(path) + " (error " +
                 std::to_string(GetLastError()) + ")";
        return E_FAIL;
    }
    auto init =
        reinterpret_cast<vsapi::VirusScanInit2Fn>(GetProcAddress(m_module, "VirusScanInit2"));
    m_scan = reinterpret_cast<vsapi::VirusScanAndClean2Fn>(
        GetProcAddress(m_module, "VirusScanAndClean2"));
    m_term = reinterpret_cast<vsapi::VirusScanTerm2Fn>(GetProcAddress(m_module, "VirusScanTerm2"));
    if (!init || !m_scan || !m_term) {
        *error = platform::ToUtf8(path) + " is not a scanning plug-in (an export is missing)";
        FreeLibrary(m_module);
        m_module = nullptr;
        return E_FAIL;
    }
    char vendor[128] = {};
    ULONG version = 0;
    void* context = nullptr;
    HRESULT hr =
        init(0, vsapi::kInterfaceVersion, &allocator, sizeof vendor, vendor, &version, &context);
    // The term export is not called for a plug-in that refused, and the null m_module makes Scan
    // and Unload treat it as not loaded.
    if (FAILED(hr)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "0x%08X", unsigned(hr));
        *error = "the plug-in refused to start: " + std::string(buf);
        FreeLibrary(m_module);
        m_module = nullptr;
        return hr;
    }
    // Ends the name even if the plug-in filled all 128 bytes.
    vendor[sizeof vendor - 1] = 0;
    m_vendor = vendor;
    m_productVersion = version;
    m_context = context;
    return S_OK;
}

HRESULT Plugin::Scan(vsapi::HostObject* object, LONG* result) {
    if (!m_module) return E_UNEXPECTED;
    return m_scan(m_context, object, result, 0, 1);
}

void Plugin::Unload() {
    if (!m_module) return;
    // The term export lives in the library, so it runs before FreeLibrary. Nothing here waits for
    // running scans: call Unload only when no thread is inside Scan.
    m_term(m_context);
    m_context = nullptr;
    FreeLibrary(m_module);
    m_module = nullptr;
}

std::u16string RegisteredPluginPath() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    WCHAR buf[1024] = {};
    // One unit of the zeroed buffer is held back, so a value stored without a terminator still
    // ends. A value beyond 1023 characters makes the query fail and gives an empty path.
    DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
    LONG rc =
        RegQueryValueExW(key, u"Library", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    return std::u16string(buf);
}

}  // namespace storehost
