// Sealer's exports: the factors from the settings, then the unsealing of sealcore.
#include "sealer.h"

#include "platform/registry.h"
#include "sealcore.h"

namespace {

// One factor: the default when the value is absent, false when it is there but not a
// DWORD (or the registry cannot be read).
bool ReadFactor(HKEY key, const char16_t* name, std::uint32_t* factor) {
    DWORD type = 0, value = 0, size = sizeof value;
    LSTATUS rc =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
    *factor = value;
    return true;
}

bool ReadFactors(Sealer::ScrambleFactors* factors) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSealerSettingsKey, 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    const bool ok = ReadFactor(key, kSealerFactor1, &factors->c1) &&
                    ReadFactor(key, kSealerFactor2, &factors->c2);
    RegCloseKey(key);
    return ok;
}

}  // namespace

BOOLEAN Decrypt(const char* inBuffer, BYTE* outBuffer, std::int32_t outBufferSize,
                std::int32_t* pStatus) {
    Sealer::ScrambleFactors factors;
    if (!ReadFactors(&factors)) {
        *pStatus = Sealer::kStatusStarted;
        return 0;
    }
    return Sealer::DecryptWith(inBuffer, outBuffer, outBufferSize, pStatus, factors) ? 1 : 0;
}

BOOLEAN Encrypt(const char*, BYTE*, std::int32_t, std::int32_t*) {
    return 0;
}
