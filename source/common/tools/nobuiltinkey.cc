// The signing tool verifies only with keys it is given: it has no built-in key.
#include "common/signeddata.h"

namespace SignedData {
const BYTE* BuiltinKey() {
    return nullptr;
}
std::size_t BuiltinKeySize() {
    return 0;
}
}  // namespace SignedData
