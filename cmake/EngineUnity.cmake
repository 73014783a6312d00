# Read by scripts/engines into an outside engine's configure step
# (CMAKE_PROJECT_INCLUDE): once the engine's top folder has been read, every
# library and executable outside ggml compiles as unity batches of
# BRINDELL_ENGINE_UNITY_BATCH sources. llama.cpp's 170 model and server
# sources each parse the same heavy headers; in batches they cost a fraction.
# ggml's kernels stay file by file (their file-local helpers clash), and so do
# the sources named in BRINDELL_ENGINE_UNITY_SKIP (paths from the engine's
# source root) whose file-local names clash with another file's. With
# BRINDELL_ENGINE_GLUE_OPT those targets, but for the model's own library,
# compile at that optimisation level.
if(DEFINED _brindell_engine_unity_set)
  return()
endif()
set(_brindell_engine_unity_set ON)

function(_brindell_engine_unity dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^ggml" OR NOT type MATCHES "LIBRARY|EXECUTABLE")
      continue()
    endif()
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${BRINDELL_ENGINE_UNITY_BATCH})
    # The glue's optimisation level; the model's own code (graph building,
    # sampling: llama.cpp's "llama" library) keeps the build type's, since
    # every token passes through it.
    if(DEFINED BRINDELL_ENGINE_GLUE_OPT AND NOT t STREQUAL "llama")
      target_compile_options(${t} PRIVATE ${BRINDELL_ENGINE_GLUE_OPT})
    endif()
    get_target_property(srcs ${t} SOURCES)
    get_target_property(sdir ${t} SOURCE_DIR)
    foreach(s IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY "${sdir}" NORMALIZE OUTPUT_VARIABLE abs)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE rel)
      if(rel IN_LIST BRINDELL_ENGINE_UNITY_SKIP)
        set_source_files_properties("${abs}" DIRECTORY "${sdir}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    _brindell_engine_unity("${s}")
  endforeach()
endfunction()

if(NOT DEFINED BRINDELL_ENGINE_UNITY_BATCH)
  set(BRINDELL_ENGINE_UNITY_BATCH 32)
endif()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _brindell_engine_unity "${CMAKE_SOURCE_DIR}")
