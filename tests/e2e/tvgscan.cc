// tvgscan: scans files the way the mail store's plug-in does, against an installed
// system. Run it with TVG_ROOT naming the machine root of a running installation
// (the one scripts/run.sh made, for instance). It creates the scanner manager,
// registers as a scanning client ("ExchangeInformationStore" unless --client names
// another), puts each file into the object store as one object and scans it
// through the client's configured engines.
//
//   tvgscan [--client NAME] [--time-limit MS] [--bases] FILE...
//
// One line per file: "FILE: clean", "FILE: infected NAME", or the status the scan
// ended with. --bases adds the anti-virus bases information the manager published
// into the configuration (section UpdaterStat): its date and record count.
//
// Exit code: 0 when every file is clean, 1 when something was found (infected,
// suspicious or damaged), 2 when a file could not be scanned or the system could
// not be reached.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "scanner/iscannermgr.h"
#include "sections/updstatcfg.h"
#include "service/svcrpc.h"
#include "streamstore/iblobstore.h"

namespace {

using platform::ComPtr;

using platform::Bstr;

const char* StatusText(DWORD status) {
    switch (status) {
        case sresultAvClean:
            return "clean";
        case sresultAvCurred:
            return "cured";
        case sresultAvInfected:
            return "infected";
        case sresultAvSuspicious:
            return "suspicious";
        case sresultAvDamaged:
            return "damaged";
        case sresultAvChanged:
            return "changed";
        case sresultAvScanError:
            return "scan error";
        case sresultAvNonScanned:
            return "not scanned";
        case sresultAvTimeout:
            return "time-out";
        default:
            return "unknown";
    }
}

bool ReadWhole(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

HRESULT PutObject(IBlobStore* store, const std::string& bytes, GUID* id) {
    // Objects of at least one byte: an empty file still becomes an object to scan.
    ComPtr<IBlobStream> blob;
    HRESULT hr = store->CreateObject(0, DWORD(bytes.empty() ? 1 : bytes.size()), blob.put());
    if (FAILED(hr)) return hr;
    ComPtr<IStream> stream;
    hr = blob.As(&stream);
    if (FAILED(hr)) return hr;
    for (std::size_t done = 0; done < bytes.size();) {
        ULONG chunk = ULONG(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        ULONG wrote = 0;
        hr = stream->Write(bytes.data() + done, chunk, &wrote);
        if (FAILED(hr)) return hr;
        if (wrote == 0) return E_FAIL;
        done += wrote;
    }
    return blob->GetId(id);
}

// The bases information as the configuration holds it, read through the service.
int PrintBases() {
    ComPtr<IWatchdog> watchdog;
    HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                  watchdog.put_void());
    ComPtr<IUnknown> unk;
    if (SUCCEEDED(hr)) hr = watchdog->GetConfig(unk.put());
    ComPtr<ICfgMgr> cfg;
    if (SUCCEEDED(hr)) hr = unk ? unk.As(&cfg) : E_NOINTERFACE;
    ComPtr<IUnknown> section;
    if (SUCCEEDED(hr)) {
        Bstr ns(u"local");
        hr = cfg->RequestObject(ns.get(), IID_IUpdStatCfg, FALSE, section.put(), nullptr);
    }
    ComPtr<IUpdStatCfg> stat;
    if (SUCCEEDED(hr)) hr = section ? section.As(&stat) : E_NOINTERFACE;
    FILETIME date{};
    DWORD records = 0;
    if (SUCCEEDED(hr)) hr = stat->getDatabaseTime(&date);
    if (SUCCEEDED(hr)) hr = stat->getVirusCount(&records);
    if (FAILED(hr)) {
        std::fprintf(stderr, "tvgscan: the bases information cannot be read (0x%08X)\n",
                     unsigned(hr));
        return 2;
    }
    SYSTEMTIME st{};
    FileTimeToSystemTime(&date, &st);
    std::printf("bases: %04u-%02u-%02u %02u:%02u, %u records\n", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, unsigned(records));
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: tvgscan [--client NAME] [--time-limit MS] [--bases] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::u16string client = kStoreClientName;
    DWORD timeLimit = 60000;
    bool bases = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--client" && i + 1 < argc) {
            client = platform::ToUtf16(argv[++i]);
        } else if (a == "--time-limit" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || v == 0 || v > 3600000) return Usage();
            timeLimit = DWORD(v);
        } else if (a == "--bases") {
            bases = true;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() && !bases) return Usage();

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        ComPtr<IScannerMgrControl> control;
        HRESULT hr = CoCreateInstance(CLSID_ScannerMgr, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IScannerMgrControl, control.put_void());
        ComPtr<IScannerMgr> scanner;
        if (SUCCEEDED(hr)) hr = control.As(&scanner);
        if (FAILED(hr)) {
            std::fprintf(stderr, "tvgscan: no scanner manager (0x%08X)\n", unsigned(hr));
            return 2;
        }
        Bstr name(client);
        hr = control->Init(name.get());
        if (FAILED(hr)) {
            std::fprintf(stderr, "tvgscan: the scanner manager did not start (0x%08X)\n",
                         unsigned(hr));
            return 2;
        }
        ComPtr<IBlobStore> store;
        hr = CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER, IID_IBlobStore,
                              store.put_void());
        if (FAILED(hr)) {
            std::fprintf(stderr, "tvgscan: no object store (0x%08X)\n", unsigned(hr));
            rc = 2;
        }
        for (const std::string& file : files) {
            if (!store) break;
            std::string bytes;
            GUID id{};
            if (!ReadWhole(file, &bytes)) {
                std::printf("%s: cannot be read\n", file.c_str());
                rc = 2;
                continue;
            }
            hr = PutObject(store.get(), bytes, &id);
            if (FAILED(hr)) {
                std::printf("%s: cannot be stored (0x%08X)\n", file.c_str(), unsigned(hr));
                rc = 2;
                continue;
            }
            ScanResultT r{};
            hr = scanner->Scan(id, 0x1, timeLimit, &r);
            store->DeleteObject(id);
            std::string found = r.bsObjectName ? platform::ToUtf8(r.bsObjectName) : "";
            SysFreeString(r.bsObjectName);
            if (FAILED(hr)) {
                std::printf("%s: not scanned (0x%08X)\n", file.c_str(), unsigned(hr));
                rc = 2;
                continue;
            }
            std::printf("%s: %s%s%s\n", file.c_str(), StatusText(r.dwStatus),
                        found.empty() ? "" : " ", found.c_str());
            if (r.dwStatus == sresultAvInfected || r.dwStatus == sresultAvSuspicious ||
                r.dwStatus == sresultAvDamaged) {
                if (rc == 0) rc = 1;
            } else if (r.dwStatus != sresultAvClean) {
                rc = 2;
            }
        }
        if (bases && PrintBases() != 0) rc = 2;
        control->Term();
    }
    std::fflush(stdout);
    CoUninitialize();
    return rc;
}
