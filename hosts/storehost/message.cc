/*
 * Turns the bytes of a mail message into a flat list of items a scanner can judge, and turns the
 * judged list back into message bytes. Parse and ReadFile end in ParseBytes, which builds the
 * GMime tree, fills the envelope and lets Collect walk the tree; AddUuItems then adds the
 * uuencoded files found inside a part. Callers set the outcome on the items (blocked, new content,
 * name, type or mark), and Serialize carries it into the tree and writes that out. The items point
 * into the tree without owning it, so they are valid while the message lives. Serialize edits the
 * tree in place and a second call would repeat the cuts, so it is for one call, after the last
 * change to the items.
 */
#include "message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "maildir.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace storehost {
namespace {

// Lower case matters here: ApplyItem compares the type with "text/" as it stands. A part without a
// type counts as application/octet-stream.
std::string MimeTypeOf(GMimeObject* object) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    if (!ct) return "application/octet-stream";
    char* t = g_mime_content_type_get_mime_type(ct);
    std::string out = t ? platform::AsciiLower(t) : "application/octet-stream";
    // GMime returns a new string that the caller must free; g_free accepts null.
    g_free(t);
    return out;
}

// Empty when the part names no charset, which CodePageOfCharset turns into 0.
std::string CharsetOf(GMimeObject* object) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    const char* cs = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
    return cs ? platform::AsciiLower(cs) : std::string();
}

// Copies the stream's bytes, so the caller can release the stream right afterwards.
std::string Bytes(GMimeStream* stream) {
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

// The bytes of a part's content as the message holds them, when they lie in the
// message's own buffer (the parser's parts are windows on it); null otherwise.
bool RawContent(GMimeDataWrapper* wrapper, std::string_view* raw) {
    GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper);
    if (!stream || !GMIME_IS_STREAM_MEM(stream)) return false;
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!a) return false;
    // The bounds are offsets in the whole message: 120 and 500 give a view of 380 bytes from
    // offset 120. A negative end means the window runs to the end of the buffer. The view is good
    // only while that buffer exists.
    gint64 start = stream->bound_start,
           end = stream->bound_end < 0 ? gint64(a->len) : stream->bound_end;
    if (start < 0 || end < start || end > gint64(a->len)) return false;
    *raw = std::string_view(reinterpret_cast<const char*>(a->data) + start, size_t(end - start));
    return true;
}

// Tries the cheap ways first: base64 decoded straight from the message buffer, then a plain copy
// where nothing is encoded. GMime's own stream handles the rest, such as quoted-printable or
// content outside a memory buffer.
std::string DecodedContent(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (!wrapper) return {};
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    // A name GMime does not know ("base-64", "\"base64\"") is read as mail clients
    // read it; otherwise the engine would see the encoded text only.
    if (encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
        encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY) {
        const int lenient = LenientEncoding(
            g_mime_object_get_header(GMIME_OBJECT(part), "Content-Transfer-Encoding"));
        // DEFAULT from LenientEncoding means the header named nothing it knows, so a plain "7bit"
        // or "8bit" keeps GMime's answer.
        if (lenient != GMIME_CONTENT_ENCODING_DEFAULT)
            encoding = static_cast<GMimeContentEncoding>(lenient);
    }
    // Base64 (nearly every attachment) is decoded in one pass straight into the item,
    // byte for byte as GMime's decoding filter does it.
    std::string_view raw;
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 && RawContent(wrapper, &raw))
        return DecodeBase64(raw);
    // Text that needs no decoding (most body parts) is the window itself: GMime's
    // write of it is a plain copy through a stream of its own.
    const bool identity =
        encoding == GMIME_CONTENT_ENCODING_DEFAULT || encoding == GMIME_CONTENT_ENCODING_7BIT ||
        encoding == GMIME_CONTENT_ENCODING_8BIT || encoding == GMIME_CONTENT_ENCODING_BINARY;
    if (identity && RawContent(wrapper, &raw)) return std::string(raw);
    GMimeStream* out = g_mime_stream_mem_new();
    // The encodings differ here only if the header was read leniently above. GMime decodes by the
    // encoding stored in the wrapper, hence a second wrapper with the corrected one.
    if (encoding != g_mime_data_wrapper_get_encoding(wrapper)) {
        // A wrapper of our own over the same bytes: the part itself stays as it was.
        GMimeDataWrapper* lenient =
            g_mime_data_wrapper_new_with_stream(g_mime_data_wrapper_get_stream(wrapper), encoding);
        g_mime_data_wrapper_write_to_stream(lenient, out);
        g_object_unref(lenient);
    } else {
        g_mime_data_wrapper_write_to_stream(wrapper, out);
    }
    std::string bytes = Bytes(out);
    g_object_unref(out);
    return bytes;
}

