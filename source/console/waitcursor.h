// CWaitCursor: the wait cursor for the lifetime of the object, the previous cursor
// afterwards.
//
// Thread-safety: the thread that shows it.
#pragma once

#include "platform/ui/winuser.h"

namespace console {

class CWaitCursor {
public:
    CWaitCursor() : m_previous(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
    ~CWaitCursor() { SetCursor(m_previous); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    HCURSOR m_previous;
};

}  // namespace console
