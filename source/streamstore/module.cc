// The BlobStore library: the class table of CBlobStore and the four exports of an
// in-process server. Registration comes from the embedded script BlobStore.rgs
// (resource 101).
#include "platform/comobj.h"
#include "streamstore/blobstore.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&CLSID_BlobStore, &blobstore::GetBlobStoreClassObject},
};
}  // namespace

TVG_COM_SERVER(kClasses, 101)