// Writes the object with its headers. Collect uses it for attached messages and Serialize for the
// finished message.
std::string Written(GMimeObject* object) {
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(object, nullptr, out);
    std::string bytes = Bytes(out);
    g_object_unref(out);
    return bytes;
}

// Appends the list's display names to `joined`, separated by "; ", with the address where a name
// is missing: Ann and Bob give "Ann; Bob". The first person found also fills firstName and
// firstAddress. Those two pointers go together: both set or both null.
void AddNames(InternetAddressList* list, std::u16string& joined, std::u16string* firstName,
              std::u16string* firstAddress, int depth = 0) {
    // Groups can hold groups, and the sender decides how deep. The list itself is depth 0, so four
    // levels of groups are read and deeper ones are skipped.
    if (!list || depth > 4) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n && joined.size() < kMaxHeaderText; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            AddNames(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), joined,
                     firstName, firstAddress, depth + 1);
            continue;
        }
        const char* name = internet_address_get_name(ia);
        const char* addr = INTERNET_ADDRESS_IS_MAILBOX(ia)
                               ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))
                               : nullptr;
        std::u16string shown = HeaderText(name && *name ? name : addr);
        if (!joined.empty()) joined += u"; ";
        joined += shown;
        // Both must still be empty, so once either is filled, later entries cannot mix their name
        // with the first one's address.
        if (firstName && firstName->empty() && firstAddress->empty()) {
            *firstName = HeaderText(name && *name ? name : addr);
            *firstAddress = HeaderText(addr);
        }
    }
    // The loop checks the length before it adds a name, so the last one can run past the limit and
    // is cut here.
    if (joined.size() > kMaxHeaderText) joined.resize(kMaxHeaderText);
}

}  // namespace

// Reduces the header value to its lower-case letters and digits before comparing, so "base-64" and
// a quoted "Base64" both become base64. At most 32 characters are kept. DEFAULT stands for a
// missing or unknown name.
int LenientEncoding(const char* value) {
    if (!value) return GMIME_CONTENT_ENCODING_DEFAULT;
    std::string name;
    for (const char* p = value; *p && name.size() < 32; ++p) {
        const char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name.push_back(platform::AsciiToLower(c));
        else if (c == ';' || c == '(')
            break;  // parameters or a comment follow
    }
    if (name == "base64") return GMIME_CONTENT_ENCODING_BASE64;
    if (name == "quotedprintable") return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    if (name == "uuencode" || name == "xuuencode" || name == "uue" || name == "xuue")
        return GMIME_CONTENT_ENCODING_UUENCODE;
    return GMIME_CONTENT_ENCODING_DEFAULT;
}

