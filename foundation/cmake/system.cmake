# The Windows utilities: environment, registry, processes and sessions, event log, shared
# libraries, file versions, network adapters; over the platform layer.
set(_system_sources
  src/system/environment_win.cpp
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
set(_existing_system_sources)
foreach(_source ${_system_sources})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_source})
    list(APPEND _existing_system_sources ${_source})
  endif()
endforeach()
add_library(vorlan_foundation_system STATIC ${_existing_system_sources})
target_include_directories(vorlan_foundation_system PUBLIC include)
target_link_libraries(vorlan_foundation_system PUBLIC vorlan_foundation_base vorlan_platform_os)
# Version lives with the configuration family.
if(TARGET vorlan_foundation_config)
  target_link_libraries(vorlan_foundation_system PUBLIC vorlan_foundation_config)
endif()

if(VORLAN_BUILD_TESTS)
  # A small library for the shared-library tests, loaded by its absolute path.
  add_library(vorlan_system_test_library SHARED tests/system/test_library.cpp)
  set_target_properties(vorlan_system_test_library PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/system_test_library)

  set(_system_tests
    tests/system/environment_test.cpp
    tests/system/event_log_test.cpp
    tests/system/network_adapter_test.cpp
    tests/system/process_test.cpp
    tests/system/shared_library_test.cpp
    tests/system/win_registry_test.cpp
  )
  set(_existing_system_tests)
  foreach(_test ${_system_tests})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_test})
      list(APPEND _existing_system_tests ${_test})
    endif()
  endforeach()
  if(_existing_system_tests)
    vorlan_add_test(foundation_system_test
      SOURCES ${_existing_system_tests} tests/system/platform_root_fixture.cpp
      LIBS vorlan_foundation_system)
    target_include_directories(foundation_system_test PRIVATE src/system)
    target_compile_definitions(foundation_system_test PRIVATE
      VORLAN_TEST_LIBRARY="$<TARGET_FILE:vorlan_system_test_library>"
      VORLAN_EXPECTED_VERSION="${CMAKE_PROJECT_VERSION}")
    add_dependencies(foundation_system_test vorlan_system_test_library)
  endif()
endif()
