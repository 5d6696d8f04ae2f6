// The clipboard formats the snap-in answers and tests, registered by name: the
// console's own four, the snap-in's private format (the data object's own pointer, by
// which the snap-in recognises its own objects) and the console's three
// multiple-selection formats.
//
// Thread-safety: registered once, on the first call of Formats() (a static local);
// read-only afterwards.
#pragma once

#include "platform/guid.h"
#include "platform/ui/ole.h"

namespace console {

inline constexpr const char16_t* kPrivateFormatName = u"{B3A2613D-931F-44e3-8F9A-0A9EE99A77E8}";

struct ClipFormats {
    CLIPFORMAT displayName;
    CLIPFORMAT nodeType;
    CLIPFORMAT szNodeType;
    CLIPFORMAT snapinClassId;
    CLIPFORMAT privateFormat;
    CLIPFORMAT objectTypesInMultiSelect;
    CLIPFORMAT multiSelectDataObject;
    CLIPFORMAT multiSelectSnapins;
};
const ClipFormats& Formats();

// The snap-in's class, as CCF_SNAPIN_CLASSID answers it.
inline constexpr CLSID CLSID_TVGComponentData =
    platform::MakeGuid("7E3C5CDE-1A1A-478A-9525-A9974EABB5B5");
inline constexpr CLSID CLSID_TVGAbout = platform::MakeGuid("98B298AE-C6D8-462A-BD70-DD70434CFFE6");

}  // namespace console
