// The message texts of sysmessage.h.
#include "sysmessage.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/hresult.h"
#include "platform/resource.h"

namespace console {
namespace {

// Looks up message texts by number and hands them out through FormatMessageW. A request goes first
// to the module's message table, if one is named, and then to the built-in list, if the system
// flag is set too. Both sources yield an optional string, so an absent text leads to the next
// source or to ERROR_MR_MID_NOT_FOUND. The text is then copied either into a fresh block, which
// LocalFree releases, or into the caller's buffer.
struct SystemText {
    DWORD id;
    const char16_t* text;
};

// The system's texts, worded for this console. A Win32 error number and its
// HRESULT_FROM_WIN32 form share one text.
constexpr SystemText kSystemTexts[] = {
    {0, u"Операция успешно завершена.\r\n"},
    {1, u"Неверная функция.\r\n"},
    {2, u"Файл не найден.\r\n"},
    {3, u"Путь не найден.\r\n"},
    {5, u"Доступ запрещен.\r\n"},
    {6, u"Неверный дескриптор.\r\n"},
    {8, u"Недостаточно памяти для выполнения команды.\r\n"},
    {13, u"Неверные данные.\r\n"},
    {14, u"Недостаточно памяти для завершения операции.\r\n"},
    {32, u"Файл занят другим процессом.\r\n"},
    {50, u"Запрос не поддерживается.\r\n"},
    {53, u"Сетевой путь не найден.\r\n"},
    {87, u"Неверный параметр.\r\n"},
    {122, u"Область данных, переданная системному вызову, слишком мала.\r\n"},
    {123, u"Неверный синтаксис имени файла, папки или метки тома.\r\n"},
    {126, u"Модуль не найден.\r\n"},
    {127, u"Процедура не найдена.\r\n"},
    {183, u"Файл уже существует.\r\n"},
    {234, u"Имеются дополнительные данные.\r\n"},
    {1060, u"Служба не установлена.\r\n"},
    {1062, u"Служба не запущена.\r\n"},
    {1722, u"Сервер RPC недоступен.\r\n"},
    {1726, u"Сбой при удаленном вызове процедуры.\r\n"},
    {0x80004001, u"Не реализовано\r\n"},
    {0x80004002, u"Интерфейс не поддерживается\r\n"},
    {0x80004003, u"Недопустимый указатель\r\n"},
    {0x80004004, u"Операция прервана\r\n"},
    {0x80004005, u"Неопознанная ошибка\r\n"},
    {0x8000FFFF, u"Непредвиденный сбой\r\n"},
    {0x80040111, u"Класс объекта не может предоставить запрошенный класс\r\n"},
    {0x80040154, u"Класс не зарегистрирован\r\n"},
    {0x80030002, u"Не удается найти объект.\r\n"},
    {0x80080005, u"Сбой при запуске сервера\r\n"},
};

std::optional<std::u16string> SystemMessage(DWORD id) {
    DWORD lookup = id;
    // Takes the Win32 number out of its HRESULT form: 0x80070020 gives 0x20, which is 32 and finds
    // the row of the busy file. Other HRESULTs are looked up whole.
    if ((id & 0xFFFF0000u) == 0x80070000u) lookup = id & 0xFFFFu;
    if (id == DWORD(E_OUTOFMEMORY)) lookup = 14;
    if (id == DWORD(E_INVALIDARG)) lookup = 87;
    if (id == DWORD(E_ACCESSDENIED)) lookup = 5;
    if (id == DWORD(E_HANDLE)) lookup = 6;
    for (const auto& t : kSystemTexts)
        if (t.id == lookup) return std::u16string(t.text);
    return std::nullopt;
}

// Built byte by byte, low byte first, so the data needs no alignment and the host's byte order
// does not matter.
DWORD Read32(const unsigned char* p) {
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}
WORD Read16(const unsigned char* p) {
    return WORD(p[0] | (p[1] << 8));
}

std::optional<std::u16string> ModuleMessage(HMODULE module, DWORD id) {
    // A module without this resource is no error here: the empty result lets FormatMessageW go on
    // to the system texts.
    HRSRC res = FindResourceExW(module, MAKEINTRESOURCEW(11), MAKEINTRESOURCEW(1), 0);
    if (!res) return std::nullopt;
    auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, res)));
    if (!data) return std::nullopt;
    return FindInMessageTable(data, SizeofResource(module, res), id);
}

}  // namespace

