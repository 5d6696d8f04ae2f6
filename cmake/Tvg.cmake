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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# tvg_rpc_tables(<target> SOURCES <files...> LIBS <targets...>)
# The shared library that holds the cross-process tables of one component's
# interfaces (each file: TVG_RPC_TABLE_DEFINE lines, see platform/rpc.h). Every module
# that includes the interfaces' header links it through the component's header target,
# so every process that calls or serves them registers them. It is never unloaded, as
# the registry keeps pointers into it.
function(tvg_rpc_tables name)
  cmake_parse_arguments(R "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${R_SOURCES})
  target_link_libraries(${name} PRIVATE tvgplatform ${R_LIBS})
  target_link_options(${name} PRIVATE LINKER:-z,nodelete)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
