# Checks that hold over the whole tree, run by ctest:
#   cmake -DROOT=<tree> -P check_contracts.cmake
#
# - One home per contract: a GUID literal (platform::MakeGuid("...")) is defined in at
#   most one production header; everyone else includes that header.
# - Cross-process tables are compiled once: a production header declares its tables
#   with TVG_RPC_TABLE, never with TVG_RPC_INTERFACE (which instantiates the proxy and
#   stub in every file that includes it).
# - Layers: platform/ includes nothing of outside/, source/ or hosts/; outside/
#   includes nothing of hosts/ and reaches source/ only through the public contract
#   headers listed in tests/contracts/allowed_source_includes.txt.
#
# Production files are those below platform/, outside/, source/ and hosts/ that are
# not in a tests/ or testing/ folder.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT not set")
endif()

set(failures "")
set(layers platform outside source hosts)

function(production_files out pattern)
  set(files "")
  foreach(layer ${layers})
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/${layer}/${pattern})
    list(APPEND files ${found})
  endforeach()
  list(FILTER files EXCLUDE REGEX "(^|/)(tests|testing)/")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# ---- GUIDs and tables in headers -------------------------------------------------
production_files(headers "*.h")
set(seen_guids "")
foreach(h ${headers})
  file(STRINGS ${ROOT}/${h} lines REGEX "MakeGuid\\(\"|TVG_RPC_INTERFACE\\(")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" stripped)
    if(stripped MATCHES "^//" OR stripped MATCHES "^#define")
      continue()
    endif()
    if(stripped MATCHES "TVG_RPC_INTERFACE\\(")
      string(APPEND failures "${h}: TVG_RPC_INTERFACE in a production header (use TVG_RPC_TABLE and TVG_RPC_TABLE_DEFINE)\n")
    endif()
    string(REGEX MATCHALL "MakeGuid\\(\"[^\"]+\"\\)" guids "${stripped}")
    foreach(g ${guids})
      string(REGEX REPLACE "MakeGuid\\(\"\\{?([^\"}]+)\\}?\"\\)" "\\1" g "${g}")
      string(TOLOWER "${g}" g)
      string(MAKE_C_IDENTIFIER "guid_${g}" key)
      if(DEFINED home_${key})
        if(NOT home_${key} STREQUAL h)
          string(APPEND failures "GUID ${g} defined in ${home_${key}} and in ${h}\n")
        endif()
      else()
        set(home_${key} ${h})
      endif()
    endforeach()
  endforeach()
endforeach()

# ---- Layer edges -----------------------------------------------------------------
set(allowed "")
if(EXISTS ${ROOT}/tests/contracts/allowed_source_includes.txt)
  file(STRINGS ${ROOT}/tests/contracts/allowed_source_includes.txt allowed REGEX "^[^#]")
endif()
production_files(sources "*.[hc]*")
list(FILTER sources INCLUDE REGEX "\\.(h|hpp|c|cc|cpp)$")
foreach(f ${sources})
  string(REGEX MATCH "^[a-z]+" layer "${f}")
  file(STRINGS ${ROOT}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(inc IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${inc}")
    # Paths that climb into another layer are as forbidden as include directories are.
    if(path MATCHES "(^|/)\\.\\./.*(source|outside|hosts)/")
      string(APPEND failures "${f}: includes \"${path}\" by a relative path across folders\n")
      continue()
    endif()
    if(layer STREQUAL "platform")
      # The platform's own headers are "platform/..."; anything else it includes
      # must be a system or third-party header, or its own area's private header.
      get_filename_component(dir ${ROOT}/${f} DIRECTORY)
      if(NOT path MATCHES "^platform/" AND NOT EXISTS ${dir}/${path})
        if(EXISTS ${ROOT}/source/${path} OR EXISTS ${ROOT}/outside/${path}
           OR path MATCHES "^(config|sections|service|logging|common|outsidecfg|enginehost|tvgstat|streamstore|scanner)/")
          string(APPEND failures "${f}: platform/ includes \"${path}\" of a higher layer\n")
        endif()
      endif()
    elseif(layer STREQUAL "outside")
      foreach(src_root source source/configuration/include source/configuration/sections/include
                       source/configuration/sections/base)
        if(EXISTS ${ROOT}/${src_root}/${path} AND NOT path IN_LIST allowed)
          string(APPEND failures "${f}: outside/ includes \"${path}\" of source/, which is not a public contract header\n")
          break()
        endif()
      endforeach()
    endif()
    get_filename_component(fdir ${ROOT}/${f} DIRECTORY)
    if(NOT layer STREQUAL "hosts" AND NOT EXISTS ${fdir}/${path})
      file(GLOB_RECURSE host_hits LIST_DIRECTORIES false ${ROOT}/hosts/*/${path})
      list(FILTER host_hits EXCLUDE REGEX "/tests/")
      if(host_hits)
        string(APPEND failures "${f}: includes \"${path}\" of hosts/\n")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Contract and layer check failed:\n${failures}")
endif()
message(STATUS "Contract and layer check passed")
