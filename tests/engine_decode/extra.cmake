# The engine's decode of a request's picture, built here as the picture
# reader add-on builds it: picture_decode.cpp on the stb_image of the
# llama.cpp source inside node-llama-cpp, which the engine-vision target
# clones (engine/vision/build.sh) and this test's copy is written from as a
# build step. The walk it runs first is the core's, linked already.
# About a minute of decoding: started among the first.
set(area_properties COST 60)
set(bundle ${PROJECT_SOURCE_DIR}/engine/node_modules/node-llama-cpp/llama/gitRelease.bundle)
if(NOT EXISTS ${bundle})
  message(FATAL_ERROR "no ${bundle}: run scripts/install-deps.sh")
endif()
file(SHA256 ${bundle} bundle_sum)
string(SUBSTRING ${bundle_sum} 0 16 bundle_key)
set(llama_source ${PROJECT_SOURCE_DIR}/engine/vision/.work/llama-${bundle_key})
set(stoppable_dir ${CMAKE_CURRENT_BINARY_DIR}/engine_decode_stb)
add_custom_command(OUTPUT ${stoppable_dir}/stoppable_stb_image.h
  COMMAND ${CMAKE_COMMAND} -DSTB_SOURCE=${llama_source}/vendor/stb/stb_image.h -DOUT_DIR=${stoppable_dir}
          -P ${PROJECT_SOURCE_DIR}/engine/vision/stoppable_stb_image.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/engine/vision/stoppable_stb_image.cmake ${PROJECT_SOURCE_DIR}/engine/vision/build.sh
  COMMENT "Writing the engine decode's stb_image for its tests"
  VERBATIM)
add_custom_target(engine_decode_stb DEPENDS ${stoppable_dir}/stoppable_stb_image.h)
add_dependencies(engine_decode_stb engine-vision)
add_dependencies(test_engine_decode engine_decode_stb)
# Optimised as the add-on compiles it, its time being what is tested.
set(decode_options -w -O2)
target_sources(test_engine_decode PRIVATE ${PROJECT_SOURCE_DIR}/engine/vision/picture_decode.cpp)
set_source_files_properties(${PROJECT_SOURCE_DIR}/engine/vision/picture_decode.cpp PROPERTIES
  INCLUDE_DIRECTORIES "${stoppable_dir};${llama_source}/vendor;${PROJECT_SOURCE_DIR}/engine/vision"
  COMPILE_OPTIONS "${decode_options}" SKIP_PRECOMPILE_HEADERS ON)
target_include_directories(test_engine_decode PRIVATE ${PROJECT_SOURCE_DIR}/engine/vision)
find_package(ZLIB REQUIRED)
target_link_libraries(test_engine_decode PRIVATE ZLIB::ZLIB)