namespace {

// One line of uuencoded text appended to `out`; false for a line that is not one,
// which leaves `out` as it was.
bool DecodeUuLine(std::string_view line, std::string* out) {
    if (line.empty()) return false;
    // The first character gives the number of bytes: 'M' is 0x4D, less 0x20 is 45. The mask makes
    // both a blank and a backquote zero, and such a line is accepted with nothing added.
    const unsigned n = unsigned(line[0] - 0x20) & 0x3F;
    if (line[0] < 0x20 || line[0] > 0x60) return false;
    const size_t before = out->size();
    size_t have = 0;
    // Four characters of 6 bits give three bytes. "#0V%T" announces 3 bytes; 16, 54, 5 and 52
    // become 67, 97 and 116, which is "Cat". Characters after the last group needed are not looked
    // at.
    for (size_t i = 1; have < n; i += 4) {
        unsigned v[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4; ++k) {
            // Encoders drop trailing blanks of a line: a missing character is a zero.
            const char c = i + k < line.size() ? line[i + k] : ' ';
            if (c < 0x20 || c > 0x60) {
                // Takes back the bytes that earlier groups of this line added, as the caller keeps
                // the block decoded so far.
                out->resize(before);
                return false;
            }
            v[k] = unsigned(c - 0x20) & 0x3F;
        }
        const unsigned char b[3] = {static_cast<unsigned char>(v[0] << 2 | v[1] >> 4),
                                    static_cast<unsigned char>(v[1] << 4 | v[2] >> 2),
                                    static_cast<unsigned char>(v[2] << 6 | v[3])};
        // `have < n` cuts the padding of the last group: a line of one byte still carries four
        // characters.
        for (unsigned k = 0; k < 3 && have < n; ++k, ++have) out->push_back(char(b[k]));
    }
    return true;
}

// Requires a mode such as 644 or 0644, which keeps a sentence like "begin the day" from opening a
// block.
bool OctalMode(std::string_view s) {
    if (s.size() < 3 || s.size() > 4) return false;
    for (char c : s)
        if (c < '0' || c > '7') return false;
    return true;
}

}  // namespace

// Finds up to `max` blocks. Their offsets count in `text`: for "begin 644 a.txt", "#0V%T" and
// "end", each ended by a line feed, start is 0, beginLineEnd 15 and end 26. maxBytes bounds the
// decoded bytes of all blocks together.
std::vector<UuBlock> FindUuBlocks(std::string_view text, size_t max, size_t maxBytes, bool* cut) {
    std::vector<UuBlock> out;
    if (cut) *cut = false;
    size_t pos = 0, decoded = 0;
    // Gives the line at `at` without its line break and returns where the next one starts. For a
    // last line with no line feed that is the end of the text, which ends the loops.
    auto nextLine = [&](size_t at, std::string_view* line) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        *line = text.substr(at, end - at);
        if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
        return lf == std::string_view::npos ? text.size() : lf + 1;
    };
    while (pos < text.size() && out.size() < max) {
        std::string_view line;
        const size_t after = nextLine(pos, &line);
        if (line.rfind("begin ", 0) == 0) {
            std::string_view rest = line.substr(6);
            const size_t blank = rest.find(' ');
            if (blank != std::string_view::npos && OctalMode(rest.substr(0, blank)) &&
                blank + 1 < rest.size()) {
                UuBlock b;
                b.start = pos;
                b.beginLineEnd = pos + line.size();
                b.mode = std::string(rest.substr(0, blank));
                b.name = std::string(rest.substr(blank + 1));
                size_t at = after;
                // The block runs to its end line; one a sender left without it runs
                // as far as its lines decode.
                while (at < text.size()) {
                    std::string_view l;
                    const size_t next = nextLine(at, &l);
                    if (l == "end") {
                        at = next;
                        break;
                    }
                    // `at` stays on the line that does not decode, so the outer loop reads it
                    // again. That line can itself be the begin line of the next block, since 'b'
                    // lies outside the uuencode alphabet.
                    if (!DecodeUuLine(l, &b.bytes)) break;
                    at = next;
                    if (decoded + b.bytes.size() > maxBytes) {
                        if (cut) *cut = true;
                        // `decoded` counts the finished blocks. With 90 of 100 bytes used, a block
                        // reaching 15 is cut to 10, and the rest of the text is not searched.
                        b.bytes.resize(maxBytes - decoded);
                        b.end = at;
                        out.push_back(std::move(b));
                        return out;
                    }
                }
                decoded += b.bytes.size();
                b.end = at;
                pos = at;
                out.push_back(std::move(b));
                continue;
            }
        }
        pos = after;
    }
    return out;
}

