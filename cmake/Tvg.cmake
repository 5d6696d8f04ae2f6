# Small helpers shared by every folder's CMakeLists.

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/TvgResources.cmake)

# tvg_hide_symbols(<targets...>)
# For programs, and for libraries whose only exports are marked as such (component
# servers, engine libraries): hidden symbols match the component objects they define,
# whose base templates stay private to each module.
function(tvg_hide_symbols)
  set_target_properties(${ARGN} PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# tvg_headers(<target> <PUBLIC|INTERFACE|PRIVATE> <prefix> [<folder>])
# Makes the headers of <folder> (default: the current source folder) includable as
# "<prefix>/<file>.h" by <target> and, unless PRIVATE, by whatever links it. The
# include path is a folder of the build tree that holds only a link named <prefix>
# to <folder>, so a library that includes "service/svcifaces.h" sees the service's
# headers because it links svc_headers, and nothing else of source/ comes with them.
function(tvg_headers target scope prefix)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 3)
    set(folder ${ARGV3})
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${prefix} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${prefix} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# A test program of several files is compiled as one unity file (up to sixteen files
# each): every file pays about 3 to 5 s for the templates its precompiled header
# names before its own first line, so one file instead of three or four halves the
# program's compile. A file whose own helpers collide with another's in one file says
# so with SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt.
option(TVG_UNITY_TESTS "Compile the files of each test program together" ON)

# The sanitizers' options of the test programs ctest runs, which the programs they start
# inherit. The leak check stays on; intercept_tls_get_addr=0 turns off the runtime's
# record of loaded modules' thread-local blocks, which with this glibc holds nothing
# the check needs and, now and then, a wrong range that makes the check itself crash at
# exit (tests/leakcheck/exitcheck_test.cc).
set(TVG_TEST_ASAN_OPTIONS "detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0")

# tvg_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One gtest executable; its cases are registered with ctest one by one so that a
# failure names the case. Every test gets a private machine root (see
# platform/testing/temp_root.h), so cases run in parallel.
function(tvg_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(NOT TVG_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} tvg_testing GTest::gtest GTest::gmock)
  tvg_hide_symbols(${name})
  list(LENGTH T_SOURCES files)
  if(TVG_UNITY_TESTS AND files GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  # One variable per property: gtest_discover_tests flattens its PROPERTIES, so a list
  # of two in ENVIRONMENT would lose its second entry.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=${TVG_TEST_ASAN_OPTIONS}"
               ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=set:print_stacktrace=1")
endfunction()

# tvg_rpc_tables(<target> NAMESPACE <namespace> [LIBS <targets...>]
#                HEADER <header> TABLES <tables...> [HEADER <header> TABLES <tables...>]...)
# The shared library that holds the cross-process tables of one component's
# interfaces. Every module that includes the interfaces' header links it through the
# component's header target, so every process that calls or serves them registers
# them. It is never unloaded, as the registry keeps pointers into it.
# The tables are compiled in files generated into the build folder: the headers that
# declare them (TVG_RPC_TABLE), then TVG_RPC_TABLE_DEFINE(<table>) for each in
# <namespace>. A table's proxies and stubs are the largest code of the build, so a
# large table gets a file of its own (small objects, compiled in parallel); a table
# written `+<table>` joins the file of the table listed before it (of any HEADER), as
# each file costs about three seconds of reading rpc.h before any table. Joined tables
# stay under 2 MB of debug object together. They use the precompiled header like any
# library: with the strings instantiated once, loading it costs them less than reading
# rpc.h and the standard library's headers (two rounds of the 15 compiles: 84 s without,
# 73 s with).
function(tvg_rpc_tables name)
  set(ns "")
  set(libs "")
  set(header "")
  set(mode "")
  set(files "")
  foreach(arg ${ARGN})
    if(arg MATCHES "^(NAMESPACE|LIBS|HEADER|TABLES)$")
      set(mode ${arg})
    elseif(mode STREQUAL "NAMESPACE")
      set(ns ${arg})
    elseif(mode STREQUAL "LIBS")
      list(APPEND libs ${arg})
    elseif(mode STREQUAL "HEADER")
      set(header ${arg})
    elseif(mode STREQUAL "TABLES")
      if(NOT ns OR NOT header)
        message(FATAL_ERROR "tvg_rpc_tables(${name}): NAMESPACE and HEADER come before TABLES")
      endif()
      if(arg MATCHES "^\\+(.+)$")
        set(table ${CMAKE_MATCH_1})
        if(NOT files)
          message(FATAL_ERROR "tvg_rpc_tables(${name}): ${arg} has no table before it to join")
        endif()
      else()
        set(table ${arg})
        set(file ${table})
        list(APPEND files ${file})
        set(includes_${file} "")
        set(defines_${file} "")
      endif()
      if(NOT "${header}" IN_LIST headers_${file})
        list(APPEND headers_${file} ${header})
        string(APPEND includes_${file} "#include \"${header}\"\n")
      endif()
      string(APPEND defines_${file} "TVG_RPC_TABLE_DEFINE(${table});\n")
    else()
      message(FATAL_ERROR "tvg_rpc_tables(${name}): unexpected argument ${arg}")
    endif()
  endforeach()
  if(NOT files)
    message(FATAL_ERROR "tvg_rpc_tables(${name}): no TABLES")
  endif()
  set(sources "")
  foreach(file ${files})
    set(includes ${includes_${file}})
    set(defines ${defines_${file}})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}/${file}.cc)
    # Rewritten only when its text changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${out} CONTENT [[
