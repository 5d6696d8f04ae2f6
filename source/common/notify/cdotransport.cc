// The mail transport: resolution, composition with GMime 3, delivery with libcurl.
#include "common/notify/cdotransport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gmime/gmime.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "common/notify/notifyevents.h"
#include "platform/computer.h"
#include "platform/text.h"

namespace notify {
namespace {

constexpr std::u16string_view kSource = u"mynotifier";
// Bounds of one delivery: a relay that stops answering cannot hold the sender.
constexpr long kConnectTimeoutSeconds = 30;
// This limit covers the whole operation, the connection phase included, so it has to stay well
// above the connect limit.
constexpr long kTransferTimeoutSeconds = 300;
// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineAttachmentMissing = 234;
constexpr int kLineNoSenderOrRecipient = 319;
constexpr int kLineCompose = 324;
constexpr int kLineTransfer = 335;
constexpr int kLineSend = 338;

// Init, BuildMessage and SendComposed all come through here, because BuildMessage may be used
// without Init. The once flag keeps the process-wide setup of both libraries from running twice or
// in two threads at the same time.
void InitLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_mime_init();
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Gives up the one reference the holder owns. GMime containers take their own reference when an
// object is added, so a local holder may go out of scope afterwards without destroying the part.
template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

std::u16string Trim(std::u16string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r' || s[b] == u'\n')) ++b;
    while (e > b &&
           (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r' || s[e - 1] == u'\n'))
        --e;
    return std::u16string(s.substr(b, e - b));
}

std::vector<std::u16string> SplitList(std::u16string_view list) {
    std::vector<std::u16string> out;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t semi = list.find(u';', at);
        if (semi == std::u16string_view::npos) semi = list.size();
        std::u16string piece = Trim(list.substr(at, semi - at));
        if (!piece.empty()) out.push_back(std::move(piece));
        at = semi + 1;
    }
    return out;
}

// A null BSTR reads as empty text. The length comes from the BSTR itself, so embedded NULs survive
// here and are removed later by CleanHeaderText or BodyText.
std::u16string Str(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

// The envelope sender: the configured text when it is an address; a bare name is
// qualified with this computer's DNS name, as local mailers do.
std::u16string SenderAddress(std::u16string_view from) {
    std::u16string text = CleanHeaderText(from);
    if (IsMailAddress(text)) return text;
    WCHAR host[256];
    DWORD size = 256;
    // On input size is the room in the buffer, on success the length without the terminator. A
    // failed call may have changed it, hence the reset before the second attempt.
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, host, &size) || size == 0) {
        size = 256;
        if (!GetComputerNameW(host, &size)) return {};
    }
    std::u16string qualified = text + u"@" + std::u16string(host, size);
    return IsMailAddress(qualified) ? qualified : std::u16string();
}

// The body with every line ended by CR LF and no NUL.
std::string BodyText(std::u16string_view body) {
    std::string utf8 = platform::ToUtf8(body);
    std::string out;
    out.reserve(utf8.size() + utf8.size() / 32);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        // The result is handed to GMime as a C string, so a NUL left in would cut the body off at
        // that point.
        if (c == '\0') continue;
        if (c == '\r') {
            // A CR LF pair is consumed as one line end. Without the skip, its LF would be seen
            // again and produce a second, empty line.
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// GMime shows a domain of punycode labels decoded, and writes it so when the labels
// do not encode back (invalid IDNA): 8-bit bytes in the header, not the address of the
// envelope.
bool WrittenAsAscii(InternetAddress* a) {
    // The returned string belongs to the mailbox and is not freed here.
    const char* written = internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(a));
    bool ascii = written != nullptr;
    for (const char* p = written; ascii && *p; ++p) ascii = static_cast<unsigned char>(*p) < 0x80;
    return ascii;
}

bool WrittenAsAscii(const std::string& address) {
    InternetAddress* a = internet_address_mailbox_new(nullptr, address.c_str());
    if (!a) return false;
    const bool ascii = WrittenAsAscii(a);
    g_object_unref(a);
    return ascii;
}

// A recipient whose address would not be written as given stays out of the header;
// the envelope still carries it.
void AddMailboxes(InternetAddressList* list, const std::vector<MailRecipient>& rs) {
    for (const auto& r : rs) {
        // Names that found no address are still in the list and are passed over here.
        if (r.address.empty()) continue;
        std::string name = platform::ToUtf8(CleanHeaderText(r.name));
        InternetAddress* a = internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(),
                                                          platform::ToUtf8(r.address).c_str());
        if (!a) continue;
        if (WrittenAsAscii(a)) {
            internet_address_set_charset(a, "utf-8");
            internet_address_list_add(list, a);
        }
        // The list holds its own reference after the add, so this one is released whether or not
        // the mailbox was added.
        g_object_unref(a);
    }
}

// Read position over a message owned by the caller. The string must stay alive and unchanged until
// the transfer has ended.
struct Upload {
    const std::string* data;
    std::size_t at = 0;
};

// libcurl calls this repeatedly for the next block. With 10 bytes left and a larger buffer it
// returns 10, and the next call returns 0, which tells libcurl that the data is complete.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, u->data->size() - u->at);
    std::memcpy(buffer, u->data->data() + u->at, n);
    u->at += n;
    return n;
}

}  // namespace

