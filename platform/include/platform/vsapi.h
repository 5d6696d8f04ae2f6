// The virus-scanning interface between a mail store and its scanning plug-in: the
// three plain exports the store calls, the allocator the store lends to the plug-in,
// the store object (a message body or an attachment) that the plug-in reads, rewrites
// and describes through property tags, and the results the plug-in hands back.
//
// Records keep their field order with the natural 64-bit layout. Every host operation
// returns 0 on success and anything else on failure. Content offsets are 32-bit:
// objects are at most 4 GiB less one byte.
#pragma once

#include "platform/hresult.h"
#include "platform/types.h"

namespace vsapi {

// Lowest interface version a plug-in accepts, and the version this host speaks.
inline constexpr ULONG kInterfaceVersion = 0x25000;

// The store's scanning registry values (HKLM): the plug-in's side asks for a
// background rescan of every protected store by raising "Version" (a DWORD) and
// setting "BackgroundScanning" to 1; the store takes every message it holds as not
// scanned under the new version and shows each to the plug-in again.
inline constexpr char16_t kVirusScanKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
inline constexpr char16_t kVirusScanVersion[] = u"Version";
inline constexpr char16_t kBackgroundScanning[] = u"BackgroundScanning";
// Hours after which the store gives up what is left of a background rescan; 0: none.
inline constexpr char16_t kBackgroundScanHours[] = u"BackgroundScanHours";

// Property types (low 16 bits of a tag).
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_BINARY = 0x0102;
inline constexpr ULONG PropType(ULONG tag) {
    return tag & 0xFFFF;
}

// The tags the store answers.
inline constexpr ULONG PR_SERVER_NAME = 0x67FF001F;
inline constexpr ULONG PR_DATABASE_NAME = 0x8006001F;
inline constexpr ULONG PR_MAILBOX_OWNER_NAME = 0x661C001F;
inline constexpr ULONG PR_ITEM_FILE_NAME = 0x66B5001F;  // the message's file in the store
inline constexpr ULONG PR_URL_COMP_NAME = 0x10F3001F;
inline constexpr ULONG PR_SUBJECT = 0x0037001F;
inline constexpr ULONG PR_SENDER_NAME = 0x0C1A001F;
inline constexpr ULONG PR_SENDER_ADDRTYPE = 0x0C1E001F;
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS = 0x0C1F001F;
inline constexpr ULONG PR_SENT_REPRESENTING_NAME = 0x0042001F;
inline constexpr ULONG PR_SENT_REPRESENTING_ADDRTYPE = 0x0064001F;
inline constexpr ULONG PR_SENT_REPRESENTING_EMAIL_ADDRESS = 0x0065001F;
inline constexpr ULONG PR_RECEIVED_BY_NAME = 0x0040001F;
inline constexpr ULONG PR_RECEIVED_BY_ADDRTYPE = 0x0075001F;
inline constexpr ULONG PR_RECEIVED_BY_EMAIL_ADDRESS = 0x0076001F;
inline constexpr ULONG PR_DISPLAY_TO = 0x0E04001F;
inline constexpr ULONG PR_DISPLAY_CC = 0x0E03001F;
inline constexpr ULONG PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
inline constexpr ULONG PR_CLIENT_SUBMIT_TIME = 0x00390040;
inline constexpr ULONG PR_DISPLAY_NAME = 0x3001001F;
inline constexpr ULONG PR_ATTACH_LONG_FILENAME = 0x3707001F;
inline constexpr ULONG PR_CONTENT_SIZE = 0x00090003;
inline constexpr ULONG PR_ATTACH_MIME_TAG = 0x370E001F;
inline constexpr ULONG PR_MESSAGE_CODEPAGE = 0x3FFD0003;
// A text the store keeps with an object for its scanning plug-in (at most 128
// characters, hexadecimal digits only); absent until the plug-in sets one.
inline constexpr ULONG PR_SCAN_MARK = 0x7C01001F;

struct SBinary {
    ULONG cb;
    BYTE* lpb;
};

// One property: its tag and its value. A tag whose property the object lacks comes
// back with the type PT_ERROR (0x000A) in its low 16 bits.
struct PropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    union {
        LONG l;
        FILETIME ft;
        WCHAR* lpszW;
        char* lpszA;
        SBinary bin;
        LONGLONG li;
    } Value;
};
inline constexpr ULONG PT_ERROR = 0x000A;

// The allocator the store lends to the plug-in. Blocks handed between the two sides
// (the plug-in's context, property arrays) come from here.
struct HostAllocator {
    virtual void* Allocate(ULONG size) = 0;
    // A block that goes with `parent` and is freed with it.
    virtual void* AllocateMore(ULONG size, void* parent) = 0;
    virtual void Free(void* block) = 0;
    // Frees an array that GetProps returned, with everything it points at.
    virtual void FreeProps(ULONG count, PropValue* props) = 0;

protected:
    ~HostAllocator() = default;
};

// One store object: a message body or one attachment.
struct HostObject {
    // Reads up to `want` bytes at `offset`; *read is 0 at the end.
    virtual LONG Read(ULONG offset, void* buffer, ULONG want, ULONG* read) = 0;
    virtual LONG Write(ULONG offset, const void* buffer, ULONG count, ULONG* written) = 0;
    // Empties the content before new content is written.
    virtual LONG ResetContent() = 0;
    // Answers `count` tags in their order; free the array with FreeProps.
    virtual LONG GetProps(ULONG count, const ULONG* tags, PropValue** props) = 0;
    virtual LONG SetProp(const PropValue* value) = 0;

protected:
    ~HostObject() = default;
};

// What becomes of an object after the plug-in's call.
enum HostResult : LONG {
    kLeave = 0,
    kBlock = 1,
    kChanged = 2,
    kDeleteMessage = 3,
};

// The plug-in's plain exports.
using VirusScanInit2Fn = HRESULT (*)(ULONG reserved, ULONG hostVersion, HostAllocator* allocator,
                                     ULONG vendorSize, char* vendor, ULONG* productVersion,
                                     void** context);
using VirusScanAndClean2Fn = HRESULT (*)(void* context, HostObject* object, LONG* result,
                                         ULONG hostValue1, ULONG hostValue2);
using VirusScanTerm2Fn = HRESULT (*)(void* context);

}  // namespace vsapi