// Generated by tvg_rpc_tables (cmake/Tvg.cmake): cross-process tables compiled once,
// in the library of the component that owns the interfaces.
@includes@
namespace @ns@ {
@defines@}
]] @ONLY)
    list(APPEND sources ${out})
  endforeach()
  add_library(${name} SHARED ${sources})
  target_link_libraries(${name} PRIVATE tvgplatform ${libs})
  target_link_options(${name} PRIVATE LINKER:-z,nodelete)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# ---- Unity builds of the product -------------------------------------------------------
# Every file pays about 1.5 s (more under load) for the templates its precompiled
# header's inline code names before its own first line, and the files of one library
# instantiate much the same templates of their own again; a library compiled as a few
# unity files pays both once per unity file. tvg_unity_products() at the end of the
# top-level CMakeLists.txt does it for every library and program of the product of
# more than one file (test programs: TVG_UNITY_TESTS above), TVG_UNITY_BATCH files to
# a unity file, so that the debug objects stay under 2 MB. A target of larger files
# sets its own size with set_target_properties(<t> PROPERTIES TVG_UNITY_BATCH <n>), 1
# for none; a file that is a large object alone is marked SKIP_UNITY_BUILD_INCLUSION.
# The files of a library share a unity file, so their file-local names (anonymous
# namespaces, static functions, macros) must differ from each other. A static library
# whose users take only the files they need (tvgcommon) keeps its files apart: a
# unity file would link the whole group into each user.
option(TVG_UNITY "Compile the files of each product library together in a few unity files" ON)
set(TVG_UNITY_BATCH 3)

function(tvg_unity_products)
  if(NOT TVG_UNITY)
    return()
  endif()
  _tvg_compiled_targets(targets)
  foreach(t ${targets})
    _tvg_is_test(${t} test)
    if(test)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx|c\\+\\+)$")
    list(LENGTH sources n)
    get_target_property(batch ${t} TVG_UNITY_BATCH)
    if(NOT batch)
      set(batch ${TVG_UNITY_BATCH})
    endif()
    if(n GREATER 1 AND batch GREATER 1)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    endif()
  endforeach()
endfunction()

