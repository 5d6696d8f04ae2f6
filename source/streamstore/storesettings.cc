// Settings of the object store: the "BlobStore" section read through the service's
// configuration manager, the defaults when it cannot be had, and where the store
// folder is.
#include "streamstore/storesettings.h"

#include <new>

#include "common/eventreport.h"
#include "config/cfgmgr.h"
#include "outsidecfg/blobstorecfg.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "service/svcrpc.h"

namespace blobstore {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// A drive letter and colon are enough, whatever follows: D:\x passes, while store and 1:\x do not.
bool IsAbsolute(std::u16string_view p) {
    if (!p.empty() && IsSeparator(p[0])) return true;  // \\server\..., \\?\..., \root
    return p.size() >= 2 && p[1] == u':' &&
           ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

using platform::Bstr;

// Running out of memory while reporting must not change the outcome of reading the settings, so it
// is swallowed here.
void Report(DWORD eventId, const char16_t* step, HRESULT hr) noexcept {
    try {
        ReportEventArgs(eventId, step, LONG(hr), 0);
    } catch (const std::bad_alloc&) {
        // Only the note is lost.
    }
}

// Answers every process of the machine alike: nothing to read anywhere.
bool NothingToRead(HRESULT hr) {
    return hr == REGDB_E_CLASSNOTREG || hr == cfgerr::kNoSubsetDef || hr == cfgerr::kNoBinding ||
           hr == cfgerr::kNoData;
}

// Decides how a failed step ends. A missing Watchdog class (REGDB_E_CLASSNOTREG) gives the warning
// and S_OK; any code outside NothingToRead gives the error event and is passed on.
HRESULT Closed(const char16_t* step, HRESULT hr) {
    if (NothingToRead(hr)) {
        Report(kEvSettingsDefaults, step, hr);
        return S_OK;
    }
    Report(kEvSettingsUnreadable, step, hr);
    return hr;
}

}  // namespace

HRESULT ReadStoreSettingsFrom(ICfgMgr* cfg, StoreSettings* settings) {
    if (!cfg || !settings) return E_POINTER;
    Bstr ns(u"local");
    platform::ComPtr<IUnknown> object;
    HRESULT hr = cfg->RequestObject(ns.get(), IID_IBlobStoreCfg, FALSE, object.put(), nullptr);
    if (FAILED(hr)) return hr;
    // A success code with no object still counts as a failure, since there is nothing to query.
    if (!object) return E_FAIL;
    platform::ComPtr<IBlobStoreCfg> section;
    hr = object->QueryInterface(IID_IBlobStoreCfg, section.put_void());
    if (FAILED(hr)) return hr;
    Bstr dir;
    hr = section->getStoreDir(dir.put());
    if (FAILED(hr)) return hr;
    if (!dir.view().empty()) settings->storeDir = dir.str();
    return S_OK;
}

// The defaults are whatever `settings` holds on entry: when Closed answers S_OK, nothing has been
// written to it.
HRESULT ReadStoreSettings(StoreSettings* settings) {
    if (!settings) return E_POINTER;
    platform::ComPtr<IWatchdog> watchdog;
    HRESULT hr =
        CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog, watchdog.put_void());
    if (FAILED(hr)) return Closed(u"Watchdog", hr);
    platform::ComPtr<IUnknown> unknown;
    hr = watchdog->GetConfig(unknown.put());
    platform::ComPtr<ICfgMgr> cfg;
    // A null configuration becomes E_NOINTERFACE, which NothingToRead does not list, so it fails
    // the call instead of falling back to the defaults.
    if (SUCCEEDED(hr)) hr = unknown ? unknown.As(&cfg) : E_NOINTERFACE;
    if (FAILED(hr)) return Closed(u"IWatchdog::GetConfig", hr);
    StoreSettings read = *settings;
    hr = ReadStoreSettingsFrom(cfg.get(), &read);
    if (FAILED(hr)) return Closed(u"BlobStore", hr);
    *settings = std::move(read);
    return S_OK;
}

std::u16string ResolveStoreFolder(std::u16string_view storeDir, std::u16string_view moduleFolder) {
    std::u16string folder;
    if (storeDir.empty()) return folder;
    if (!IsAbsolute(storeDir)) folder = moduleFolder;
    folder += storeDir;
    if (!IsSeparator(folder.back())) folder.push_back(u'\\');
    return folder;
}

}  // namespace blobstore
