// The objects the SMTP host hands to a protocol event sink (platform/smtpevents.h):
// the message (its properties, its recipients, its content and the sinks' property
// ranges, one object as the sinks query it), the session's property bag, the command
// context through which a sink answers, and the virtual server object.
//
// Bounds: a message holds at most kMaxProperties properties of at most
// kMaxPropertyBytes bytes together, and its content never grows beyond the limit it
// was made with; a sink that asks for more gets E_OUTOFMEMORY. The content cannot
// change size while it is mapped (E_ACCESSDENIED), so a mapped pointer stays valid.
//
// Thread-safety: every method takes the object's lock, so a sink may use one object
// from several threads; a mapped content pointer is the sink's to guard.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/comobj.h"
#include "platform/smtpevents.h"

namespace smtphost {

inline constexpr size_t kMaxProperties = 4096;
inline constexpr size_t kMaxPropertyBytes = 16 * 1024 * 1024;

// Typed properties by id, the way IMailMsgPropertyBag reads and writes them. Texts
// are kept with their terminating NUL, numbers as four bytes in host order.
class PropertyStore {
public:
    HRESULT Get(DWORD id, DWORD cbLength, DWORD* cbReturned, BYTE* value) const;
    HRESULT Put(DWORD id, DWORD cbLength, const BYTE* value);
    HRESULT GetStringA(DWORD id, DWORD cchLength, char* value) const;
    HRESULT PutStringA(DWORD id, const char* value);
    HRESULT GetDWORD(DWORD id, DWORD* value) const;
    HRESULT PutDWORD(DWORD id, DWORD value);
    HRESULT GetBool(DWORD id, BOOL* value) const;
    HRESULT PutBool(DWORD id, BOOL value);

    // For the host itself.
    void SetText(DWORD id, const std::string& text);
    std::optional<std::string> Text(DWORD id) const;
    std::optional<DWORD> Dword(DWORD id) const;

private:
    HRESULT Store(DWORD id, std::string bytes);
    std::map<DWORD, std::string> m_values;
    size_t m_bytes = 0;
};

class MailMessage final
    : public platform::ComObject<MailMessage, IMailMsgProperties, IMailMsgRecipients,
                                 IMailMsgPropertyManagement> {
public:
    // content: the message text with CR LF line ends; contentLimit: the most it may grow
    // to while sinks rewrite it.
    MailMessage(std::string content, const std::vector<std::string>& recipients,
                size_t contentLimit);

    bool QueryExtra(REFIID riid, void** ppv);

    // IMailMsgPropertyBag
    HRESULT GetProperty(DWORD propId, DWORD cbLength, DWORD* cbReturned, BYTE* value) override;
    HRESULT PutProperty(DWORD propId, DWORD cbLength, const BYTE* value) override;
    HRESULT GetStringA(DWORD propId, DWORD cchLength, char* value) override;
    HRESULT PutStringA(DWORD propId, const char* value) override;
    HRESULT GetDWORD(DWORD propId, DWORD* value) override;
    HRESULT PutDWORD(DWORD propId, DWORD value) override;
    HRESULT GetBool(DWORD propId, BOOL* value) override;
    HRESULT PutBool(DWORD propId, BOOL value) override;
    // IMailMsgProperties
    HRESULT GetContentSize(DWORD* size, IMailMsgNotify* notify) override;
    HRESULT SetContentSize(DWORD size, IMailMsgNotify* notify) override;
    HRESULT ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* buffer,
                        IMailMsgNotify* notify) override;
    HRESULT WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* buffer,
                         IMailMsgNotify* notify) override;
    HRESULT MapContent(BOOL write, BYTE** content, DWORD* length) override;
    HRESULT UnmapContent(BYTE* content) override;
    HRESULT Commit(IMailMsgNotify* notify) override;
    // IMailMsgRecipientsBase
    HRESULT Count(DWORD* count) override;
    HRESULT GetStringA(DWORD index, DWORD propId, DWORD cchLength, char* value) override;
    HRESULT PutStringA(DWORD index, DWORD propId, const char* value) override;
    HRESULT GetDWORD(DWORD index, DWORD propId, DWORD* value) override;
    HRESULT PutDWORD(DWORD index, DWORD propId, DWORD value) override;
    // IMailMsgPropertyManagement
    HRESULT AllocPropIDRange(REFGUID guid, DWORD count, DWORD* startId) override;

    // For the host: set properties before the sinks run, read what they left.
    void SetText(DWORD id, const std::string& text);
    void SetBytes(DWORD id, const std::string& bytes);
    std::string Content() const;
    // The first header field of that name (see HeaderField).
    std::optional<std::string> Header(std::string_view name) const;
    // The first id of guid's range when a sink allocated one.
    std::optional<DWORD> RangeStart(const GUID& guid) const;
    std::optional<DWORD> Dword(DWORD id) const;

