// Messages to users' terminals, the stand-in for the messenger service's
// NetMessageBufferSend: the text goes to the terminals of the named local user
// (as write(1) does), or to every logged-in user's terminal when no name is given.
//
// Sessions are read from the login records (utmp); the file is
// /var/run/utmp unless the registry value
// HKLM\SYSTEM\CurrentControlSet\Services\Messenger "SessionsFile" names another.
// A terminal is written only when it is a character device below /dev owned by
// that user and open to messages (group write, as `mesg y` leaves it). Control
// characters other than line breaks and tabs are removed from the text, so that a
// message cannot drive the terminal.
//
// Results: NERR_Success when at least one terminal took the message;
// NERR_NameNotFound when the user (or anybody, for no name) has no such terminal;
// ERROR_NOT_SUPPORTED for another computer; ERROR_INVALID_PARAMETER for a text that
// is not whole UTF-16 units.
//
// Thread-safety: may be called from any thread.
#pragma once

#include "platform/types.h"

using NET_API_STATUS = DWORD;
inline constexpr NET_API_STATUS NERR_Success = 0;
inline constexpr NET_API_STATUS NERR_NameNotFound = 2273;

// buf: UTF-16 text of buflen bytes. fromname: shown as the sender (null: the
// computer's name).
NET_API_STATUS NetMessageBufferSend(LPCWSTR servername, LPCWSTR msgname, LPCWSTR fromname,
                                    BYTE* buf, DWORD buflen);
