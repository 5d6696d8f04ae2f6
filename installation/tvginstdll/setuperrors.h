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
        : SetupError(code), m_file(file), m_line(line) {}
    const char* file() const { return m_file; }
    int line() const { return m_line; }

private:
    const char* m_file;
    int m_line;
};

class SetupRegistryError : public SetupError {
public:
    SetupRegistryError(HRESULT code, std::u16string key, std::u16string value)
        : SetupError(code), m_key(std::move(key)), m_value(std::move(value)) {}
    const std::u16string& key() const { return m_key; }
    const std::u16string& value() const { return m_value; }

private:
    std::u16string m_key, m_value;
};

class TVGException : public FW::Exception {
public:
    TVGException(HRESULT code, int line, std::u16string_view file)
        : FW::Exception(code), m_line(line), m_file(file) {}
    int line() const { return m_line; }
    const std::u16string& file() const { return m_file; }

private:
    int m_line;
    std::u16string m_file;
};

}  // namespace TVG4ESetup