private:
    mutable std::mutex m_lock;
    PropertyStore m_props;
    std::vector<PropertyStore> m_recipients;
    std::string m_content;
    size_t m_contentLimit;
    int m_mapped = 0;
    std::vector<std::pair<GUID, std::pair<DWORD, DWORD>>> m_ranges;  // guid, (start, count)
    DWORD m_nextRange = IMMPID_CP_START;
};

// A property bag of its own: the session's (ISESSION_PID_IS_TRUSTED, the client's
// address and the name it gave in HELO/EHLO; sinks may add to it) and the virtual
// server's (its id as text property 0; shared by every message, so read-only).
class BagObject final : public platform::ComObject<BagObject, IMailMsgPropertyBag> {
public:
    explicit BagObject(bool readOnly) : m_readOnly(readOnly) {}
    HRESULT GetProperty(DWORD propId, DWORD cbLength, DWORD* cbReturned, BYTE* value) override;
    HRESULT PutProperty(DWORD propId, DWORD cbLength, const BYTE* value) override;
    HRESULT GetStringA(DWORD propId, DWORD cchLength, char* value) override;
    HRESULT PutStringA(DWORD propId, const char* value) override;
    HRESULT GetDWORD(DWORD propId, DWORD* value) override;
    HRESULT PutDWORD(DWORD propId, DWORD value) override;
    HRESULT GetBool(DWORD propId, BOOL* value) override;
    HRESULT PutBool(DWORD propId, BOOL value) override;

    // For the host, before the bag is handed out.
    PropertyStore& store() { return m_props; }

private:
    mutable std::mutex m_lock;
    const bool m_readOnly;
    PropertyStore m_props;
};

// Null when out of memory.
platform::ComPtr<BagObject> NewSessionBag(const std::string& clientAddress, const std::string& helo,
                                          bool trusted);
platform::ComPtr<BagObject> NewServerBag(const std::string& id);

// What a sink answered for the command.
class CommandContext final : public platform::ComObject<CommandContext, ISmtpInCommandContext> {
public:
    HRESULT SetResponse(const char* text, DWORD length) override;
    HRESULT SetSmtpStatusCode(DWORD code) override;
    HRESULT SetCommandStatus(DWORD status) override;
    HRESULT SetProtocolErrorFlag(BOOL flag) override;
    HRESULT QueryCommand(char* buffer, DWORD* length) override;

    std::string response() const;
    DWORD statusCode() const;
    DWORD commandStatus() const;
    bool protocolError() const;

private:
    mutable std::mutex m_lock;
    std::string m_response;
    DWORD m_code = 0;
    DWORD m_status = EXPE_SUCCESS;
    bool m_protocolError = false;
};

// The unfolded value of the first header field `name` (any case) of a CR LF message,
// without the blanks around it; nullopt when the header has no such field.
std::optional<std::string> HeaderField(std::string_view content, std::string_view name);

// Fills the properties the sinks read from the envelope and the message's header.
struct Envelope {
    std::string sender;
    std::string helo;
    std::string clientAddress;
    FILETIME arrival{};
};
void FillMessageProperties(MailMessage& message, const Envelope& envelope);

}  // namespace smtphost