// Can be called from several threads and any number of times: one call runs g_mime_init and the
// others wait for it to finish.
void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// A mark is 1 to kMaxScanMark lower-case hex digits. Collect applies this to headers that arrive
// with the mail, which may hold anything.
bool ValidScanMark(std::string_view mark) {
    if (mark.empty() || mark.size() > kMaxScanMark) return false;
    for (char c : mark)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::u16string HeaderText(const char* utf8) {
    if (!utf8) return {};
    std::string_view v(utf8);
    // A UTF-8 character has at most four bytes, so this keeps enough for kMaxHeaderText characters
    // and spares converting a huge header. The second cut counts UTF-16 units.
    if (v.size() > kMaxHeaderText * 4) v = v.substr(0, kMaxHeaderText * 4);
    std::u16string out = platform::ToUtf16(v);
    if (out.size() > kMaxHeaderText) out.resize(kMaxHeaderText);
    for (char16_t& c : out)
        if ((c < 0x20 && c != u'\t') || c == 0x7F) c = u' ';
    return out;
}

// Knows the charsets in the table under exactly these names, whatever their case; anything else,
// including no charset, is 0.
ULONG CodePageOfCharset(std::string_view charset) {
    static const struct {
        const char* name;
        ULONG cp;
    } table[] = {
        {"utf-8", 65001},    {"utf8", 65001},        {"windows-1251", 1251}, {"cp1251", 1251},
        {"koi8-r", 20866},   {"koi8-u", 21866},      {"iso-8859-1", 28591},  {"iso-8859-5", 28595},
        {"us-ascii", 20127}, {"windows-1252", 1252}, {"cp866", 866},         {"ibm866", 866},
        {"utf-16", 1200},    {"iso-8859-15", 28605},
    };
    std::string c = platform::AsciiLower(std::string(charset));
    for (const auto& e : table)
        if (c == e.name) return e.cp;
    return 0;
}

MailMessage::~MailMessage() {
    // Frees the whole tree, and with it what the items' object and parent pointers refer to.
    if (m_message) g_object_unref(m_message);
}

std::unique_ptr<MailMessage> MailMessage::Parse(std::string text) {
    GByteArray* bytes = g_byte_array_sized_new(guint(text.size()));
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(text.data()), guint(text.size()));
    return ParseBytes(bytes);
}

// The errno form of ReadFile: null on failure, with the reason in errno.
std::unique_ptr<MailMessage> MailMessage::ParseFile(const std::string& path, size_t maxBytes) {
    auto read = ReadFile(path, maxBytes);
    if (!read) {
        errno = read.error();
        return nullptr;
    }
    return std::move(read).value();
}

platform::Result<std::unique_ptr<MailMessage>, int> MailMessage::ReadFile(const std::string& path,
                                                                          size_t maxBytes,
                                                                          FILETIME* modified) {
    // GMime's memory stream counts its bytes in 32 bits.
    maxBytes = std::min<size_t>(maxBytes, G_MAXUINT - 1);
    GByteArray* bytes = g_byte_array_new();
    timespec mtime{};
    const bool read = ReadMessageFile(
        path, maxBytes,
        [bytes](size_t n) {
            g_byte_array_set_size(bytes, guint(n));
            return reinterpret_cast<char*>(bytes->data);
        },
        &mtime);
    if (!read) {
        // errno is saved first, since releasing the array may change it.
        const int error = errno;
        g_byte_array_unref(bytes);
        return platform::Failure<int>(error);
    }
    if (modified) *modified = platform::TicksToFileTime(platform::TicksFromTimespec(mtime));
    return ParseBytes(bytes);
}

