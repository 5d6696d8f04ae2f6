// What the store tells about one object, and its file type from its first bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/fileversion.h"
#include "platform/module.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "storescan.h"

namespace {

// Turns one store object into the description the scanner works from. Describe asks the host for a
// block of tagged properties, looks them up through Props, copies what it needs into the object's
// own fields and hands the block back; the file type comes from the first bytes of the content.
// Digest works later and only on demand, reading the host object that Describe remembered, so
// Describe has to come first. The module's own texts are loaded once and shared by the
// descriptions.
struct Signature {
    DWORD type;
    const char* bytes;
    // Given explicitly because a signature may hold zero bytes: a string length taken from entry
    // 14 would be 0.
    DWORD length;
};
// Tested in this order; the first match wins.
const Signature kSignatures[] = {
    {1, "GIF89a", 6},   {2, "BM", 2},      {3, "\xFF\xD8\xFF\xE0", 4},
    {4, "\x89PNG", 4},  {5, "%PDF", 4},    {6, "MZ", 2},
    {7, "\xD0\xCF", 2}, {8, "PK", 2},      {9, "Rar", 3},
    {10, "MSCF", 4},    {11, "RIFF", 4},   {12, "ID3", 3},
    {13, "FWS", 3},     {14, "\0\0\1", 3}, {15, "\x30\x26\xB2", 3},
};

// The 31 tags asked for, in this order.
const ULONG kTags[31] = {
    0x67FF001F, 0x8006001F, 0x661C001F, 0x66B5001F, 0x10F3001F, 0x0037001F, 0x0C1A001F, 0x0C1E001F,
    0x0C1F001F, 0x0042001F, 0x0064001F, 0x0065001F, 0x0040001F, 0x0075001F, 0x0076001F, 0x0E04001F,
    0x0E97001F, 0x0E03001F, 0x0E98001F, 0x0E060040, 0x00390040, 0x3001001F, 0x3707001F, 0x00090003,
    0x370E001F, 0x3FFD0003, 0x37090102, 0x0E85001E, 0x0E860003, 0x0E870003, 0x0E88001E};

constexpr UINT kAttachmentText = 5;
constexpr UINT kMessageBodyText = 6;
constexpr WORD kTextLanguage = 0x0419;

// Every time of the description is UTC, like the store's own times, so the time
// macros of one notification share one base (they are shown in local time).
FILETIME Now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

std::u16string LoadText(UINT id) {
    platform::Bstr text;
    if (LoadStringBstrForLanguage(platform::ThisModule(), id, kTextLanguage, text.put()) != 0)
        return {};
    return text.str();
}

// The module's own texts and version resource do not change while it is loaded; they
// are read once, not for every object.
struct ModuleTexts {
    std::u16string attachment, messageBody, version, vendor;
};

// The first call fills the static, which C++ guards against concurrent callers. A failed load is
// kept as well: the texts are not tried again later.
const ModuleTexts& Texts() {
    static const ModuleTexts texts = [] {
        ModuleTexts t;
        t.attachment = LoadText(kAttachmentText);
        t.messageBody = LoadText(kMessageBodyText);
        CFileVersion version;
        if (SUCCEEDED(version.LoadFromModule(platform::ThisModule(), kTextLanguage))) {
            // Four int values take at most 11 characters each, which with three dots and the
            // terminator makes 48.
            char buf[64];
            std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", version.fileVersion.major,
                          version.fileVersion.minor, version.fileVersion.build,
                          version.fileVersion.revision);
            t.version = platform::ToUtf16(buf);
            t.vendor = version.companyName;
        } else {
            t.version = t.vendor = u"Error";
        }
        return t;
    }();
    return texts;
}

// A view over the array the host returned. It neither owns nor frees it, so it must not be used
// after FreeProps.
class Props {
public:
    Props(vsapi::PropValue* values, ULONG count) : m_values(values), m_count(count) {}
    // The whole tag must match, including the value type in its low 16 bits, so an entry returned
    // under another type counts as absent.
    const vsapi::PropValue* Find(ULONG tag) const {
        for (ULONG i = 0; i < m_count; ++i)
            if (m_values[i].ulPropTag == tag) return &m_values[i];
        return nullptr;
    }
    // On false *out keeps its old value, and Describe relies on that for optional fields. Use it
    // only with wide-string tags, since it reads the string member of the value.
    bool Text(ULONG tag, std::u16string* out) const {
        const vsapi::PropValue* v = Find(tag);
        if (!v || !v->Value.lpszW) return false;
        *out = v->Value.lpszW;
        return true;
    }
    std::u16string TextOrEmpty(ULONG tag) const {
        std::u16string s;
        Text(tag, &s);
        return s;
    }

private:
    vsapi::PropValue* m_values;
    ULONG m_count;
};

}  // namespace

