// The object store's settings, as the "BlobStore" configuration section holds them.
// Until the store reads that section, the values are the section's defaults; this
// reader is the one place that changes when it does.
//
// Thread-safety: stateless; may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace blobstore {

struct StoreSettings {
    // Folder of the file objects: absolute, or relative to the folder the store's
    // library was installed in.
    std::u16string storeDir = u"store";
};

StoreSettings ReadStoreSettings();

// The store folder named by `storeDir`, ending in a backslash. `moduleFolder` is the
// library's own folder, ending in a separator.
std::u16string ResolveStoreFolder(std::u16string_view storeDir, std::u16string_view moduleFolder);

}  // namespace blobstore