// Takes over the caller's reference to `text`, which must not be used or released by the caller
// afterwards. Text without a usable MIME part still gives a message object, with one text/plain
// item and no tree.
std::unique_ptr<MailMessage> MailMessage::ParseBytes(GByteArray* text) {
    InitMime();
    std::unique_ptr<MailMessage> m(new MailMessage());
    // The stream owns the bytes, and every part's content is a window on them.
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(text);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    m->m_message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);

    GMimeObject* top = m->m_message ? g_mime_message_get_mime_part(m->m_message) : nullptr;
    if (!top) {
        if (m->m_message) g_object_unref(m->m_message);
        // A null m_message is how Serialize recognises text that was not a message.
        m->m_message = nullptr;
        Item raw;
        // The copy must come before the stream is released below, as that frees `text`.
        raw.content.assign(reinterpret_cast<const char*>(text->data), text->len);
        raw.mimeType = "text/plain";
        m->m_items.push_back(std::move(raw));
        g_object_unref(stream);
        return m;
    }
    // Gives up our own reference; parts whose content is a window on the stream hold references of
    // their own.
    g_object_unref(stream);

    Envelope& e = m->m_envelope;
    e.subject = HeaderText(g_mime_message_get_subject(m->m_message));
    std::u16string fromJoined;
    AddNames(g_mime_message_get_from(m->m_message), fromJoined, &e.senderName, &e.senderAddress);
    std::u16string senderJoined;
    AddNames(g_mime_message_get_sender(m->m_message), senderJoined, &e.representingName,
             &e.representingAddress);
    // Without a usable Sender header the representing fields repeat those taken from From.
    if (e.representingName.empty() && e.representingAddress.empty()) {
        e.representingName = e.senderName;
        e.representingAddress = e.senderAddress;
    }
    AddNames(g_mime_message_get_to(m->m_message), e.to, &e.firstRecipientName,
             &e.firstRecipientAddress);
    AddNames(g_mime_message_get_cc(m->m_message), e.cc, nullptr, nullptr);
    if (GDateTime* date = g_mime_message_get_date(m->m_message))
        e.submitTime = platform::FileTimeFromUnix(g_date_time_to_unix(date));

    m->Collect(top, nullptr, 0, 0);
    return m;
}

// Walks the tree depth first, so items stand in message order. Each records its parent and index,
// which ApplyItem and Serialize later use to replace or remove the part. m_limitHit says that
// something was left out of the list.
void MailMessage::Collect(GMimeObject* object, GMimeMultipart* parent, int index, int depth) {
    if (m_items.size() >= kMaxItems) {
        m_limitHit = true;
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        // A multipart at this depth yields no items for what it holds; m_limitHit is the one trace
        // of it.
        if (depth >= kMaxDepth) {
            m_limitHit = true;
            return;
        }
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) Collect(g_mime_multipart_get_part(mp, i), mp, i, depth + 1);
        return;
    }
    Item item;
    item.object = object;
    item.parent = parent;
    item.index = index;
    item.mimeType = MimeTypeOf(object);
    if (const char* mark = g_mime_object_get_header(object, kScanMarkHeader))
        if (ValidScanMark(mark)) item.mark = mark;
    if (GMIME_IS_PART(object)) {
        GMimePart* part = GMIME_PART(object);
        item.content = DecodedContent(part);
        item.charset = CharsetOf(object);
        item.codePage = CodePageOfCharset(item.charset);
        const char* name = g_mime_part_get_filename(part);
        if (name && *name) {
            item.kind = Item::Kind::Attachment;
            item.fileName = HeaderText(name);
        } else if (g_mime_part_is_attachment(part)) {
            item.kind = Item::Kind::Attachment;
            // The number is the item's place in the list: with two items before it the name is
            // "attachment-3".
            item.fileName = u"attachment-" + platform::DecimalText(m_items.size() + 1);
        }
    } else {
        // An attached message, or a multipart nested too deep: handed over whole, as
        // the bytes the sender wrote, so the engine sees everything inside it.
        item.kind = Item::Kind::Attachment;
        item.content = Written(object);
        const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
        item.fileName = name && *name ? HeaderText(name) : u"message.eml";
    }
    m_items.push_back(std::move(item));
    // Passes the index and not a reference, because adding items can move the vector's storage.
    if (GMIME_IS_PART(object)) AddUuItems(m_items.size() - 1);
}

