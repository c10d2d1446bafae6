# chat_send over the headless socket next to the service's own send.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
