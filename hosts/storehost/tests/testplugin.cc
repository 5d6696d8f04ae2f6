// A scanning plug-in for the store host's tests. It asks for the properties a real
// plug-in asks for, records what it saw in the file named by TVG_TEST_PLUGIN_LOG (one
// line per item), and answers by markers in the item's content.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/text.h"
#include "platform/vsapi.h"

using namespace vsapi;

namespace {

// VirusScanInit2 stores the host's allocator in a global and hands back a 16-byte context, which
// VirusScanTerm2 frees. A scan in between asks for seven properties, reads the whole content into
// memory, writes its log line and then sets a verdict from the markers. Init has to run first,
// because a scan returns its property array through the stored allocator. Scans may overlap: a
// mutex guards the log, and atomics count the calls under way.
HostAllocator* g_allocator = nullptr;
std::mutex g_logLock;
std::atomic<int> g_atOnce{0}, g_mostAtOnce{0};

// A property whose tag does not carry the Unicode type in its low 16 bits, or whose pointer is
// null, becomes "-", so the log line keeps its seven columns.
std::string Utf8(const PropValue& v) {
    if ((v.ulPropTag & 0xFFFF) != PT_UNICODE || !v.Value.lpszW) return "-";
    return platform::ToUtf8(v.Value.lpszW);
}

void Record(const std::string& line) {
    const char* path = std::getenv("TVG_TEST_PLUGIN_LOG");
    if (!path) return;
    // The lock covers opening, appending and closing, so lines from scans on different threads do
    // not mix.
    std::lock_guard lock(g_logLock);
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void SetText(HostObject* object, ULONG tag, const char16_t* text) {
    PropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<WCHAR*>(text);
    object->SetProp(&v);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT VirusScanInit2(
    ULONG, ULONG version, HostAllocator* allocator, ULONG vendorSize, char* vendor, ULONG* product,
    void** context) {
    if (version < kInterfaceVersion) return 0x80040110;
    g_allocator = allocator;
    std::snprintf(vendor, vendorSize, "Test plug-in");
    *product = 7;
    *context = allocator->Allocate(16);
    return S_OK;
}

extern "C" __attribute__((visibility("default"))) HRESULT VirusScanAndClean2(void* context,
                                                                             HostObject* object,
                                                                             LONG* result, ULONG,
                                                                             ULONG) {
    if (!context || !object || !result) return E_INVALIDARG;
    const int atOnce = ++g_atOnce;
    // A failed exchange loads the current peak into most, so the loop ends once another thread has
    // stored an equal or higher one. With atOnce 3 and a peak of 2 it stores 3; with a peak of 4
    // it stores nothing.
    for (int most = g_mostAtOnce;
         atOnce > most && !g_mostAtOnce.compare_exchange_weak(most, atOnce);) {
    }
    // The destructor lowers the count on every return below, the error returns included.
    struct Leave {
        ~Leave() { --g_atOnce; }
    } leave;
    // The order matters: the results are read by position, so props[3] is the size and props[6]
    // the database name.
    const ULONG tags[] = {PR_SUBJECT,      PR_SENDER_EMAIL_ADDRESS, PR_ATTACH_LONG_FILENAME,
                          PR_CONTENT_SIZE, PR_DISPLAY_TO,           PR_ATTACH_MIME_TAG,
                          PR_DATABASE_NAME};
    PropValue* props = nullptr;
    if (object->GetProps(7, tags, &props) != 0) return E_FAIL;
    std::string content;
    char buf[8192];
    for (ULONG off = 0;;) {
        ULONG n = 0;
        if (object->Read(off, buf, sizeof buf, &n) != 0) {
            g_allocator->FreeProps(7, props);
            return E_FAIL;
        }
        if (n == 0) break;
        content.append(buf, n);
        off += n;
    }
    LONG size = (props[3].ulPropTag == PR_CONTENT_SIZE) ? props[3].Value.l : -1;
    Record(Utf8(props[0]) + "|" + Utf8(props[1]) + "|" + Utf8(props[2]) + "|" +
           std::to_string(size) + "|" + Utf8(props[4]) + "|" + Utf8(props[5]) + "|" +
           Utf8(props[6]));
    // The log line already holds copies of the texts; props must not be read after this.
    g_allocator->FreeProps(7, props);

    *result = kLeave;
    if (content.find("X-TEST-SLOW") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This comes before the verdict markers, so content with both X-TEST-FAIL and X-TEST-DELETE
    // fails and the result stays kLeave.
    if (content.find("X-TEST-FAIL") != std::string::npos) return E_FAIL;
    if (content.find("X-TEST-DELETE") != std::string::npos) {
        *result = kDeleteMessage;
    } else if (content.find("X-TEST-BLOCK") != std::string::npos) {
        *result = kBlock;
    } else if (content.find("X-TEST-REPLACE") != std::string::npos) {
        object->ResetContent();
        const char text[] = "Replaced by the test plug-in.\r\n";
        ULONG written = 0;
        object->Write(0, text, sizeof text - 1, &written);
        SetText(object, PR_ATTACH_MIME_TAG, u"text/plain");
        SetText(object, PR_ATTACH_LONG_FILENAME, u"notice/../x.txt");
        *result = kChanged;
    } else if (content.find("X-TEST-SCRIBBLE") != std::string::npos) {
        // Writes but says "leave": the host must not keep the write.
        object->ResetContent();
        *result = kLeave;
    }
    return S_OK;
}

// The most calls that were under way at once since the last call of this.
extern "C" __attribute__((visibility("default"))) int TestMostCallsAtOnce() {
    return g_mostAtOnce.exchange(0);
}

extern "C" __attribute__((visibility("default"))) HRESULT VirusScanTerm2(void* context) {
    if (context && g_allocator) g_allocator->Free(context);
    return S_OK;
}
