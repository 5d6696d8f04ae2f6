# The section base and the helper that builds one section library. Included by
# source/configuration/sections and by any other folder that builds section objects
# (the outside sections), whichever comes first; the base is defined once.
#
#   include(${PROJECT_SOURCE_DIR}/source/configuration/sections/SectionLibrary.cmake)
#   tvg_section_library(<Name> CLSID <{guid}> TYPELIB <{guid}> SOURCES <files...> [LIBS <targets...>])
#
# makes the shared library <Name> linked with the section base, with its
# registration script (ProgIDs "<Name>.<Name>" and "<Name>.<Name>.1", display name
# "<Name> Class", threading model Free) and string resource 100 = "<Name>" compiled in.
set(TVG_SECTIONS_DIR ${CMAKE_CURRENT_LIST_DIR})

if(NOT TARGET cfgsection_base)
  # The typed section interfaces (sections/*.h) and the table library they register.
  tvg_rpc_tables(tvgrpc_sections NAMESPACE sectionsrpc LIBS config_headers
    HEADER sections/sections_rpc.h TABLES UpdStatCfgRpc ASRulesCfgRpc NoticeCfgRpc TraceCfgRpc
      SpamLogCfgRpc +SpamNetCfgRpc SpamBaseCfgRpc StoreScanCfgRpc StoreScanCfg2Rpc)
  target_include_directories(tvgrpc_sections PRIVATE ${TVG_SECTIONS_DIR}/include)
  add_library(sections_headers INTERFACE)
  target_include_directories(sections_headers INTERFACE ${TVG_SECTIONS_DIR}/include)
  target_link_libraries(sections_headers INTERFACE config_headers tvgrpc_sections)

  add_library(cfgsection_base STATIC
    ${TVG_SECTIONS_DIR}/base/cfgfields.cc
    ${TVG_SECTIONS_DIR}/base/cfgsubset.cc)
  target_include_directories(cfgsection_base PUBLIC ${TVG_SECTIONS_DIR}/base)
  target_link_libraries(cfgsection_base PUBLIC sections_headers config_headers tvgplatform)
endif()

function(tvg_section_library name)
  cmake_parse_arguments(S "" "CLSID;TYPELIB" "SOURCES;LIBS" ${ARGN})
  set(SECTION_NAME ${name})
  set(SECTION_CLSID ${S_CLSID})
  set(SECTION_TYPELIB ${S_TYPELIB})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${name}_gen)
  configure_file(${TVG_SECTIONS_DIR}/base/section.rgs.in ${gen}/${name}.rgs @ONLY)
  configure_file(${TVG_SECTIONS_DIR}/base/section.res.in ${gen}/${name}.res @ONLY)
  add_library(${name} SHARED ${S_SOURCES})
  target_link_libraries(${name} PRIVATE cfgsection_base ${S_LIBS})
  tvg_add_resources(${name} ${gen}/${name}.res)
endfunction()
