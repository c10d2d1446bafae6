# Starts the real app (a test-hook build, for the engine notes) and reads its
# store like the app's tests; the sanitizer tree and a tree without tests
# have neither.
if(TARGET tolvar_app AND TARGET tolvar_test_support)
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/orchestration/app_process.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core
                                             ${PROJECT_SOURCE_DIR}/tests/orchestration)
  target_link_libraries(${name} PRIVATE tolvar_app tolvar_test_support)
  tolvar_needs_at_run(${name} tolvar)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
