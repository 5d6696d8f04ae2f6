// A mail host's part of the backup road, as its own process: creates each object in
// the object store, writes its content, and hands it to the service's backup front
// end through IVaultPut, the way the mail plug-ins do.
//   vault_putter <tag> <count> <size> <ids-file> [message]
// With "message" each object is a whole mail (of about <size> bytes) that the anti-spam
// filter stopped, as the SMTP filter puts it.
// Writes the object ids it handed over, one per line, to <ids-file>; exits 0 when
// every put was accepted, 1 on a usage error, 2 when a step failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backupvault_rpc.h"
#include "e2e_common.h"
#include "platform/com.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "platform/wintime.h"
#include "service/svcrpc.h"
#include "streamstore/iblobstore.h"

int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "message")) return 1;
    const bool message = argc == 6;
    const std::string tag = argv[1];
    const int count = std::atoi(argv[2]);
    const std::size_t size = std::size_t(std::atol(argv[3]));
    std::ofstream ids(argv[4]);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 0;
    {
        platform::ComPtr<IWatchdog> w;
        platform::ComPtr<IUnknown> backup;
        platform::ComPtr<IVaultPut> put;
        platform::ComPtr<IBlobStore> store;
        HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                      w.put_void());
        if (SUCCEEDED(hr)) hr = w->GetBackup(backup.put());
        if (SUCCEEDED(hr)) hr = backup.As(&put);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_ALL, IID_IBlobStore,
                                  store.put_void());
        for (int i = 0; SUCCEEDED(hr) && i < count; ++i) {
            const std::string name = backupe2e::ObjectName(tag, i);
            platform::ComPtr<IBlobStream> blob;
            platform::ComPtr<IStream> s;
            hr = store->CreateObject(BLOB_STORAGE_FILE, DWORD(size), blob.put());
            if (SUCCEEDED(hr)) hr = blob.As(&s);
            if (message) {
                const std::string mail = backupe2e::MessageContent(tag, name, size);
                ULONG written = 0;
                if (SUCCEEDED(hr)) hr = s->Write(mail.data(), ULONG(mail.size()), &written);
            }
            // Written a block at a time: the large objects are larger than a putter
            // should hold.
            backupe2e::ContentGenerator content(name);
            std::vector<unsigned char> block(std::min<std::size_t>(size, 1 << 20));
            for (std::size_t done = 0; !message && SUCCEEDED(hr) && done < size;
                 done += block.size()) {
                const std::size_t n = std::min(block.size(), size - done);
                content.Fill(block.data(), n);
                ULONG written = 0;
                hr = s->Write(block.data(), ULONG(n), &written);
                if (SUCCEEDED(hr) && written != n) hr = E_FAIL;
            }
            GUID id{};
            if (SUCCEEDED(hr)) hr = blob->GetId(&id);
            s.reset();
            blob.reset();
            if (FAILED(hr)) break;
            std::u16string wname = platform::ToUtf16(name),
                           from = platform::ToUtf16(tag + "@example.org");
            BackupItem item{};
            item.source_file_name = SysAllocString(wname.c_str());
            item.status = message ? 32u : backupe2e::Status(i);
            item.reason = item.status == 32 ? 1 : 0;
            item.item_type = message ? 0 : 1;
            GetSystemTimeAsFileTime(&item.put_ts);
            item.msg_ts = item.put_ts;
            item.msg_from = SysAllocString(from.c_str());
            item.msg_to = SysAllocString(u"rcpt@example.org");
            item.msg_subject = SysAllocString(u"backup road");
            hr = put->Put(id, &item);
            for (BSTR b : {item.source_file_name, item.msg_from, item.msg_to, item.msg_subject})
                SysFreeString(b);
            if (FAILED(hr)) {
                store->DeleteObject(id);  // a refused put leaves the copy to the putter
                break;
            }
            WCHAR text[64];
            StringFromGUID2(id, text, 64);
            ids << platform::ToUtf8(text) << "\n";
        }
        if (FAILED(hr)) {
            std::fprintf(stderr, "vault_putter %s: 0x%08x\n", tag.c_str(), unsigned(hr));
            rc = 2;
        }
    }
    platform::rpc::Shutdown();
    CoUninitialize();
    return rc;
}
