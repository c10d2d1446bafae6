# tolvar_static_model(TARGET <target> DIR <dir>)
# Assembles DIR/tokenizer.json, DIR/model.safetensors and DIR/config.json into
# the target as the built-in knowledge model. The files may be outputs of a
# custom command of the same directory: they are built first.
function(tolvar_static_model)
  cmake_parse_arguments(M "" "TARGET;DIR" "" ${ARGN})
  # The paths go into an assembler string as they are.
  if(M_DIR MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "The static model folder's path must not hold quotes or backslashes: ${M_DIR}")
  endif()
  set(TOLVAR_STATIC_TOKENIZER ${M_DIR}/tokenizer.json)
  set(TOLVAR_STATIC_TENSOR ${M_DIR}/model.safetensors)
  set(TOLVAR_STATIC_CONFIG ${M_DIR}/config.json)
  set(files ${TOLVAR_STATIC_TOKENIZER} ${TOLVAR_STATIC_TENSOR} ${TOLVAR_STATIC_CONFIG})
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${M_TARGET}_static_model.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/core/src/knowledge/static_model_blob.cpp.in ${blob} @ONLY)
  set_source_files_properties(${blob} PROPERTIES OBJECT_DEPENDS "${files}" SKIP_UNITY_BUILD_INCLUSION ON
                                             SKIP_PRECOMPILE_HEADERS ON)
  set_source_files_properties(${files} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${M_TARGET} PRIVATE ${blob} ${files})
endfunction()
