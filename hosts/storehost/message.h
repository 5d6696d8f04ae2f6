// A mail message as the store host shows it to the scanning plug-in: parsed with
// GMime into its items (the body parts and the attachments, each a leaf of the MIME
// tree), the envelope texts the plug-in asks for as properties, and the changes the
// plug-in makes (new content, a new name or type, a blocked item), which are written
// back into a new text of the whole message.
//
// The message text comes from outside (any sender): parsing never fails hard, depth
// and sizes are bounded, and a message GMime cannot make sense of is one body item
// holding the raw text.
//
// Thread-safety: a MailMessage belongs to one thread. GMime must be initialised once
// per process (InitMime) before the first message is parsed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"
#include "platform/types.h"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMultipart GMimeMultipart;
typedef struct _GByteArray GByteArray;

namespace storehost {

void InitMime();

// Limits on what one message may cost the host.
inline constexpr size_t kMaxItems = 1000;
inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxHeaderText = 16 * 1024;
inline constexpr char kScanMarkHeader[] = "X-Scan-Mark";
// A mark is hexadecimal digits, at most this long.
inline constexpr size_t kMaxScanMark = 128;
bool ValidScanMark(std::string_view mark);

struct Item {
    enum class Kind { Body, Attachment };
    Kind kind = Kind::Body;
    std::string content;      // transfer-decoded bytes
    std::u16string fileName;  // attachments only
    std::string mimeType;     // "type/subtype", lower case
    std::string charset;      // of text parts, lower case; empty when none
    ULONG codePage = 0;       // the charset's code page, 0 when unknown

    // What the plug-in did.
    bool contentReplaced = false;
    std::optional<std::u16string> newFileName;
    std::optional<std::string> newMimeType;
    bool blocked = false;
    // The plug-in's mark on the object, kept in the part's header.
    std::string mark;
    std::optional<std::string> newMark;

    bool Changed() const { return contentReplaced || newFileName || newMimeType || newMark; }

    // Where the item sits: the MIME object, and its parent multipart with the index
    // (null parent for the message's own top part).
    GMimeObject* object = nullptr;
    GMimeMultipart* parent = nullptr;
    int index = 0;

    // A file uuencoded inside the text of another item (as mail clients show it, an
    // attachment of its own): the index of that item and where the encoded block
    // lies in its content, the begin line included. -1 for every other item.
    int source = -1;
    size_t spanStart = 0, spanEnd = 0, beginLineEnd = 0;
    // The item's text was edited by the host (a uuencoded block taken out): its
    // charset stays.
    bool hostEdited = false;
};

// A uuencoded file in a text: the block from its begin line to its end line.
struct UuBlock {
    size_t start = 0, end = 0, beginLineEnd = 0;
    std::string mode, name;
    std::string bytes;
};
// The uuencoded files of a text, at most `max` of them. A line may decode to more
// bytes than it holds (encoders drop the blanks that end a line, so a line of one
// character stands for 45 zero bytes): the files decode to at most `maxBytes` bytes in
// all, and *cut (when given) says that more were left undecoded.
std::vector<UuBlock> FindUuBlocks(std::string_view text, size_t max, size_t maxBytes,
                                  bool* cut = nullptr);

// The encoding a Content-Transfer-Encoding value stands for as mail clients read it:
// case, blanks, quotes, '-' and '_' aside ("base-64", "\"base64\"", "Quoted_Printable",
// "x-uue"). GMIME's default encoding (0) when it names none of the decoded ones.
int LenientEncoding(const char* value);

struct Envelope {
    std::u16string subject;
    std::u16string senderName;
    std::u16string senderAddress;
    std::u16string representingName;
    std::u16string representingAddress;
    std::u16string to;  // display names joined by "; "
    std::u16string cc;
    std::u16string firstRecipientName;
    std::u16string firstRecipientAddress;
    std::optional<FILETIME> submitTime;  // the Date header, UTC
};

class MailMessage {
public:
    // Never fails: unparsable text becomes one body item of the raw bytes.
    static std::unique_ptr<MailMessage> Parse(std::string text);
    // The message file at `path` (at most maxBytes), read straight into the buffer
    // GMime parses; the errno value of the read when it cannot be read (EFBIG for a
    // file larger than maxBytes). `modified`, when given, gets the file's modification
    // time (UTC).
    static platform::Result<std::unique_ptr<MailMessage>, int> ReadFile(
        const std::string& path, size_t maxBytes, FILETIME* modified = nullptr);
    // The same in the C library's form: null, with errno set.
    static std::unique_ptr<MailMessage> ParseFile(const std::string& path, size_t maxBytes);
    ~MailMessage();
    MailMessage(const MailMessage&) = delete;
    MailMessage& operator=(const MailMessage&) = delete;

    std::vector<Item>& items() { return m_items; }
    const Envelope& envelope() const { return m_envelope; }
    // True when GMime parsed the text as a message (false: the raw fall-back item).
    bool parsed() const { return m_message != nullptr; }
    // The message has more items than kMaxItems or multiparts nested deeper than
    // kMaxDepth: what lies beyond is not among the items, so the message as a whole
    // cannot be called scanned.
    bool limitHit() const { return m_limitHit; }

    // The top part of the message was blocked: the message must be withheld whole.
    bool WholeMessageBlocked() const;
    bool AnyChange() const;
    // The text of the message with every change applied. Only meaningful when
    // AnyChange() and not WholeMessageBlocked().
    std::string Serialize();

private:
    MailMessage() = default;
    void Collect(GMimeObject* object, GMimeMultipart* parent, int index, int depth);
    void ApplyItem(Item& item);
    // The changes the plug-in made to uuencoded files, written into the text of the
    // items that hold them.
    void FoldUuChanges();
    void AddUuItems(size_t base);
    // Parses the bytes of `text`, which it takes over.
    static std::unique_ptr<MailMessage> ParseBytes(GByteArray* text);

    GMimeMessage* m_message = nullptr;
    std::vector<Item> m_items;
    Envelope m_envelope;
    bool m_limitHit = false;
};

using platform::DecodeBase64;

// The Windows code page that a MIME charset name stands for; 0 when unknown.
ULONG CodePageOfCharset(std::string_view charset);
// A header text for a property: UTF-8 to UTF-16, control characters other than tab
// turned into blanks, cut to kMaxHeaderText.
std::u16string HeaderText(const char* utf8);

}  // namespace storehost
