// The version resource of a module or file: product and file version numbers and
// six descriptive texts in a chosen language; and single strings of a module's
// string table in a chosen language.
//
// Thread-safety: a CFileVersion is a plain value, not shared between threads while
// loading; the string loaders keep no state.
#pragma once

#include <string>

#include "platform/oleauto.h"
#include "platform/types.h"

class CFileVersion {
public:
    // major.minor.build.revision; ordered number by number.
    struct Version {
        WORD major = 0;
        WORD minor = 0;
        WORD build = 0;
        WORD revision = 0;
        friend bool operator==(const Version&, const Version&) = default;
        friend bool operator<(const Version& a, const Version& b) {
            if (a.major != b.major) return a.major < b.major;
            if (a.minor != b.minor) return a.minor < b.minor;
            if (a.build != b.build) return a.build < b.build;
            return a.revision < b.revision;
        }
    };

    void Reset();
    // language 0: the first translation the resource lists. S_OK; S_FALSE when the
    // resource has no fixed part (all fields stay cleared); E_FAIL when it lists no
    // translation or none in that language (the numbers are then filled already);
    // E_POINTER for a null path; otherwise the HRESULT of the system error.
    HRESULT LoadFromFile(LPCWSTR path, WORD language);
    HRESULT LoadFromModule(HMODULE module, WORD language);
    // "major.minor.build.revision" of the product version in a new BSTR.
    HRESULT FormatProductVersion(BSTR* out) const;

    Version productVersion;
    Version fileVersion;
    std::u16string productName;
    std::u16string companyName;
    std::u16string legalNotice;
    std::u16string fileDescription;
    std::u16string comments;
    std::u16string internalName;
};

// String `id` of the module's string table in `language` (the table falls back to the
// neutral language). *size is in characters: with a buffer of at least the length + 1
// the text and its terminator are copied and 0 is returned; otherwise *size becomes
// the length + 1 and 234 (ERROR_MORE_DATA) is returned. 87 for a null size; a failed
// lookup returns its system error code.
DWORD LoadStringForLanguage(HMODULE module, UINT id, WORD language, LPWSTR buffer, DWORD* size);
// The same string as a new BSTR (the caller frees it); 87 for a null out pointer, 8
// when memory runs out.
DWORD LoadStringBstrForLanguage(HMODULE module, UINT id, WORD language, BSTR* out);