// The length test comes before the comparison so that no byte beyond count is read. Content
// starting with "PK" gives 8; a single byte "P" fits no entry and gives kUnknownFileType.
DWORD DetectFileType(const BYTE* bytes, DWORD count) {
    if (!bytes) return kUnknownFileType;
    for (const Signature& s : kSignatures)
        if (s.length <= count && std::memcmp(bytes, s.bytes, s.length) == 0) return s.type;
    return kUnknownFileType;
}

CVsapiObjectInfo::CVsapiObjectInfo() {
    FILETIME now = Now();
    submitTime = receiveTime = processedTime = now;
}

// Searches for a part of the value, so a type followed by parameters, such as "message/partial;
// id=1", matches too.
bool CVsapiObjectInfo::IsPartialMessage() const {
    return !contentType.empty() && contentType.find(u"message/partial") != std::u16string::npos;
}

// Computed at the first call and kept until the next Describe. It reads the host object as it is
// at that moment, so call it before the content is changed.
const ContentDigest& CVsapiObjectInfo::Digest() {
    if (m_digest) return *m_digest;
    CDigestBuilder digest;
    BYTE piece[8192];
    ULONG offset = 0, read = 0;
    while (m_source && m_source->Read(offset, piece, sizeof piece, &read) == 0 && read > 0) {
        // Keeps a reported size larger than the buffer from reaching past its end.
        read = std::min<ULONG>(read, sizeof piece);
        digest.Add(piece, read);
        offset += read;
    }
    m_digest = digest.Finish();
    return *m_digest;
}

HRESULT CVsapiObjectInfo::Describe(const VsapiScanRequest& request) {
    m_source = request.hostObject;
    m_digest.reset();
    if (!request.hostObject || !request.allocator) return S_OK;
    vsapi::PropValue* values = nullptr;
    if (request.hostObject->GetProps(31, kTags, &values) != 0 || !values) return S_OK;
    Props props(values, 31);

    // The presence of this property decides the kind: an attachment has it, even if empty, and a
    // message body does not.
    if (props.Text(0x3707001F, &name)) {
        kind = ObjectKind::kAttachment;
        objectTypeText = Texts().attachment;
    } else {
        name.clear();
        kind = ObjectKind::kMessageBody;
        objectTypeText = Texts().messageBody;
    }
    noticeFlag = false;

    // As long as the longest signature in the table; a longer one would need a larger buffer here.
    BYTE head[6] = {};
    ULONG read = 0;
    if (request.hostObject->Read(0, head, sizeof head, &read) != 0)
        fileType = kUnknownFileType;
    else
        fileType = DetectFileType(head, std::min<ULONG>(read, sizeof head));

    recipients = props.TextOrEmpty(0x0E04001F);
    std::u16string addrType, address;
    // The address is used only when its type is SMTP, in whatever case; for another type, or with
    // one of the two missing, the sender is the plain name property.
    if (props.Text(0x0C1E001F, &addrType) && props.Text(0x0C1F001F, &address) &&
        platform::EqualsNoCase(addrType, u"SMTP"))
        sender = address;
    else
        sender = props.TextOrEmpty(0x0C1A001F);
    if (const vsapi::PropValue* v = props.Find(0x00090003)) contentSize = DWORD(v->Value.l);
    subject = props.TextOrEmpty(0x0037001F);
    copyRecipients = props.TextOrEmpty(0x0E03001F);
    serverName = props.TextOrEmpty(0x67FF001F);
    databaseName = props.TextOrEmpty(0x8006001F);
    mailboxName = props.TextOrEmpty(0x661C001F);
    itemText = props.TextOrEmpty(0x66B5001F);
    messageUrlName = props.TextOrEmpty(0x10F3001F);
    // Without this property the time set by the constructor stays.
    if (const vsapi::PropValue* v = props.Find(0x00390040)) submitTime = v->Value.ft;
    if (const vsapi::PropValue* v = props.Find(0x0E060040)) receiveTime = v->Value.ft;
    processedTime = Now();
    if (const vsapi::PropValue* v = props.Find(0x3FFD0003)) codePage = DWORD(v->Value.l);
    props.Text(0x370E001F, &contentType);
    props.Text(0x0042001F, &sentRepresentingName);

    versionText = Texts().version;
    vendorText = Texts().vendor;
    // The strings were copied into the fields above, so the array can go back now; props must not
    // be used below.
    request.allocator->FreeProps(31, values);

    // The plug-in's own mark, asked for apart from the store's properties.
    const ULONG markTag = vsapi::PR_SCAN_MARK;
    vsapi::PropValue* mark = nullptr;
    if (request.hostObject->GetProps(1, &markTag, &mark) == 0 && mark) {
        // The returned tag is compared because the host may answer with an entry of another type,
        // whose value is no string.
        if (mark->ulPropTag == markTag && mark->Value.lpszW) scanMark = mark->Value.lpszW;
        request.allocator->FreeProps(1, mark);
    }
    return S_OK;
}
