// The mail library's message object (CDO.Message): a message opened from a stream
// through its data source, its subject and header fields, and a save that writes the
// whole message back. The message is kept as its exact bytes (rawmessage.h) and only
// the fields changed through the object are rewritten; GMime decodes and encodes the
// RFC 2047 words and folds the rewritten fields.
#include "platform/cdo.h"
// (GLib's TRUE and FALSE must come after the platform's.)

#include <gmime/gmime.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/comobj.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "rawmessage.h"

namespace platform::mail {
namespace {

// A message larger than this is refused at open: the object holds it in memory.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
constexpr std::string_view kMailHeaderUrn = "urn:schemas:mailheader:";

template <class T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

GMimeParserOptions* ParserOptions() {
    // Undeclared 8-bit header text on this system's mail is UTF-8 or, failing that,
    // the platform's ANSI page.
    static GMimeParserOptions* options = [] {
        g_mime_init();
        GMimeParserOptions* o = g_mime_parser_options_new();
        const char* fallback[] = {"UTF-8", "windows-1251", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, fallback);
        return o;
    }();
    return options;
}

// The header name a field name stands for ("urn:schemas:mailheader:subject" or
// "subject"); empty when it names no valid header.
std::string HeaderName(BSTR name) {
    if (!name) return {};
    std::string n = ToUtf8(std::u16string_view(name, SysStringLen(name)));
    if (platform::AsciiLower(n.substr(0, kMailHeaderUrn.size())) == kMailHeaderUrn)
        n.erase(0, kMailHeaderUrn.size());
    return RawMessage::ValidName(n) ? platform::AsciiLower(n) : std::string();
}

std::u16string DecodeValue(const std::string& raw) {
    GText unfolded(g_mime_utils_header_unfold(raw.c_str()));
    if (!unfolded) return {};
    GText text(g_mime_utils_header_decode_text(ParserOptions(), unfolded.get()));
    return text ? ToUtf16(text.get()) : std::u16string();
}

// "Name: value" with the value encoded as RFC 2047 words where it is not plain ASCII,
// folded, continuation lines separated by "\n". Control characters (line ends first
// of all) cannot reach the header: each becomes a blank.
std::string FoldedField(std::string_view name, std::u16string_view value) {
    std::string text = ToUtf8(value);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    ParserOptions();  // GMime initialised
    GText encoded(g_mime_utils_header_encode_text(nullptr, text.c_str(), nullptr));
    std::string field = std::string(name) + ": " + (encoded ? encoded.get() : "");
    GText folded(g_mime_utils_unstructured_header_fold(nullptr, nullptr, field.c_str()));
    std::string out = folded ? folded.get() : field;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The name a header is written with when the object adds it.
std::string DisplayName(const std::string& lower) {
    if (lower == "subject") return "Subject";
    return lower;
}

class CdoMessage final : public ComObject<CdoMessage, ICdoMessage, ICdoDataSource, ICdoFields> {
public:
    // ICdoMessage
    HRESULT get_Subject(BSTR* subject) override {
        if (!subject) return E_POINTER;
        std::lock_guard lock(mu_);
        std::optional<std::string> raw = message_.RawValue("subject");
        std::u16string text = raw ? DecodeValue(*raw) : std::u16string();
        *subject = SysAllocStringLen(text.data(), UINT(text.size()));
        return *subject ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT put_Subject(BSTR subject) override {
        std::lock_guard lock(mu_);
        message_.SetField("Subject",
                          FoldedField("Subject", std::u16string_view(subject ? subject : u"",
                                                                     SysStringLen(subject))));
        pending_.erase("subject");
        return S_OK;
    }
    HRESULT get_Fields(ICdoFields** fields) override {
        if (!fields) return E_POINTER;
        return QueryInterface(IID_ICdoFields, reinterpret_cast<void**>(fields));
    }
    HRESULT get_DataSource(ICdoDataSource** source) override {
        if (!source) return E_POINTER;
        return QueryInterface(IID_ICdoDataSource, reinterpret_cast<void**>(source));
    }

    // ICdoDataSource
    HRESULT OpenObject(IUnknown* source, BSTR interfaceName) override {
        if (!source) return E_POINTER;
        if (!interfaceName ||
            !EqualsNoCase(std::u16string_view(interfaceName, SysStringLen(interfaceName)),
                          u"IStream"))
            return E_INVALIDARG;
        ComPtr<IStream> stream;
        if (FAILED(source->QueryInterface(IID_IStream, stream.put_void())) || !stream)
            return E_NOINTERFACE;
        LARGE_INTEGER zero{};
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        std::string bytes;
        char buffer[65536];
        for (;;) {
            ULONG got = 0;
            hr = stream->Read(buffer, sizeof buffer, &got);
            if (FAILED(hr)) return hr;
            if (got == 0) break;
            if (got > sizeof buffer || bytes.size() + got > kMaxMessageBytes) return E_OUTOFMEMORY;
            bytes.append(buffer, got);
        }
        std::lock_guard lock(mu_);
        message_ = RawMessage::Parse(bytes);
        pending_.clear();
        stream_ = std::move(stream);
        return S_OK;
    }
    HRESULT Save() override {
        std::lock_guard lock(mu_);
        if (!stream_) return E_UNEXPECTED;
        std::string bytes = message_.Serialize();
        if (bytes.size() > kMaxMessageBytes) return E_OUTOFMEMORY;
        LARGE_INTEGER zero{};
        HRESULT hr = stream_->Seek(zero, STREAM_SEEK_SET, nullptr);
        std::size_t done = 0;
        while (SUCCEEDED(hr) && done < bytes.size()) {
            ULONG wrote = 0;
            hr = stream_->Write(bytes.data() + done, ULONG(bytes.size() - done), &wrote);
            if (SUCCEEDED(hr) && wrote == 0) hr = STG_E_WRITEFAULT;
            done += wrote;
        }
        if (FAILED(hr)) return hr;
        // A shorter message must not keep the tail of the longer one it replaced.
        ULARGE_INTEGER size{};
        size.QuadPart = bytes.size();
        hr = stream_->SetSize(size);
        if (FAILED(hr)) return hr;
        return stream_->Commit(STGC_DEFAULT);
    }

    // ICdoFields
    HRESULT get_Item(BSTR name, VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        std::string header = HeaderName(name);
        if (header.empty()) return E_INVALIDARG;
        std::lock_guard lock(mu_);
        std::u16string text;
        if (auto it = pending_.find(header); it != pending_.end()) {
            if (!it->second) return S_OK;
            text = *it->second;
        } else {
            std::optional<std::string> raw = message_.RawValue(header);
            if (!raw) return S_OK;
            text = DecodeValue(*raw);
        }
        value->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
        if (!value->bstrVal) return E_OUTOFMEMORY;
        value->vt = VT_BSTR;
        return S_OK;
    }
    HRESULT put_Item(BSTR name, const VARIANT* value) override {
        if (!value) return E_POINTER;
        std::string header = HeaderName(name);
        if (header.empty()) return E_INVALIDARG;
        std::optional<std::u16string> text;
        if (value->vt != VT_EMPTY && value->vt != VT_NULL) {
            VARIANT s;
            VariantInit(&s);
            HRESULT hr = VariantChangeType(&s, value, 0, VT_BSTR);
            if (FAILED(hr)) return hr;
            text = std::u16string(s.bstrVal ? s.bstrVal : u"", SysStringLen(s.bstrVal));
            VariantClear(&s);
        }
        std::lock_guard lock(mu_);
        pending_[header] = std::move(text);
        return S_OK;
    }
    HRESULT Update() override {
        std::lock_guard lock(mu_);
        for (auto& [header, text] : pending_) {
            if (text)
                message_.SetField(header, FoldedField(DisplayName(header), *text));
            else
                message_.RemoveField(header);
        }
        pending_.clear();
        return S_OK;
    }

private:
    std::mutex mu_;
    RawMessage message_;
    ComPtr<IStream> stream_;
    // Field changes waiting for Update: a value, or none to remove the field.
    std::map<std::string, std::optional<std::u16string>> pending_;
};

const ClassEntry kClasses[] = {
    {&CLSID_CdoMessage, &NewFactory<CdoMessage>},
};

}  // namespace
}  // namespace platform::mail

TVG_COM_SERVER(platform::mail::kClasses, 101)