std::u16string CleanHeaderText(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    // "Hi", CR, LF, tab, "Bcc: x" becomes "Hi Bcc: x": the line break disappears, so the rest
    // cannot start a header of its own. The C1 controls and the Unicode line and paragraph
    // separators are dropped too.
    for (char16_t c : text) {
        if (c == u'\t')
            out += u' ';
        else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0x2028 && c != 0x2029)
            out += c;
    }
    return out;
}

HRESULT CDOTransport::Init() {
    Trace(u"CDOTransport::Init begin");
    InitLibraries();
    HRESULT hr = m_relay.Load();
    Trace(u"CDOTransport::Init CoCreateInstance result", hr);
    // Follows the latest load, so a failed second Init also blocks Send and SendComposed.
    m_ready = SUCCEEDED(hr);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CDOTransport::SetCC(const WCHAR* cc) {
    if (!cc) return E_INVALIDARG;
    m_cc = cc;
    return S_OK;
}

HRESULT CDOTransport::AddAttachment(const WCHAR* path) {
    if (!path) return E_INVALIDARG;
    // Only the path is kept. The file is opened when the message is composed, so a missing file
    // shows up there and not here.
    m_attachments.emplace_back(path);
    return S_OK;
}

std::vector<MailRecipient> CDOTransport::ResolveRecipients(std::u16string_view list) {
    std::vector<MailRecipient> out;
    auto pieces = SplitList(list);
    if (pieces.empty()) return out;
    // The domain is read once for the whole list. Without it, addresses still pass and names are
    // kept with an empty address.
    bool directory = SUCCEEDED(m_resolver.GetDomainName());
    for (auto& piece : pieces) {
        if (IsMailAddress(piece)) {
            out.push_back({{}, piece});  // an address is never looked up
            continue;
        }
        if (!directory) {
            out.push_back({piece, {}});
            continue;
        }
        std::vector<std::u16string> found;
        HRESULT hr = m_resolver.Resolve(piece, &found);
        // One name that fails does not stop the others; it stays in the list without an address.
        if (FAILED(hr)) {
            Trace(u"CDOTransport::ResolveAddress failed, adding initial address", hr);
            out.push_back({piece, {}});
            continue;
        }
        for (auto& a : found) {
            // Resolve may hand back the display name itself when the global catalog does not know
            // it. This check keeps such a text out of the address field, and so out of the
            // envelope.
            if (IsMailAddress(a))
                out.push_back({piece, a});
            else
                out.push_back({a, {}});  // the name kept as written
        }
    }
    return out;
}

std::u16string CDOTransport::ResolveAddress(std::u16string_view list) {
    if (list.empty()) return std::u16string(list);
    std::u16string out;
    for (const auto& r : ResolveRecipients(list))
        out += (r.address.empty() ? r.name : r.address) + u";";
    return out;
}

HRESULT CDOTransport::Compose(const NotifyMessage& m, const std::vector<MailRecipient>& to,
                              const std::vector<MailRecipient>& cc, const std::u16string& sender,
                              std::string* out) {
    // AddMailboxes can leave out a recipient that would not be written in ASCII, but the From
    // header cannot be left out, so composition fails instead.
    if (!WrittenAsAscii(platform::ToUtf8(sender))) return E_INVALIDARG;
    GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
    if (!msg) return E_OUTOFMEMORY;
    std::u16string fromText = CleanHeaderText(Str(m.bsFrom));
    // When the configured text is the address itself, repeating it as a display name is avoided. A
    // bare "reports" that was qualified stays as the name beside the address.
    std::string fromName = fromText == sender ? std::string() : platform::ToUtf8(fromText);
    g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM,
                               fromName.empty() ? nullptr : fromName.c_str(),
                               platform::ToUtf8(sender).c_str());
    // The address lists belong to the message and are filled in place, so they are not released
    // here.
    AddMailboxes(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), to);
    AddMailboxes(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC), cc);
    g_mime_message_set_subject(
        msg.get(), platform::ToUtf8(CleanHeaderText(Str(m.bsSubject))).c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
    // The message id takes the part after "@". BuildMessage has already made sure that the sender
    // is an address, so the "@" exists.
    std::string domain = platform::ToUtf8(sender.substr(sender.find(u'@') + 1));
    char* id = g_mime_utils_generate_message_id(domain.c_str());
    g_mime_message_set_message_id(msg.get(), id);
    g_free(id);

    GPtr<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(text.get(), BodyText(Str(m.bsBody)).c_str());
    g_mime_text_part_set_charset(text.get(), "utf-8");
    // Quoted-printable keeps the message 7-bit clean for relays without 8BITMIME.
    g_mime_part_set_content_encoding(GMIME_PART(text.get()),
                                     GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    if (m_attachments.empty()) {
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(text.get()));
    } else {
        Trace(u"CDOTransport::Send adding attachments");
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        for (const auto& path : m_attachments) {
            std::string host = platform::ToUtf8(path);
            GError* err = nullptr;
            // One file that cannot be opened fails the whole message, and every cause is reported
            // as "file not found". The holders release what was built so far on this early return.
            GPtr<GMimeStream> file(g_mime_stream_fs_open(host.c_str(), O_RDONLY, 0, &err));
            if (!file) {
                if (err) g_error_free(err);
                ReportStep(kSource, kLineAttachmentMissing,
                           HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
                return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            }
            GPtr<GMimeDataWrapper> content(
                g_mime_data_wrapper_new_with_stream(file.get(), GMIME_CONTENT_ENCODING_DEFAULT));
            GPtr<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
            g_mime_part_set_content(part.get(), content.get());
            // Only the last path component is sent: "/out/a.pdf" and "\out\a.pdf" both give
            // "a.pdf", so no folder names reach the recipients.
            std::size_t slash = host.find_last_of("/\\");
            std::string base = slash == std::string::npos ? host : host.substr(slash + 1);
            g_mime_part_set_filename(part.get(), base.c_str());
            g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
        }
        g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(mixed.get()));
    }

    GMimeFormatOptions* options = g_mime_format_options_new();
    // SMTP needs CR LF at the end of each line, in the headers as well as in the encoded parts.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(msg.get()), options, mem.get());
    g_mime_format_options_free(options);
    if (n < 0) return E_FAIL;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    // The bytes belong to the memory stream, which goes away on return, so they are copied out.
    out->assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return S_OK;
}

