# brindell_embed(<target> <name> <folder>)
# Compiles every file under <folder> into <target> as a read-only in-memory
# tree, reachable through the generated header "embedded/<name>.h" as
# brindell::embedded::<name>(). The bytes are pulled in by the assembler, so
# large trees cost no compile time; editing a file rebuilds only that object.
function(brindell_embed target name folder)
  get_filename_component(folder "${folder}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  list(SORT files)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded_gen")
  set(header "${out_dir}/embedded/${name}.h")
  set(source "${out_dir}/embedded_${name}.cpp")
  set(list_file "${out_dir}/embedded_${name}.files")
  string(REPLACE ";" "\n" files_text "${files}")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${files_text}\n")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DFOLDER=${folder} -DLIST_FILE=${list_file}
            -DHEADER=${header} -DSOURCE=${source}
            -P "${PROJECT_SOURCE_DIR}/cmake/BrindellEmbedGen.cmake"
    DEPENDS "${list_file}" "${PROJECT_SOURCE_DIR}/cmake/BrindellEmbedGen.cmake"
    COMMENT "Embedding ${folder} as ${name}"
    VERBATIM)
  # Kept out of unity batches: editing an embedded file rebuilds only its own object.
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${files}" SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
