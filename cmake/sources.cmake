# The C++ sources of the project's own libraries, one place for every tree
# that compiles them: the main build's targets, and the fuzz tree of
# tests/fuzz, which takes from these the files its programs reach.
set(tolvar_root ${CMAKE_CURRENT_LIST_DIR}/..)
file(GLOB_RECURSE tolvar_core_sources CONFIGURE_DEPENDS ${tolvar_root}/core/src/*.cpp)
file(GLOB_RECURSE tolvar_link_sources CONFIGURE_DEPENDS ${tolvar_root}/link/src/*.cpp)
file(GLOB_RECURSE tolvar_app_sources CONFIGURE_DEPENDS ${tolvar_root}/app/src/*.cpp)
# The file readers' module, with the picture kinds it shares with the core.
set(tolvar_formats_sources
  ${tolvar_root}/core/formats/audio.cpp ${tolvar_root}/core/formats/entry.cpp ${tolvar_root}/core/formats/pdf.cpp
  ${tolvar_root}/core/formats/pictures.cpp ${tolvar_root}/core/formats/recognition.cpp ${tolvar_root}/core/formats/bmp.cpp
  ${tolvar_root}/core/src/formats/picture_kind.cpp
  ${tolvar_root}/core/src/formats/picture_work.cpp)
# The reader program's share of them: everything but audio, whose libraries
# (FFmpeg's) would take most of each read's start.
set(tolvar_reader_sources
  ${tolvar_root}/core/formats/reader_main.cpp ${tolvar_root}/core/formats/pdf.cpp
  ${tolvar_root}/core/formats/pictures.cpp ${tolvar_root}/core/formats/recognition.cpp ${tolvar_root}/core/formats/bmp.cpp
  ${tolvar_root}/core/src/formats/picture_kind.cpp
  ${tolvar_root}/core/src/formats/picture_work.cpp)
# The engine's decode of a request's pictures, with the walk it runs first:
# the picture reader add-on (engine/vision) and the fuzz tree build these.
set(tolvar_vision_decode_sources
  ${tolvar_root}/engine/vision/picture_decode.cpp ${tolvar_root}/core/src/formats/picture_work.cpp
  ${tolvar_root}/core/src/formats/picture_kind.cpp)
