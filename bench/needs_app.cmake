# A benchmark of the app's command road needs the app library and the socket
# client; the sanitizer tree builds no app, so there is nothing to measure.
if(TARGET tolvar_app)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core)
  target_link_libraries(${name} PRIVATE tolvar_app)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