HRESULT CDOTransport::Transfer(const std::u16string& sender,
                               const std::vector<std::u16string>& rcpt, const std::string& data) {
    // A login is accepted only with STARTTLS or to a loopback relay, and the check comes before
    // any connection is opened.
    if (!m_relay.user.empty() && !m_relay.startTls && !m_relay.IsLoopback()) {
        // A login over a plain connection would hand the password to the network.
        return E_ACCESSDENIED;
    }
    CURL* c = curl_easy_init();
    if (!c) return E_OUTOFMEMORY;
    std::string url = m_relay.Url();
    std::string from = "<" + platform::ToUtf8(sender) + ">";
    curl_slist* list = nullptr;
    // libcurl does not copy this list, so it may be freed only after the transfer. The same holds
    // for upload, which is passed by pointer.
    for (const auto& r : rcpt)
        list = curl_slist_append(list, ("<" + platform::ToUtf8(r) + ">").c_str());
    Upload upload{&data};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list);
#if LIBCURL_VERSION_NUM >= 0x080200
    // A recipient the relay refuses no longer ends the transfer. It still fails when all of them
    // are refused.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);  // the name before curl 8.2
#endif
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // TLS is required, not just tried: a relay that does not offer it makes the transfer fail
    // before the login or the message is sent.
    if (m_relay.startTls) curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    if (!m_relay.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_relay.caFile.c_str());
    if (!m_relay.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_relay.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_relay.password.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    // A timeout, libcurl code 28, becomes 0x80040B1C: 0x0B00 plus 0x1C in the interface facility.
    return rc == CURLE_OK ? S_OK : MAIL_E_SMTP(int(rc));
}

