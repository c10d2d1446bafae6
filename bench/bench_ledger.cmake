# The due list through the headless socket, beside the ledger's own call.
include(${CMAKE_CURRENT_SOURCE_DIR}/needs_app.cmake)
