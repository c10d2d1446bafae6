# The Memory screen's opening calls through the headless socket, beside the core calls.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