void MailMessage::AddUuItems(size_t base) {
    // Mail clients show a file uuencoded in a text as an attachment; the engine would
    // see only text.
    if (m_items[base].content.find("begin ") == std::string::npos) return;
    // A text decodes to no more bytes than it holds, unless its lines are cut short
    // (a line of one character stands for 45 bytes): what lies beyond that bound is
    // not shown, and the message cannot be called scanned.
    bool cut = false;
    std::vector<UuBlock> blocks =
        FindUuBlocks(m_items[base].content, kMaxItems + 1, m_items[base].content.size(), &cut);
    if (cut) m_limitHit = true;
    for (UuBlock& b : blocks) {
        if (m_items.size() >= kMaxItems) {
            m_limitHit = true;
            return;
        }
        // The reference is taken anew for each block: the push_back at the end of the loop may
        // move the items.
        const Item& from = m_items[base];
        Item uu;
        uu.kind = Item::Kind::Attachment;
        uu.content = std::move(b.bytes);
        uu.fileName = HeaderText(b.name.c_str());
        uu.mimeType = "application/octet-stream";
        uu.object = from.object;
        uu.parent = from.parent;
        uu.index = from.index;
        // A source of zero or more marks an item that lives inside another item's text. It shares
        // that item's object, so Serialize must skip it when it applies or removes parts.
        uu.source = int(base);
        uu.spanStart = b.start;
        uu.spanEnd = b.end;
        uu.beginLineEnd = b.beginLineEnd;
        m_items.push_back(std::move(uu));
    }
}

// Carries the changes made to uuencoded files into the text that holds them, so that Serialize
// then sees one changed text part.
void MailMessage::FoldUuChanges() {
    // From the last block back, so the spans of the earlier ones stay right.
    for (size_t i = m_items.size(); i-- > 0;) {
        Item& uu = m_items[i];
        if (uu.source < 0 || !(uu.blocked || uu.contentReplaced || uu.newFileName)) continue;
        Item& text = m_items[size_t(uu.source)];
        // The plug-in's own change to the text (or its block) comes first.
        if (text.blocked || (text.contentReplaced && !text.hostEdited)) continue;
        std::string with;
        if (uu.contentReplaced) {
            with = uu.content;
            // The line after the block must keep its own line. The replacement goes in as plain
            // text, not uuencoded again.
            if (!with.empty() && with.back() != '\n') with += "\n";
        } else if (!uu.blocked) {
            // Renamed only: the begin line takes the new name, the data stays.
            std::string name = platform::ToUtf8(*uu.newFileName);
            // A line break in the name would push the rest of it into the encoded data.
            for (char& c : name)
                if (c == '\n' || c == '\r') c = '_';
            text.content.replace(uu.spanStart, uu.beginLineEnd - uu.spanStart, "begin 644 " + name);
            text.contentReplaced = text.hostEdited = true;
            continue;
        }
        // For a blocked file `with` is empty, and the block goes from its begin line through its
        // end line.
        text.content.replace(uu.spanStart, uu.spanEnd - uu.spanStart, with);
        // hostEdited also keeps ApplyItem from relabelling the text as windows-1251, since the
        // rest of it is still in the sender's charset.
        text.contentReplaced = text.hostEdited = true;
    }
}

// True when the blocked item is the message's entire body, which has no multipart to be taken out
// of. Serialize leaves such an item in place, so callers need to ask here first. A blocked
// uuencoded file does not count, as it can be cut from its text.
bool MailMessage::WholeMessageBlocked() const {
    for (const Item& i : m_items)
        if (i.blocked && !i.parent && i.source < 0) return true;
    return false;
}

// Looks at uuencoded items as well, whose changes reach the text part only in Serialize.
bool MailMessage::AnyChange() const {
    for (const Item& i : m_items)
        if (i.blocked || i.Changed()) return true;
    return false;
}

