# Helpers shared by every part of the tree.

# vorlan_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; each test case becomes a ctest test.
function(vorlan_add_test name)
  if(NOT VORLAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # No test reports to the built-in APM endpoints; tests of the reporter set their own collector.
  set(props TIMEOUT 300 ENVIRONMENT "SABREL_ENDPOINT=")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# vorlan_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
# Google Benchmark executables; scripts/test runs each briefly as a build check.
function(vorlan_add_benchmark name)
  if(NOT VORLAN_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()

# vorlan_add_pytest(<name> FILE <test file> [LABELS <labels...>] [TIMEOUT <seconds>])
# One ctest test that runs the pytest file with the system's Python. The test finds the build
# folder in CORVANE_BUILD_DIR and imports the end-to-end harness as `harness`.
function(vorlan_add_pytest name)
  if(NOT VORLAN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "" "FILE;TIMEOUT;COST" "LABELS" ${ARGN})
  get_filename_component(file "${P_FILE}" ABSOLUTE)
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider --rootdir=${CMAKE_SOURCE_DIR} ${file})
  # The environment is a list itself: set on its own, it stays whole.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${P_TIMEOUT} ENVIRONMENT
    "CORVANE_BUILD_DIR=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/app/tests/e2e;PYTHONDONTWRITEBYTECODE=1")
  if(P_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${P_LABELS}")
  endif()
  # A parallel run starts the costliest tests first (a fresh build has no timings of its own):
  # these run a whole program through many cases, the unit tests take a fraction of a second.
  if(NOT P_COST)
    set(P_COST 100)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${P_COST})
endfunction()
