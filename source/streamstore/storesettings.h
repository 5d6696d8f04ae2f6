// The object store's settings, as the "BlobStore" configuration section holds them.
// The store reads them when it is made, through the service's configuration manager
// (the process reaches it through the service's Watchdog, as every component that
// runs outside the service does). Every process of a machine must find the same
// folder, or objects kept in files cannot be opened by the process they are handed
// to. So the defaults are used only where every process gets the same answer (no
// service installed, or a configuration without the section), with a warning event;
// a road that fails on the way (the service out of reach, a manager or section that
// cannot be used) fails the store's creation with an error event.
//
// Thread-safety: stateless; may be called from any thread with COM initialised.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

struct ICfgMgr;

namespace blobstore {

struct StoreSettings {
    // Folder of the file objects: absolute, or relative to the folder the store's
    // library was installed in.
    std::u16string storeDir = u"store";
};

// Warning (category "service and its components"): the settings could not be read and
// the defaults are in use. Arguments: the step that failed, its HRESULT.
inline constexpr DWORD kEvSettingsDefaults = 0x8CF50001;
// Error (same category): the settings could not be read and the store is not made.
// Arguments: the step that failed, its HRESULT.
inline constexpr DWORD kEvSettingsUnreadable = 0xCCF50002;

// Reads the section from namespace "local" of `cfg` into `settings`. A value the
// section leaves empty keeps its default. On failure the failing step's HRESULT, with
// `settings` unchanged.
HRESULT ReadStoreSettingsFrom(ICfgMgr* cfg, StoreSettings* settings);

// The settings from the service's configuration manager into `settings`, or the
// defaults (with the warning event) when no service is installed or its configuration
// has no such section: S_OK either way. Any other failure is returned (with the error
// event), `settings` then unchanged.
HRESULT ReadStoreSettings(StoreSettings* settings);

// The store folder named by `storeDir`, ending in a backslash. `moduleFolder` is the
// library's own folder, ending in a separator.
std::u16string ResolveStoreFolder(std::u16string_view storeDir, std::u16string_view moduleFolder);

}  // namespace blobstore