# ---- Optimisation of the test programs ------------------------------------------------
# The debug build compiles the product at -Og (top-level CMakeLists.txt), so that its
# sanitized objects stay small, and the GoogleTest programs and the libraries they are
# built from at -O0: test code is mostly calls into GoogleTest's and the standard
# library's templates that run once, where -Og's passes cost more compile time than they
# save (a unity test file: 24 s at -Og, 21 s at -O0). A precompiled header must have
# the level of its users, so the test donors below are -O0 too. Stand-ins, fuzz replays
# and the product keep -Og and share the product's donors.
# At -O0 every local is a memory access that AddressSanitizer checks; GCC writes each
# check out in place (shadow load, compare, branch to the report) unless asked for a
# call into the runtime's check instead: the same checks and reports, about an eighth
# less compile time of a test file, a slower access in the test's own code only. (At
# -Og the product's files compile no faster with calls, so they keep checks in place.)
# UndefinedBehaviorSanitizer's checks of each member access (the dynamic type check,
# vptr, and the null and alignment checks it comes with) are left out of the test
# programs' own code: they were a fifth to a third of a test file's compile, and the
# objects they guard are the product's, whose files keep every check. In a test, a
# null pointer still stops the program with AddressSanitizer's report of the fault.
set(TVG_TEST_LEVEL "$<$<CONFIG:Debug>:-O0>")
if(TVG_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TVG_TEST_LEVEL --param=asan-instrumentation-with-call-threshold=0
       -fno-sanitize=vptr,null,alignment)
endif()

# Whether `target` compiles against GoogleTest (links it, directly or through another
# target), and so has the test programs' level and precompiled header.
function(_tvg_uses_gtest target out)
  set(uses 0)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(NOT "${options}" MATCHES "fuzzer")
    _tvg_closure(${target} COMPILE closure unknown)
    if("${closure}" MATCHES "(^|;)GTest::")
      set(uses 1)
    endif()
  endif()
  set(${out} ${uses} PARENT_SCOPE)
endfunction()

function(tvg_test_optimisation)
  _tvg_compiled_targets(targets)
  foreach(t ${targets})
    _tvg_uses_gtest(${t} uses)
    if(uses)
      target_compile_options(${t} PRIVATE ${TVG_TEST_LEVEL})
    endif()
  endforeach()
endfunction()

# ---- Precompiled headers -------------------------------------------------------------
# The standard library, the platform's common headers and, for tests, GoogleTest are
# parsed once per kind of target instead of once per file: most of a file's compile
# time is spent parsing them. Every C++ target of the project reuses the header of
# one of a few donor targets, chosen by what changes how GCC reads a header: hidden or
# default visibility, test or not. New targets need nothing: tvg_precompile_headers()
# at the end of the top-level CMakeLists.txt finds them. A target opts out with
# set_target_properties(<t> PROPERTIES TVG_NO_PCH ON).
option(TVG_PCH "Precompile the common headers (GCC)" ON)
set(TVG_PCH_ENABLED OFF)
if(TVG_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TVG_PCH_ENABLED ON)
  # GCC takes a header only with the -fPIC or -fPIE it was made with. Programs are
  # compiled as position-independent code like the libraries (and still linked as
  # position-independent executables), so that programs and libraries share their
  # headers: two donors fewer. It changes only how a program's code reaches a global
  # of its own that has default visibility, through the GOT rather than directly.
  set(CMAKE_CXX_COMPILE_OPTIONS_PIE ${CMAKE_CXX_COMPILE_OPTIONS_PIC})
  set(CMAKE_C_COMPILE_OPTIONS_PIE ${CMAKE_C_COMPILE_OPTIONS_PIC})
  # A header GCC refuses to use would silently cost the whole gain.
  add_compile_options(-Winvalid-pch)
  # ccache caches compiles that use a precompiled header only with these settings.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(CMAKE_CXX_COMPILER_LAUNCHER
        env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endif()

# The strings' instances (tvg_string_instances() below): for the debug build of GCC,
# where each file's copy of them cost most.
set(TVG_STRING_INSTANCES OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TVG_STRING_INSTANCES ON)
endif()

set(TVG_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <filesystem> <fstream> <functional> <list> <map> <memory> <mutex> <new>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <tuple> <type_traits>
  <unordered_map> <utility> <variant> <vector>)
if(TVG_STRING_INSTANCES)
  list(APPEND TVG_PCH_HEADERS ${CMAKE_CURRENT_LIST_DIR}/../platform/include/platform/instances.h)
endif()
foreach(h types hresult guid unknown com comobj oleauto text wintime module sync thread
          handle registry paths files stream root eventlog process dispatch rpc)
  list(APPEND TVG_PCH_HEADERS ${CMAKE_CURRENT_LIST_DIR}/../platform/include/platform/${h}.h)
