// Reporting of the report manager's log events (see reportevents.h).
#include "reportevents.h"

#include "platform/guid.h"

namespace reports {
std::u16string GuidText(const GUID& id) {
    WCHAR text[40] = {};
    int n = StringFromGUID2(id, text, 40);
    return n > 0 ? std::u16string(text, std::size_t(n - 1)) : std::u16string();
}

}  // namespace reports
