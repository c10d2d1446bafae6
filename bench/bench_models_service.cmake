# The catalogue through the headless socket and the app's command road.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
