// The front end's record set: the storage's, with resending and sending for analysis.
#include "recordcommands.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/savename.h"
#include "common/logevent.h"
#include "common/notify/addressresolver.h"
#include "common/notify/cdotransport.h"
#include "platform/registry.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace backup {

namespace {

using platform::ComPtr;

// Attaches a description to a failure and returns `hr` unchanged, so that callers can write
// `return SetError(...)`. The description becomes the calling thread's current error object. When
// that object cannot be made, the code still goes back, only without text.
HRESULT SetError(HRESULT hr, const std::u16string& text) {
    ComPtr<ICreateErrorInfo> ce;
    if (SUCCEEDED(CreateErrorInfo(ce.put()))) {
        ce->SetGUID(IID_IVaultRecordset);
        ce->SetSource(const_cast<LPOLESTR>(u"TVG4Exchange.BackupVault"));
        ce->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        ComPtr<IErrorInfo> ei;
        if (SUCCEEDED(ce.As(&ei))) SetErrorInfo(0, ei.get());
    }
    return hr;
}

// Compares the whole value, not single bits: a status that combined two of these would not match.
bool IsSpamStatus(LONG status) {
    return status == LONG(kVaultStatusSpam) || status == LONG(kVaultStatusProbableSpam) ||
           status == LONG(kVaultStatusFormal) || status == LONG(kVaultStatusObscene);
}

// What the commands need of the current record.
struct Current {
    // Copied out by Read, so the commands no longer depend on the storage's current position for
    // these fields.
    std::u16string name, from, to, subject;
    LONG status = 0, itemType = 0;
};

// Strips spaces and tabs only. A blank string must be caught before substr, which throws when its
// start is npos.
std::u16string Trim(std::u16string_view s) {
    std::size_t b = s.find_first_not_of(u" \t"), e = s.find_last_not_of(u" \t");
    return b == std::u16string_view::npos ? std::u16string()
                                          : std::u16string(s.substr(b, e - b + 1));
}

// The envelope recipients as the SMTP filter stored them: addresses separated by ';'
// (or ','). What is not an address is left out.
std::vector<std::u16string> Recipients(std::u16string_view list) {
    std::vector<std::u16string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != u';' && list[i] != u',') continue;
        std::u16string r = Trim(list.substr(start, i - start));
        // Front and back can match only when there are at least two characters, so size() - 2 does
        // not wrap; "<>" becomes empty. An address listed twice stays in twice.
        if (!r.empty() && r.front() == u'<' && r.back() == u'>') r = r.substr(1, r.size() - 2);
        if (notify::IsMailAddress(r)) out.push_back(std::move(r));
        start = i + 1;
    }
    return out;
}

// A missing value and a blank one both come back empty, so callers need only the one test.
std::u16string Setting(const char16_t* value) {
    auto v = platform::reg::GetString(HKEY_LOCAL_MACHINE, kBackupSettingsKey, value);
    return v ? Trim(*v) : std::u16string();
}

std::u16string DefaultSender() {
    char host[256] = {};
    // One byte less than the array is offered, so the last zero stays in place even if a long host
    // name is cut without a terminator.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return u"tvg4exchange@localhost";
    return u"tvg4exchange@" + platform::ToUtf16(host);
}

// Reads the stream from its start into `out`, at most `limit` bytes; false with
// ERROR_FILE_TOO_LARGE in *hr when there is more.
bool ReadAll(IStream* s, unsigned long long limit, std::string* out, HRESULT* hr) {
    LARGE_INTEGER zero{};
    *hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    // The stream is read in blocks of 1 MiB; a read of zero bytes marks its end.
    std::vector<char> buf(1 << 20);
    while (SUCCEEDED(*hr)) {
        ULONG n = 0;
        *hr = s->Read(buf.data(), ULONG(buf.size()), &n);
        if (FAILED(*hr) || n == 0) break;
        // Tested before appending, so `out` does not grow past the limit. With kMaxResendBytes,
        // 67108864 bytes still pass and one more fails.
        if (out->size() + n > limit) {
            *hr = HRESULT_FROM_WIN32(223);  // ERROR_FILE_TOO_LARGE
            return false;
        }
        out->append(buf.data(), n);
    }
    return SUCCEEDED(*hr);
}

