// The definitions of the strings' instances that platform/instances.h declares.
#include "platform/instances.h"

namespace std {
TVG_STRING_INSTANCES(template, char)
TVG_STRING_INSTANCES(template, char16_t)
}  // namespace std
