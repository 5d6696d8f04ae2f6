// Registration scripts: the registry-script language in which every COM library
// describes its registration, parsed and applied to the registry.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {guid} = s 'Name'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Free'
//               }
//               'Programmable'
//           }
//       }
//   }
//
// Roots HKCR/HKLM/HKCU/HKU (or their long names). A key may carry a default value
// (`= type value`), named values (`val Name = type value`), subkeys, and `Delete
// Name` (removed at registration). Types: s (text), e (expandable text), d
// (number, decimal or 0x), b (hex bytes), m (texts split at \0). Texts in single
// quotes ('' for a quote); %NAME% is replaced from the variables (%MODULE% is the
// library's own path), %% gives %, an unknown variable is an error.
//
// Registration creates keys and values; a ForceRemove key is deleted whole first.
// Unregistration deletes a ForceRemove key whole, deletes a plain key when nothing
// but its own values is left under it, and leaves NoRemove keys (their listed
// values are removed). A script is parsed completely before anything is written,
// so a script with an error changes nothing.
//
// Thread-safety: stateless; the registry serialises the writes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"

namespace platform {

using RegScriptVars = std::vector<std::pair<std::u16string, std::u16string>>;

// DISP_E_EXCEPTION for a script that does not parse (the line and reason in
// *error); a registry failure as HRESULT_FROM_WIN32 of its code.
HRESULT ApplyRegistryScript(std::u16string_view script, bool doRegister, const RegScriptVars& vars,
                            std::string* error = nullptr);
// Checks a script without applying it.
HRESULT ParseRegistryScript(std::u16string_view script, const RegScriptVars& vars,
                            std::string* error = nullptr);

// Applies the module's resource of type "REGISTRY" and the given id (UTF-8, or
// UTF-16 with its byte-order mark), with %MODULE% set to the module's path plus
// the extra variables.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT resourceId, bool doRegister,
                                   const RegScriptVars& extra);
HRESULT UpdateRegistryFromResource(HMODULE module, UINT resourceId, bool doRegister);

}  // namespace platform
