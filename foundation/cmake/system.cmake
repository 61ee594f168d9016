# The Windows utilities: environment, registry, processes and sessions, event log, shared
# libraries, file versions, network adapters; over the platform layer.
add_library(vorlan_foundation_system STATIC
  src/system/environment.cpp
  src/system/event_log.cpp
  src/system/file_version_info.cpp
  src/system/network_adapter.cpp
  src/system/process.cpp
  src/system/session.cpp
  src/system/shared_library.cpp
  src/system/sleep.cpp
  src/system/token.cpp
  src/system/win_registry.cpp
  src/system/impl/win_registry_impl.cpp
)
target_include_directories(vorlan_foundation_system PUBLIC include)
target_link_libraries(vorlan_foundation_system PUBLIC vorlan_foundation_base vorlan_platform_os)
# Version lives with the configuration family.
target_link_libraries(vorlan_foundation_system PUBLIC vorlan_foundation_config)

if(VORLAN_BUILD_TESTS)
  # A small library for the shared-library tests, loaded by its absolute path.
  add_library(vorlan_system_test_library SHARED tests/system/test_library.cpp)
  set_target_properties(vorlan_system_test_library PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/system_test_library)

  vorlan_add_test(foundation_system_test
    SOURCES
      tests/system/environment_test.cpp
      tests/system/event_log_test.cpp
      tests/system/network_adapter_test.cpp
      tests/system/process_test.cpp
      tests/system/shared_library_test.cpp
      tests/system/win_registry_test.cpp
      tests/system/platform_root_fixture.cpp
    LIBS vorlan_foundation_system)
  target_include_directories(foundation_system_test PRIVATE src/system)
  target_compile_definitions(foundation_system_test PRIVATE
    VORLAN_TEST_LIBRARY="$<TARGET_FILE:vorlan_system_test_library>"
    VORLAN_EXPECTED_VERSION="${CMAKE_PROJECT_VERSION}")
  add_dependencies(foundation_system_test vorlan_system_test_library)
endif()