void MailMessage::ApplyItem(Item& item) {
    std::string type = item.newMimeType.value_or(item.mimeType);
    GMimePart* part = nullptr;
    // A plain part is edited in place and keeps its other headers. An attached message cannot take
    // new content that way, so a new part is built from item.content, which Collect filled with
    // the whole object; a mere rename therefore loses nothing.
    bool replace = !GMIME_IS_PART(item.object);
    if (replace) {
        part = g_mime_part_new_with_type("application", "octet-stream");
        GMimeContentType* ct = g_mime_content_type_parse(nullptr, type.c_str());
        // A type that does not parse leaves the new part as application/octet-stream.
        if (ct) {
            g_mime_object_set_content_type(GMIME_OBJECT(part), ct);
            g_object_unref(ct);
        }
    } else {
        part = GMIME_PART(item.object);
        if (item.newMimeType) {
            GMimeContentType* ct = g_mime_content_type_parse(nullptr, type.c_str());
            if (ct) {
                g_mime_object_set_content_type(GMIME_OBJECT(part), ct);
                g_object_unref(ct);
            }
        }
    }
    // The content goes in undecoded (DEFAULT), and the stream and wrapper references are dropped
    // once the part holds them.
    if (item.contentReplaced || replace) {
        GMimeStream* s =
            g_mime_stream_mem_new_with_buffer(item.content.data(), item.content.size());
        GMimeDataWrapper* w =
            g_mime_data_wrapper_new_with_stream(s, GMIME_CONTENT_ENCODING_DEFAULT);
        g_mime_part_set_content(part, w);
        g_object_unref(w);
        g_object_unref(s);
        // Texts the plug-in writes are in the system's ANSI code page.
        if (type.rfind("text/", 0) == 0 && !item.hostEdited)
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "windows-1251");
        // Chosen from the content just set, so it must follow g_mime_part_set_content. The result
        // fits 7-bit transport.
        g_mime_part_set_content_encoding(
            part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    }
    const std::u16string& name = item.newFileName ? *item.newFileName : item.fileName;
    // An edited part already carries its name; a new one has none yet and takes the item's.
    if ((item.newFileName || replace) && !name.empty()) {
        std::string utf8 = platform::ToUtf8(name);
        g_mime_part_set_filename(part, utf8.c_str());
    }
    if (item.newMark)
        g_mime_object_set_header(GMIME_OBJECT(part), kScanMarkHeader, item.newMark->c_str(),
                                 nullptr);
    if (replace) {
        if (item.parent) {
            GMimeObject* old =
                g_mime_multipart_replace(item.parent, item.index, GMIME_OBJECT(part));
            // The multipart hands back the part it gave up with a reference that is now ours to
            // release.
            if (old) g_object_unref(old);
        } else {
            g_mime_message_set_mime_part(m_message, GMIME_OBJECT(part));
        }
        // The old object may be gone by now, so the item must point to the new part. The parent
        // and index stay valid, as the replacement takes the same place.
        item.object = GMIME_OBJECT(part);
        g_object_unref(part);
    }
}

// The order of steps matters: uuencoded changes are folded into their texts first, then changed
// parts are applied while the indexes are still those Collect recorded, and blocked parts are
// removed last.
std::string MailMessage::Serialize() {
    if (!m_message) {
        // The text was not a message: what the plug-in left becomes a plain one.
        const Item& i = m_items.front();
        std::string type = i.newMimeType.value_or("text/plain");
        return "MIME-Version: 1.0\nContent-Type: " + type +
               "; charset=windows-1251\nContent-Transfer-Encoding: 8bit\n\n" + i.content;
    }
    FoldUuChanges();
    for (Item& item : m_items)
        if (!item.blocked && item.source < 0 && item.Changed()) ApplyItem(item);
    // Blocked parts leave their multipart; the highest index first so that the
    // indexes of the others stay right.
    std::vector<Item*> removals;
    for (Item& item : m_items)
        if (item.blocked && item.parent && item.source < 0) removals.push_back(&item);
    // Groups the removals by multipart, highest index first. Of parts 1 and 3, part 3 goes first;
    // after removing 1, the old part 3 would sit at 2.
    std::sort(removals.begin(), removals.end(), [](Item* a, Item* b) {
        return a->parent != b->parent ? a->parent < b->parent : a->index > b->index;
    });
    for (Item* item : removals) {
        GMimeObject* old = g_mime_multipart_remove_at(item->parent, item->index);
        if (old) g_object_unref(old);
    }
    return Written(GMIME_OBJECT(m_message));
}

}  // namespace storehost
