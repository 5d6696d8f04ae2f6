// Whatever a sender writes goes through the parser, the properties the plug-in asks
// for, and a rewrite of the message; taken as base64 text, it decodes exactly as
// GMime's own decoder would.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message.h"
#include "plugin.h"

// After the platform's headers: GLib defines TRUE and FALSE as macros.
#include <gmime/gmime.h>

namespace {

void CheckBase64(const std::string& text) {
    GMimeStream* source = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
    GMimeDataWrapper* wrapper =
        g_mime_data_wrapper_new_with_stream(source, GMIME_CONTENT_ENCODING_BASE64);
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, out);
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    const std::string expected(reinterpret_cast<const char*>(a->data), a->len);
    g_object_unref(out);
    g_object_unref(wrapper);
    g_object_unref(source);
    if (storehost::DecodeBase64(text) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ULONG kTags[] = {
        0x67FF001F, 0x8006001F, 0x661C001F, 0x66B5001F, 0x10F3001F, 0x0037001F, 0x0C1A001F,
        0x0C1E001F, 0x0C1F001F, 0x0042001F, 0x0064001F, 0x0065001F, 0x0040001F, 0x0075001F,
        0x0076001F, 0x0E04001F, 0x0E97001F, 0x0E03001F, 0x0E98001F, 0x0E060040, 0x00390040,
        0x3001001F, 0x3707001F, 0x00090003, 0x370E001F, 0x3FFD0003, 0x37090102, 0x0E85001E,
        0x0E860003, 0x0E870003, 0x0E88001E};
    const std::string text(reinterpret_cast<const char*>(data), size);
    storehost::InitMime();
    CheckBase64(text);
    auto message = storehost::MailMessage::Parse(text);
    storehost::Allocator allocator;
    storehost::StoreInfo info;
    size_t n = 0;
    for (storehost::Item& item : message->items()) {
        storehost::HostItem object(item, message->envelope(), info, allocator, 1 << 20);
        vsapi::PropValue* props = nullptr;
        if (object.GetProps(31, kTags, &props) == 0) allocator.FreeProps(31, props);
        char buf[64];
        ULONG read = 0;
        object.Read(0, buf, sizeof buf, &read);
        // Every other item is changed, every third taken out.
        if (n % 2 == 0) {
            object.ResetContent();
            ULONG written = 0;
            object.Write(0, "replaced\r\n", 10, &written);
            vsapi::PropValue v{};
            v.ulPropTag = vsapi::PR_ATTACH_LONG_FILENAME;
            v.Value.lpszW = const_cast<WCHAR*>(u"notice.txt");
            object.SetProp(&v);
        }
        if (n % 3 == 2) item.blocked = true;
        ++n;
    }
    if (message->AnyChange() && !message->WholeMessageBlocked()) {
        std::string again = message->Serialize();
        storehost::MailMessage::Parse(std::move(again));
    }
    return 0;
}
