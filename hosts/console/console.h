// The management console's stand-in: the console object a snap-in is given (console,
// name space, result data, header, verbs, image lists, control bar, property sheet
// provider, menus, help), its scope tree and result pane, and the console file.
//
// Everything runs on the user-interface thread that called Console::Create, except
// the property sheets, which run on threads of their own. The web front end asks for
// the console's state and hands it a person's input through Console::Run, which runs
// work on that thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/ui/mmc.h"
#include "platform/ui/model.h"

namespace console {

// The console file: the shell's header, then the snap-in's own stream as it wrote it.
//   0  8  "TVGCONS" and a NUL
//   8  4  file version, 1
//  12 16  the snap-in's class id
//  28  4  n, the length of the snap-in's stream
//  32  n  the snap-in's IPersistStream bytes
inline constexpr std::size_t kConsoleFileHeader = 32;
inline constexpr std::size_t kMaxSnapinState = 64u << 20;
std::vector<BYTE> MakeConsoleFile(REFCLSID snapin, const std::vector<BYTE>& state);
// false (with the reason) for a file that is not one, or of another snap-in.
bool ReadConsoleFile(const std::vector<BYTE>& file, REFCLSID snapin, std::vector<BYTE>* state,
                     std::string* why);

class Console;

// Creates the console for the snap-in registered under
// HKLM\Software\Microsoft\MMC\Snapins\{clsid} on the calling thread, which becomes the
// user-interface thread; initialises the snap-in, its view and the root node.
HRESULT CreateConsole(REFCLSID snapin, Console** out, std::string* why);

class Console {
public:
    virtual ~Console() = default;
    // The console file: load before the view is shown, save whenever asked.
    virtual HRESULT LoadFile(const std::string& path, std::string* why) = 0;
    virtual HRESULT SaveFile(const std::string& path, std::string* why) = 0;
    virtual bool IsDirty() = 0;
    // The state the page shows (scope tree, result pane, toolbars, status, ...).
    // UI thread only.
    virtual nlohmann::json State() = 0;
    // A person's input for the console itself (select, expand, context menu, verb,
    // toolbar button, task, about). UI thread only; false for input that names
    // nothing there is.
    virtual bool Input(const nlohmann::json& input) = 0;
    virtual HWND MainWindow() = 0;
    // Resources the page may show: images of the console and of the snap-in.
    virtual bool Image(const std::string& id, std::vector<BYTE>* bytes, std::string* type) = 0;
    virtual void Destroy() = 0;  // UI thread; the snap-in is told and released
    virtual void Close() = 0;    // Destroy, then the console object itself is released
};

}  // namespace console
