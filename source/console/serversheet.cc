// The server's settings sheets of serversheet.h.
#include "serversheet.h"

namespace console {

void AddServerSheetPages(LONG, CServerConnection&, IPropertySheetCallback*, LONG_PTR) {}

}  // namespace console