// The table starts with a block count, followed by 12-byte records of lowest id, highest id and
// the offset of the first entry, counted from the start of the resource. Entries have no index, so
// the one wanted is reached by stepping over those before it.
std::optional<std::u16string> FindInMessageTable(const unsigned char* data, std::size_t size,
                                                 DWORD id) {
    if (!data || size < 4) return std::nullopt;
    const DWORD blocks = Read32(data);
    // Dividing the size avoids an overflow that multiplying the count could cause. A 40-byte
    // resource has room for (40 - 4) / 12 = 3 records, so a count of 4 is refused.
    if (blocks > (size - 4) / 12) return std::nullopt;
    for (DWORD b = 0; b < blocks; ++b) {
        const unsigned char* block = data + 4 + 12 * std::size_t(b);
        const DWORD low = Read32(block), high = Read32(block + 4), offset = Read32(block + 8);
        if (id < low || id > high) continue;
        std::size_t at = offset;
        // Walk the entries up to the one asked for; each says its own length.
        for (DWORD n = low;; ++n) {
            // The first test keeps the subtraction in the second from wrapping below zero.
            if (at > size || size - at < 4) return std::nullopt;
            const WORD length = Read16(data + at), flags = Read16(data + at + 2);
            // The length counts the entry's own 4-byte header. A smaller one would make the
            // subtraction below wrap, and a length of 0 would keep the walk on the same bytes.
            if (length < 4 || length > size - at) return std::nullopt;
            if (n == id) {
                const unsigned char* text = data + at + 4;
                const std::size_t bytes = length - 4u;
                std::u16string out;
                if (flags & 1) {
                    // Stops at the terminator or the padding zeros, and leaves out an odd last
                    // byte rather than reading past the entry.
                    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                        char16_t c = char16_t(Read16(text + i));
                        if (!c) break;
                        out.push_back(c);
                    }
                } else {
                    // Single-byte texts are ASCII in the tables this console reads.
                    for (std::size_t i = 0; i < bytes && text[i]; ++i)
                        out.push_back(char16_t(text[i] < 0x80 ? text[i] : u'?'));
                }
                return out;
            }
            at += length;
        }
    }
    return std::nullopt;
}

}  // namespace console

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void* args) {
    // Arguments are refused only when the caller has not asked for inserts to be ignored;
    // placeholders in a text are never filled in.
    if (args && !(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Needed in both modes: with the allocate flag it is the address of the pointer that receives
    // the block.
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::optional<std::u16string> text;
    if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source)
        text = console::ModuleMessage(static_cast<HMODULE>(const_cast<void*>(source)), messageId);
    // Runs only if the module gave nothing, so with both flags set the module's wording wins.
    if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) text = console::SystemMessage(messageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::size_t n = text->size();
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // One more character than the text holds, for the terminator. The size argument plays no
        // part in this mode.
        auto* block = static_cast<char16_t*>(std::malloc(sizeof(char16_t) * (n + 1)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, text->data(), sizeof(char16_t) * n);
        block[n] = 0;
        *reinterpret_cast<LPWSTR*>(buffer) = block;
        return DWORD(n);
    }
    // The size counts the terminator, so a text of 10 characters needs 11. Testing for 0 first
    // keeps size - 1 from wrapping to a huge number.
    if (size == 0 || n > size - 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text->data(), sizeof(char16_t) * n);
    buffer[n] = 0;
    return DWORD(n);
}

void* LocalFree(void* block) {
    // Must stay the counterpart of the malloc in FormatMessageW.
    std::free(block);
    return nullptr;
}
