# The conversation list through the headless socket, beside the store's own list.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