endforeach()
# GoogleTest only, not GoogleMock: whatever a precompiled header holds costs every file
# that uses it the instantiation of the templates its inline code names (GCC does that
# at the end of each file, precompiled or not), and GoogleMock's cost every test file
# about a second although no test uses it. A test that starts to mock includes
# <gmock/gmock.h> itself.
set(TVG_PCH_TEST_HEADERS <gtest/gtest.h>)

# The targets reachable from `target` through its links and then their interface
# links. COMPILE: those whose compile flags reach it (never link-only ones); <unknown>
# is set to TRUE when an imported target of another folder's scope is among them: its
# flags cannot be read here, so such a target goes without a precompiled header.
# LINK: every target it links, link-only ones included (<unknown> is left alone).
function(_tvg_closure target mode out unknown)
  set(seen "")
  set(lost FALSE)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue "")
  endif()
  while(queue)
    list(POP_FRONT queue d)
    if(mode STREQUAL "LINK")
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    elseif(d MATCHES "^\\$<")
      continue()
    endif()
    if(d IN_LIST seen)
      continue()
    endif()
    if(NOT TARGET ${d})
      if(d MATCHES "::")
        set(lost TRUE)
      endif()
      continue()
    endif()
    list(APPEND seen ${d})
    get_target_property(more ${d} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
  if(mode STREQUAL "COMPILE")
    set(${unknown} ${lost} PARENT_SCOPE)
  endif()
endfunction()

# The donor of one kind of target, made on first use. `flavour` lists the targets that
# bring macros (-D, -pthread) into the consumer's compile: the donor links them too, as
# GCC refuses a header precompiled without them.
function(_tvg_pch_donor out hidden test flavour)
  string(MAKE_C_IDENTIFIER "${hidden}_${test}_${flavour}" key)
  set(donor tvg_pch_${key})
  if(NOT TARGET ${donor})
    set(stub ${CMAKE_BINARY_DIR}/pch/${donor}.cc)
    file(WRITE ${stub}.tmp "// The donor of a precompiled header.\n")
    configure_file(${stub}.tmp ${stub} COPYONLY)
    add_library(${donor} STATIC EXCLUDE_FROM_ALL ${stub})
    target_link_libraries(${donor} PRIVATE tvgplatform_headers tvg_unloadable ${flavour})
    set(headers ${TVG_PCH_HEADERS})
    if(test)
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
      target_compile_options(${donor} PRIVATE ${TVG_TEST_LEVEL})
      list(APPEND headers ${TVG_PCH_TEST_HEADERS})
    endif()
    if(hidden)
      tvg_hide_symbols(${donor})
    endif()
    # Its header is large and rebuilt in a few seconds; ccache would only store it.
    # Any other launcher (scripts/compile_cpu.sh timing the compiles) stays.
    set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
    if(launcher MATCHES "ccache")
      set(launcher "")
    endif()
    set_target_properties(${donor} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

function(_tvg_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _tvg_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The project's targets that compile or link code, the precompiled-header donors
# excepted.
function(_tvg_compiled_targets out)
  _tvg_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(kept "")
  foreach(t ${targets})
    if(t MATCHES "^tvg_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND kept ${t})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

set(TVG_PCH_MIN_FILES 8)

function(tvg_precompile_headers)
  if(NOT TVG_PCH_ENABLED)
    return()
  endif()
  _tvg_compiled_targets(targets)
  set(keys "")
  foreach(t ${targets})
    get_target_property(skip ${t} TVG_NO_PCH)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(definitions ${t} COMPILE_DEFINITIONS)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx|c\\+\\+)$")
    if(skip OR NOT sources OR "${options}" MATCHES "fuzzer|-D|-U|-pthread")
      continue()
    endif()
    # Macros of the target's own that a standard header tests would void the header.
    if("${definitions}" MATCHES "(^|;)_[A-Z]")
      continue()
    endif()
    _tvg_closure(${t} COMPILE closure unknown)
    if(unknown)
      continue()
    endif()
    set(flavour "")
    set(test 0)
    foreach(d ${closure})
      if(d MATCHES "^GTest::")
        set(test 1)
        continue()
      endif()
      get_target_property(ddefs ${d} INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(dopts ${d} INTERFACE_COMPILE_OPTIONS)
      if(ddefs OR "${dopts}" MATCHES "-D|-U|-pthread")
        list(APPEND flavour ${d})
      endif()
    endforeach()
    list(SORT flavour)
    get_target_property(visibility ${t} CXX_VISIBILITY_PRESET)
    set(hidden 0)
    if(visibility STREQUAL "hidden")
      set(hidden 1)
    endif()
    string(MAKE_C_IDENTIFIER "${hidden}_${test}_${flavour}" key)
    # What counts is the number of compiles: a unity target's files are a few.
    list(LENGTH sources n)
    get_target_property(unity ${t} UNITY_BUILD)
    get_target_property(batch ${t} UNITY_BUILD_BATCH_SIZE)
    if(unity AND batch GREATER 0)
      math(EXPR n "(${n} + ${batch} - 1) / ${batch}")
    endif()
    if(NOT DEFINED files_${key})
      set(files_${key} 0)
    endif()
    math(EXPR files_${key} "${files_${key}} + ${n}")
    list(APPEND keys ${key})
    set(users_${key} ${users_${key}} ${t})
    set(spec_${key} ${hidden} ${test} "${flavour}")
  endforeach()
  # A donor costs as much as parsing its headers a few times: kinds with few files go
  # without.
  list(REMOVE_DUPLICATES keys)
  foreach(key ${keys})
    if(files_${key} LESS TVG_PCH_MIN_FILES)
      continue()
    endif()
    list(GET spec_${key} 0 hidden)
    list(GET spec_${key} 1 test)
    list(SUBLIST spec_${key} 2 -1 flavour)
    _tvg_pch_donor(donor ${hidden} ${test} "${flavour}")
    foreach(t ${users_${key}})
      target_precompile_headers(${t} REUSE_FROM ${donor})
    endforeach()
  endforeach()
endfunction()

# ---- The strings' instances ----------------------------------------------------------
# libstdc++ instantiates std::string in every file compiled as C++20 (platform/
# instances.h says why), so each file compiled and sanitized its own copy of the string
# code. In the debug build of GCC every C++ file of the project sees the header's
# explicit instantiation declarations instead (through the precompiled header, or
# included first), and every program and library links the one definition:
# tvgplatform's, or, where a target does not link the platform (the platform's own
# areas and tests, build tools), the objects of platform_instances. Every file rather
# than only the precompiled header's users: an archive's file compiled without them
# defines the strings too, and the linker may take that file (and whatever else it
# holds, such as a main()) for them.
function(tvg_string_instances)
  if(NOT TVG_STRING_INSTANCES)
    return()
  endif()
  set(header ${PROJECT_SOURCE_DIR}/platform/include/platform/instances.h)
  _tvg_compiled_targets(targets)
  foreach(t ${targets})
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx|c\\+\\+)$")
    get_target_property(pch ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(sources AND NOT pch)
      target_compile_options(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>")
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT sources OR type STREQUAL "OBJECT_LIBRARY" OR t STREQUAL "tvgplatform")
      continue()
    endif()
    _tvg_closure(${t} LINK closure unused)
    if(NOT "tvgplatform" IN_LIST closure)
      target_link_libraries(${t} PRIVATE platform_instances)
    endif()
  endforeach()
endfunction()

# ---- Layer edges between targets -----------------------------------------------------
# Configure fails on a production target that links across a forbidden edge (the
# header-level twin is the ctest contracts_check): platform/ links nothing of the
# other layers; outside/ links, of source/, only the contract targets below; nothing
# links a target of hosts/ but hosts/ itself. Tests and fuzz replays may link what
# they test.
set(TVG_OUTSIDE_MAY_LINK
  # Interfaces, records and tables of the system's components the stand-ins call.
  config_headers sections_headers blobstore_headers backup_headers reports_headers
  tvgrpc_config tvgrpc_sections tvgrpc_backup tasker_headers
  # The scanner managers' registration with the scanner administration component.
  scanner_headers tvgrpc_scanner
  # The section base the outside sections are built on, and the shared helpers they
  # compile in (the signed data-file reader, calendar arithmetic).
  cfgsection_base tvgcommon)

function(_tvg_layer_of target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX MATCH "^[a-z]+" layer "${rel}")
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# tvg_test_only(<targets...>): targets that exist only for the tests although nothing
# in their folder or links says so (a library of stand-ins the tests load by name).
# A target that lives among tests but ships (tvgscan) says so with
# set_target_properties(<t> PROPERTIES TVG_TEST_ONLY OFF).
function(tvg_test_only)
  set_target_properties(${ARGN} PROPERTIES TVG_TEST_ONLY ON)
endfunction()

# Whether `target` exists only for the tests: marked so, or built from a file of a
# tests/, testing/ or fuzz/ folder, or linking the test libraries.
function(_tvg_is_test target out)
  get_target_property(marked ${target} TVG_TEST_ONLY)
  if(NOT marked MATCHES "NOTFOUND$")
    set(${out} ${marked} PARENT_SCOPE)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(type ${target} TYPE)
  set(sources "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(sources ${target} SOURCES)
  endif()
  set(test OFF)
  if(dir MATCHES "/(tests|testing|fuzz)(/|$)" OR "${libs}" MATCHES "GTest::|tvg_testing|tvg_fuzz_replay"
     OR target MATCHES "_(replay|fuzz|testing|testsamples)$")
    set(test ON)
  endif()
  foreach(src ${sources})
    if(src MATCHES "(^|/)(tests|testing|fuzz)/")
      set(test ON)
    endif()
  endforeach()
  set(${out} ${test} PARENT_SCOPE)
endfunction()

# Without TVG_TESTS (the release preset) the default target builds the product only:
# every test-only target is left out of it (still buildable by name). Either way the
# build writes bin/test-libraries.txt, the file names of the test-only libraries, which
# the installation never copies into the product folder (scripts/install.sh).
function(tvg_leave_out_tests)
  _tvg_compiled_targets(targets)
  set(libraries "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    _tvg_is_test(${t} test)
    if(NOT test)
      continue()
    endif()
    if(NOT TVG_TESTS)
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    if(type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
      string(APPEND libraries "$<TARGET_FILE_NAME:${t}>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bin/test-libraries.txt CONTENT "${libraries}")
endfunction()

# tvg_shipped waits for the programs of TVG_SHIPPED_PROGRAMS that this tree builds and for
# every shared library that is not a test's.
function(tvg_ship_dependencies)
  foreach(t ${TVG_SHIPPED_PROGRAMS})
    if(TARGET ${t})
      add_dependencies(tvg_shipped ${t})
    endif()
  endforeach()
  _tvg_compiled_targets(targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    _tvg_is_test(${t} test)
    if(NOT test)
      add_dependencies(tvg_shipped ${t})
    endif()
  endforeach()
endfunction()

function(tvg_check_layers)
  _tvg_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(failures "")
  foreach(t ${targets})
    _tvg_layer_of(${t} layer)
    if(NOT layer MATCHES "^(platform|outside|source|hosts)$")
      continue()
    endif()
    _tvg_is_test(${t} test)
    if(test)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(props LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(props INTERFACE_LINK_LIBRARIES)
    endif()
    set(deps "")
    foreach(p ${props})
      get_target_property(v ${t} ${p})
      if(v)
        list(APPEND deps ${v})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(d ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(NOT TARGET ${d})
        continue()
      endif()
      get_target_property(imported ${d} IMPORTED)
      if(imported)
        continue()
      endif()
      _tvg_layer_of(${d} dlayer)
      if(dlayer STREQUAL layer OR NOT dlayer MATCHES "^(platform|outside|source|hosts)$")
        continue()
      endif()
      if(layer STREQUAL "platform")
        string(APPEND failures "  ${t} (platform/) links ${d} (${dlayer}/)\n")
      elseif(dlayer STREQUAL "hosts")
        string(APPEND failures "  ${t} (${layer}/) links ${d} (hosts/)\n")
      elseif(layer STREQUAL "outside" AND dlayer STREQUAL "source" AND NOT d IN_LIST TVG_OUTSIDE_MAY_LINK)
        string(APPEND failures "  ${t} (outside/) links ${d} of source/, which is no contract target\n")
      endif()
    endforeach()
  endforeach()
  if(failures)
    message(FATAL_ERROR "Forbidden edges between layers:\n${failures}")
  endif()
endfunction()
