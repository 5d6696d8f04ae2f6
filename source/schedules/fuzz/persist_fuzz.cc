// Fuzz target: the bytes a container hands the control's persistence as its saved
// state, read by the record parser and by IPersistStreamInit::Load.
#include <cstddef>
#include <cstdint>

#include "platform/comobj.h"
#include "schedules/scheduledwm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    schedules::PersistedExtent p{};
    if (schedules::ParsePersisted(data, size, &p) &&
        (p.extent.cx < 1 || p.extent.cy < 1 || p.extent.cx > schedules::kMaxExtent))
        __builtin_trap();
    platform::ComPtr<IStream> stream;
    if (FAILED(platform::CreateMemoryStream(data, size, stream.put()))) return 0;
    schedules::ScheduleDWM* control = nullptr;
    if (FAILED(schedules::ScheduleDWM::CreateObject(&control))) return 0;
    control->Load(stream.get());
    SIZEL extent{};
    control->GetExtent(DVASPECT_CONTENT, &extent);
    if (extent.cx < 1 || extent.cy < 1) __builtin_trap();
    control->Release();
    return 0;
}