// Copies the stream to `path` (created new, owner only) a block at a time.
HRESULT CopyToFile(IStream* s, const std::string& path) {
    // O_EXCL makes the call fail when the name already exists, even as a symbolic link, so nothing
    // already there is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return HRESULT_FROM_WIN32(ERROR_CANNOT_MAKE);
    LARGE_INTEGER zero{};
    HRESULT hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::vector<char> buf(1 << 20);
    while (SUCCEEDED(hr)) {
        ULONG n = 0;
        hr = s->Read(buf.data(), ULONG(buf.size()), &n);
        if (FAILED(hr) || n == 0) break;
        // write may take less than it was offered, so the rest is offered again: after 1000000 of
        // 1048576 bytes, 48576 are left.
        for (ULONG done = 0; done < n;) {
            ssize_t w = ::write(fd, buf.data() + done, n - done);
            // Zero counts as a failure too, or the loop could spin without progress. The break
            // leaves only the inner loop; the failed `hr` then ends the outer one.
            if (w <= 0) {
                hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
                break;
            }
            done += ULONG(w);
        }
    }
    // Some write errors show up only at close, so its result counts. The descriptor is closed on
    // every path from here up, and an earlier error is kept in preference to this one.
    if (::close(fd) != 0 && SUCCEEDED(hr)) hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    // Other success codes, such as S_FALSE from a last short read, are reported as S_OK.
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Forwards the browsing and deleting calls to m_inner and adds the two mail commands. It keeps no
// position of its own: a command acts on the record where the caller's last move left the storage.
// Each command copies the record's fields with Read, fetches the content with GetObjectStream and
// hands both to a CDOTransport.
class CRecordCommands
    : public platform::ComObject<CRecordCommands, IVaultRecordset, ISupportErrorInfo> {
public:
    explicit CRecordCommands(IVaultRecordset* inner) : m_inner(inner) {}

    HRESULT GetRecordCount(LONG* count) override { return m_inner->GetRecordCount(count); }
    HRESULT MoveFirst() override { return m_inner->MoveFirst(); }
    HRESULT MoveTo(LONG index) override { return m_inner->MoveTo(index); }
    HRESULT MoveNext() override { return m_inner->MoveNext(); }
    HRESULT IsEOF(VARIANT_BOOL* eof) override { return m_inner->IsEOF(eof); }
    HRESULT GetPosition(LONG* index) override { return m_inner->GetPosition(index); }
    HRESULT GetFieldValue(BSTR name, VARIANT* value) override {
        return m_inner->GetFieldValue(name, value);
    }
    HRESULT GetObjectId(GUID* id) override { return m_inner->GetObjectId(id); }
    HRESULT GetObjectStream(IStream** stream) override { return m_inner->GetObjectStream(stream); }
    HRESULT Requery() override { return m_inner->Requery(); }
    HRESULT DeleteCurrent() override { return m_inner->DeleteCurrent(); }
    HRESULT DeleteBlocks(const RecordBlock* blocks, LONG count,
                         IVaultBlockDeleteProgress* progress) override {
        return m_inner->DeleteBlocks(blocks, count, progress);
    }
    HRESULT CancelBlockDelete() override { return m_inner->CancelBlockDelete(); }
    // Names the same interface that SetError stamps on its descriptions, so a client that asks
    // first knows the error object applies.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IID_IVaultRecordset ? S_OK : S_FALSE;
    }

    // An unreadable record or one of the wrong kind is refused without an event. From the
    // recipient check on, every failure goes through Logged, which writes the event and sets the
    // description.
    HRESULT ResendToRecipients() override {
        Current c;
        HRESULT hr = Read(&c);
        if (FAILED(hr)) return hr;
        if (!IsSpamStatus(c.status) || c.itemType != LONG(kVaultItemMessage))
            return SetError(E_INVALIDARG,
                            u"Only a whole message that the anti-spam filter stopped can be sent "
                            u"to its recipients");
        notify::MailEnvelope mail;
        // Built from the stored envelope field, not from the message's headers. The check for an
        // empty list comes before the content is read.
        mail.recipients = Recipients(c.to);
        if (mail.recipients.empty())
            return Logged(kEvtResendFailed, c, E_INVALIDARG,
                          u"The message has no recipient address to send it to");
        // The stored sender, or the null sender when it is no address.
        if (notify::IsMailAddress(c.from)) mail.sender = c.from;
        ComPtr<IStream> content;
        hr = m_inner->GetObjectStream(content.put());
        if (SUCCEEDED(hr) && !ReadAll(content.get(), kMaxResendBytes, &mail.data, &hr) &&
            hr == HRESULT_FROM_WIN32(223))
            return Logged(kEvtResendFailed, c, hr, u"The message is too large to be sent again");
        if (FAILED(hr))
            return Logged(kEvtResendFailed, c, hr, u"The stored message could not be read");
        notify::CDOTransport transport;
        hr = transport.Init();
        if (SUCCEEDED(hr)) hr = transport.SendComposed(mail);
        if (FAILED(hr))
            return Logged(kEvtResendFailed, c, hr,
                          u"The mail relay did not take the message for its recipients");
        // Joined from the addresses actually used, so the event leaves out entries that Recipients
        // dropped.
        std::u16string list;
        for (const auto& r : mail.recipients) list += (list.empty() ? u"" : u";") + r;
        logevent::Report(kEvtMessageResent, {Name(c), mail.sender, list});
        return S_OK;
    }

    // Takes any kind of object, whatever its status. The settings are read on each call, so a
    // change applies to the next one, and they are checked before the folder is made, so those
    // refusals leave nothing to clean up.
    HRESULT SendForAnalysis() override {
        Current c;
        HRESULT hr = Read(&c);
        if (FAILED(hr)) return hr;
        const std::u16string address = Setting(kAnalysisAddressValue);
        if (address.empty())
            return SetError(kErrorNoAnalysisAddress,
                            u"No address to send objects for analysis to is set (the "
                            u"AnalysisAddress setting of the backup store)");
        if (!notify::IsMailAddress(address))
            return SetError(E_INVALIDARG,
                            u"The AnalysisAddress setting of the backup store is no mail address");
        std::u16string sender = Setting(kAnalysisSenderValue);
        if (sender.empty()) sender = DefaultSender();

        // The object goes as a file named as it was stored (its base name only), in a
        // folder of this call's own.
        char folder[] = "/tmp/tvg-analysis-XXXXXX";
        // mkdtemp writes the chosen name back into `folder`, which is why it is an array and not a
        // pointer to a literal. The new folder is open to its owner only.
        if (!mkdtemp(folder)) return SetError(E_FAIL, u"No folder for the object could be made");
        std::u16string fileName = SafeSaveName(c.name);
        // Names such as "" or ".." come out of SafeSaveName empty and would leave the path naming
        // the folder itself.
        if (fileName.empty())
            fileName = c.itemType == LONG(kVaultItemMessage) ? u"message.eml" : u"object.bin";
        const std::string path = std::string(folder) + "/" + platform::ToUtf8(fileName);
        ComPtr<IStream> content;
        hr = m_inner->GetObjectStream(content.put());
        if (SUCCEEDED(hr)) hr = CopyToFile(content.get(), path);
        // The file holds the content now, so the storage's stream is not kept open while the mail
        // is sent.
        content.reset();
        if (SUCCEEDED(hr)) {
            notify::CDOTransport transport;
            hr = transport.Init();
            const std::u16string subject = u"Object for analysis: " + Name(c);
            const std::u16string body = u"Object: " + Name(c) + u"\r\nSender: " + c.from +
                                        u"\r\nRecipients: " + c.to + u"\r\nSubject: " + c.subject +
                                        u"\r\n";
            // The transport is given a path, so the file has to stay until Send has returned; it
            // is removed after this block.
            if (SUCCEEDED(hr)) hr = transport.AddAttachment(platform::ToUtf16(path).c_str());
            if (SUCCEEDED(hr)) {
                // NotifyMessage receives bare pointers, so these strings must outlive the Send
                // call.
                platform::Bstr from(sender.c_str()), to(address.c_str()), subj(subject.c_str()),
                    text(body.c_str());
                hr = transport.Send(NotifyMessage(0, from.get(), to.get(), subj.get(), text.get()));
            }
        }
        ::unlink(path.c_str());
        ::rmdir(folder);
        // No step since mkdtemp returns early, so success and failure both pass the removal above.
        // The file goes first, because rmdir takes only an empty folder.
        if (FAILED(hr)) {
            logevent::Report(kEvtAnalysisFailed, {Name(c), address, hr});
            return SetError(hr, u"The object could not be sent for analysis to " + address);
        }
        logevent::Report(kEvtSentForAnalysis, {Name(c), address});
        return S_OK;
    }

private:
    // Stops at the first field that fails and sets the description itself, so the commands just
    // return the code.
    HRESULT Read(Current* c) {
        // A value that is no string, such as VT_NULL, is no error here: the field stays empty.
        auto text = [&](const char16_t* field, std::u16string* out) {
            platform::Bstr n(field);
            VARIANT v;
            VariantInit(&v);
            HRESULT hr = m_inner->GetFieldValue(n.get(), &v);
            if (SUCCEEDED(hr) && v.vt == VT_BSTR)
                *out = std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
            VariantClear(&v);
            return hr;
        };
        // Converts whatever numeric type the storage gives to a LONG. Unlike in `text`, a value
        // that does not convert, such as VT_NULL, fails the whole Read.
        auto number = [&](const char16_t* field, LONG* out) {
            platform::Bstr n(field);
            VARIANT v;
            VariantInit(&v);
            HRESULT hr = m_inner->GetFieldValue(n.get(), &v);
            if (SUCCEEDED(hr)) {
                VARIANT l;
                VariantInit(&l);
                hr = VariantChangeType(&l, &v, 0, VT_I4);
                if (SUCCEEDED(hr)) *out = l.lVal;
            }
            VariantClear(&v);
            return hr;
        };
        HRESULT hr = text(u"source_file_name", &c->name);
        if (SUCCEEDED(hr)) hr = text(u"msg_from", &c->from);
        if (SUCCEEDED(hr)) hr = text(u"msg_to", &c->to);
        if (SUCCEEDED(hr)) hr = text(u"msg_subject", &c->subject);
        if (SUCCEEDED(hr)) hr = number(u"status", &c->status);
        if (SUCCEEDED(hr)) hr = number(u"item_type", &c->itemType);
        return FAILED(hr) ? SetError(hr, u"The current record could not be read") : S_OK;
    }
    // An object stored without a name appears under its subject in events and in the analysis
    // mail.
    static std::u16string Name(const Current& c) { return c.name.empty() ? c.subject : c.name; }
    HRESULT Logged(DWORD id, const Current& c, HRESULT hr, const std::u16string& text) {
        logevent::Report(id, {Name(c), c.from, c.to, hr});
        return SetError(hr, text);
    }

    // Set once by the constructor; WrapRecordset has ruled out null, so the forwarding methods do
    // not test it.
    ComPtr<IVaultRecordset> m_inner;
};

}  // namespace

// `*out` is cleared before the object is made, so a caller finds null there when creation fails.
HRESULT WrapRecordset(IVaultRecordset* storage, IVaultRecordset** out) {
    if (!storage || !out) return E_POINTER;
    *out = nullptr;
    CRecordCommands* c = nullptr;
    HRESULT hr = CRecordCommands::CreateObject(&c, storage);
    if (FAILED(hr)) return hr;
    *out = c;
    return S_OK;
}

}  // namespace backup
