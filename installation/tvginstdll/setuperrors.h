// The installer library's failure classes. Every custom action catches them at its
// end and turns them into its result (0, 1602 or 1603) after reporting them to the
// installer log; none leaves an action.
#pragma once

#include <string>
#include <string_view>

#include "common/fwexception.h"
#include "platform/msi.h"

namespace TVG4ESetup {

class SetupError : public FW::Exception {
public:
    explicit SetupError(HRESULT code) : FW::Exception(code) {}
};

// A failed step inside an action: where it failed.
class SetupInternalError : public SetupError {
public:
    SetupInternalError(HRESULT code, const char* file, int line)
        : SetupError(code), file_(file), line_(line) {}
    const char* file() const { return file_; }
    int line() const { return line_; }

private:
    const char* file_;
    int line_;
};

class SetupRegistryError : public SetupError {
public:
    SetupRegistryError(HRESULT code, std::u16string key, std::u16string value)
        : SetupError(code), key_(std::move(key)), value_(std::move(value)) {}
    const std::u16string& key() const { return key_; }
    const std::u16string& value() const { return value_; }

private:
    std::u16string key_, value_;
};

class TVGException : public FW::Exception {
public:
    TVGException(HRESULT code, int line, std::u16string_view file)
        : FW::Exception(code), line_(line), file_(file) {}
    int line() const { return line_; }
    const std::u16string& file() const { return file_; }

private:
    int line_;
    std::u16string file_;
};

}  // namespace TVG4ESetup
