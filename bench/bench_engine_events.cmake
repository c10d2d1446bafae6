# Engine events through the headless socket.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
