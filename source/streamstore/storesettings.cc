// Settings of the object store: the section defaults, and where the store folder is.
#include "streamstore/storesettings.h"

namespace blobstore {
namespace {

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsAbsolute(std::u16string_view p) {
    if (!p.empty() && IsSeparator(p[0])) return true;  // \\server\..., \\?\..., \root
    return p.size() >= 2 && p[1] == u':' &&
           ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

}  // namespace

StoreSettings ReadStoreSettings() {
    return StoreSettings{};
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
