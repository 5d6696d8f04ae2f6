// The anti-virus engine's settings subset as a test or a benchmark hands it to the
// adapter: only the bases folder (a platform path).
#pragma once

#include <string>

#include "enginehost/engineapi.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"

namespace zimss_test {

class BasesSubset : public platform::ComObject<BasesSubset, IAvEngineSubset> {
public:
    std::u16string folder;
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT getBasesFolder(BSTR* out) override {
        *out = SysAllocString(folder.c_str());
        return S_OK;
    }
};

// The bytes as lower-case hex digits, as body signatures write them.
inline std::string HexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    return hex;
}

}  // namespace zimss_test
