# tvg_add_resources(<target> <description>)
# Compiles a resource description (string tables, version information, registration
# scripts, embedded files; format in platform/com/tools/tvgrc.cc) into the target's
# ".tvgres" section, where the resource functions of platform/resource.h find it in
# memory and GetFileVersionInfoW finds it in the file. Files named by the
# description are dependencies of the build.
function(tvg_add_resources target description)
  get_filename_component(desc "${description}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(stem "${desc}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}_res.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND tvgrc "${desc}" "${out}" "${out}.d"
    DEPENDS tvgrc "${desc}"
    DEPFILE "${out}.d"
    COMMENT "Compiling resources ${stem} for ${target}"
    VERBATIM)
  # The generated file includes nothing; a precompiled header would only slow it.
  # Each compiled description defines the same names: one per translation unit.
  set_source_files_properties("${out}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                              SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
