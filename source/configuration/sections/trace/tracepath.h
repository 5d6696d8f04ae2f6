// The test a log folder must pass before the logging section keeps it.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

// Non-empty; no blank at either end; none of / * ? " < > |; a UNC or relative path
// holds no colon, any other path is a drive path ("C:" followed by at least one
// character, no further colon); and no ".." component, so a relative folder cannot
// climb out of the folder it is resolved against.
bool IsValidLogPath(std::u16string_view path);
