# tolvar_embed_files(OUTPUT <cpp> NAMESPACE <ns> NAME <symbol> FILES <f>...)
# Compiles files into the binary as a sorted table of (name, bytes) pairs, so
# the program carries its migrations and front-end assets with it.
function(tolvar_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;NAMESPACE;NAME;BASE" "FILES" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DNAMESPACE=${E_NAMESPACE} -DNAME=${E_NAME}
            -DBASE=${E_BASE} "-DFILES=${E_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  # Every table names its bytes alike, so each compiles on its own.
  set_source_files_properties(${E_OUTPUT} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
