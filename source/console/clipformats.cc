// The clipboard formats of clipformats.h, registered in this order.
#include "clipformats.h"

#include "platform/ui/mmc.h"

namespace console {

namespace {
ClipFormats Register() {
    auto reg = [](const char16_t* name) { return CLIPFORMAT(RegisterClipboardFormatW(name)); };
    ClipFormats f{};
    f.displayName = reg(CCF_DISPLAY_NAME);
    f.nodeType = reg(CCF_NODETYPE);
    f.szNodeType = reg(CCF_SZNODETYPE);
    f.snapinClassId = reg(CCF_SNAPIN_CLASSID);
    f.privateFormat = reg(kPrivateFormatName);
    f.objectTypesInMultiSelect = reg(CCF_OBJECT_TYPES_IN_MULTI_SELECT);
    f.multiSelectDataObject = reg(CCF_MMC_MULTISELECT_DATAOBJECT);
    f.multiSelectSnapins = reg(CCF_MULTI_SELECT_SNAPINS);
    return f;
}
}  // namespace

// Registered on first use rather than while the library loads: the registration tool
// loads the library only to register it, and the window model's tables it would fill
// stay behind when the library is unloaded again.
const ClipFormats& Formats() {
    static const ClipFormats formats = Register();
    return formats;
}

}  // namespace console