HRESULT CDOTransport::BuildMessage(const NotifyMessage& message, MailEnvelope* out) {
    InitLibraries();
    auto to = ResolveRecipients(Str(message.bsTo));
    std::u16string listed;
    for (const auto& r : to) listed += (r.address.empty() ? r.name : r.address) + u";";
    Trace(u"CDOTransport::Send: sending to " + listed + u"\n");
    // Copies resolve as the To list does: a display name such as a group's reaches
    // its address instead of being dropped.
    std::vector<MailRecipient> cc;
    if (!m_cc.empty()) {
        Trace(u"CDOTransport::Send: cc to " + m_cc + u"\n");
        cc = ResolveRecipients(m_cc);
    }
    out->recipients.clear();
    // The envelope takes To first and then the copies, skipping entries without an address. It
    // does not depend on which mailboxes AddMailboxes writes to the headers.
    for (const auto* group : {&to, &cc})
        for (const auto& r : *group)
            if (!r.address.empty()) out->recipients.push_back(r.address);
    out->sender = SenderAddress(Str(message.bsFrom));
    if (out->sender.empty() || out->recipients.empty()) {
        ReportStep(kSource, kLineNoSenderOrRecipient, E_INVALIDARG);
        return E_INVALIDARG;
    }
    Trace(u"CDOTransport::Send text");
    HRESULT hr = Compose(message, to, cc, out->sender, &out->data);
    if (FAILED(hr)) ReportStep(kSource, kLineCompose, hr);
    return hr;
}

HRESULT CDOTransport::Send(NotifyMessage message) {
    if (!m_ready) return E_ABORT;
    MailEnvelope mail;
    HRESULT hr = BuildMessage(message, &mail);
    if (SUCCEEDED(hr)) {
        // Stored before the transfer, so the composed text can still be read after the relay has
        // failed.
        m_lastMessage = mail.data;
        hr = Transfer(mail.sender, mail.recipients, mail.data);
        if (FAILED(hr)) ReportStep(kSource, kLineTransfer, hr);
    }
    if (FAILED(hr)) {
        // A failed transfer is therefore reported twice, once for its own step and once for the
        // end of Send; a composition failure has already been reported by BuildMessage.
        ReportStep(kSource, kLineSend, hr);
        return hr;
    }
    // Attachments and copies apply to one delivered message. After a failure they stay, so calling
    // Send again uses them again.
    m_attachments.clear();
    m_cc.clear();
    return S_OK;
}

HRESULT CDOTransport::SendComposed(const MailEnvelope& mail) {
    if (!m_ready) return E_ABORT;
    InitLibraries();
    // An empty sender is allowed and becomes "<>" in Transfer, the null sender of SMTP. One
    // invalid recipient rejects the whole call before anything is sent. Copies, attachments and
    // the stored last message are not touched.
    bool valid = !mail.recipients.empty() && (mail.sender.empty() || IsMailAddress(mail.sender));
    for (const auto& r : mail.recipients) valid = valid && IsMailAddress(r);
    HRESULT hr = valid ? Transfer(mail.sender, mail.recipients, mail.data) : E_INVALIDARG;
    if (FAILED(hr)) ReportStep(kSource, kLineSend, hr);
    return hr;
}

}  // namespace notify
