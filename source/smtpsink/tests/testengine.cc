// SmtpTestEngine: an anti-spam engine library for the SMTP road test, with the exports
// every engine library offers. The category it answers is written in the message:
// the header "X-Test-Category: N" gives category N, "X-Test-Fail: yes" answers a scan
// error, anything else category 0. It takes the envelope lines up to "DATA" the way
// the anti-spam engine does, and keeps the last object it was given in the file
// smtptestengine/last below the machine root, so the test sees what the engine saw.
//
// Thread-safety: checks may run on any thread; writing the file is serialised.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "enginehost/engineapi.h"
#include "platform/com.h"
#include "platform/root.h"

namespace {

std::atomic<bool> g_started{false};
std::mutex g_fileLock;

// The value of a header of the message (after the envelope), or empty.
std::string Header(const std::string& content, const std::string& name) {
    std::size_t data = content.find("\nDATA\n");
    std::size_t at = data == std::string::npos ? 0 : data + 6;
    std::size_t end = content.find("\n\n", at);
    std::string head = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::size_t pos = ("\n" + head).find("\n" + name + ":");
    if (pos == std::string::npos) return {};
    std::size_t value = pos + name.size() + 1;
    std::size_t eol = head.find('\n', value);
    std::string v = head.substr(value, eol == std::string::npos ? std::string::npos : eol - value);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

void Keep(const std::string& content) {
    std::lock_guard lock(g_fileLock);
    std::string dir = platform::MachineRoot() + "/smtptestengine";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string tmp = dir + "/last.tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        std::filesystem::rename(tmp, dir + "/last", ec);
    }
}

}  // namespace

TVG_ENGINE_EXPORT int init() {
    g_started = true;
    return 0;
}
namespace {
int AcceptSubset(IUnknown*) {
    return 0;
}
}  // namespace

TVG_ENGINE_COMMON_EXPORTS(kSpamEngineSubsetId, AcceptSubset)
TVG_ENGINE_EXPORT int cancelCurrentTask() {
    return 0;
}
TVG_ENGINE_EXPORT_SHUTDOWN(TestEngineShutdown);
int TestEngineShutdown() {
    g_started = false;
    return 0;
}
TVG_ENGINE_EXPORT int reloadBases() {
    return 0;
}

TVG_ENGINE_EXPORT int processStream(IStream* stream, DWORD context, DWORD, ScanResultT** result) {
    if (!stream || !result) return E_INVALIDARG;
    *result = nullptr;
    if (!g_started) return E_UNEXPECTED;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string content;
    char buf[8192];
    for (;;) {
        ULONG got = 0;
        if (FAILED(stream->Read(buf, sizeof buf, &got)) || got == 0) break;
        content.append(buf, got);
    }
    Keep(content);
    auto* r = static_cast<ScanResultT*>(CoTaskMemAlloc(sizeof(ScanResultT)));
    if (!r) return E_OUTOFMEMORY;
    r->dwContext = context;
    r->bsObjectName = nullptr;
    r->dwStatus = Header(content, "X-Test-Fail") == "yes" ? sresultAvScanError : sresultAvClean;
    r->dwVerdict = DWORD(std::strtoul(Header(content, "X-Test-Category").c_str(), nullptr, 10));
    *result = r;
    return 0;
}
TVG_ENGINE_EXPORT int processMem(DWORD, const void*, DWORD, DWORD, DWORD, DWORD, ScanResultT**) {
    return E_NOTIMPL;
}
TVG_ENGINE_EXPORT int checkFileW(const WCHAR*, DWORD, DWORD, ScanResultT**) {
    return E_NOTIMPL;
}
TVG_ENGINE_EXPORT int checkFileA(const char*, DWORD, DWORD, ScanResultT**) {
    return E_NOTIMPL;
}
