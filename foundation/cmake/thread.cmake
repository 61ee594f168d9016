# Events, thread names, the thread pool and the timers.
add_library(vorlan_foundation_thread STATIC
  src/thread/event.cpp
  src/thread/thread_name.cpp
  src/thread/thread_pool.cpp
  src/thread/timer_impl.cpp
  src/thread/relative_timer.cpp
  src/thread/absolute_timer.cpp
)
target_include_directories(vorlan_foundation_thread PUBLIC include)
target_link_libraries(vorlan_foundation_thread
  PUBLIC vorlan_foundation_base Threads::Threads
  PRIVATE vorlan_platform_os)

if(VORLAN_BUILD_TESTS)
  vorlan_add_test(foundation_thread_test
    SOURCES
      tests/thread/event_test.cpp
      tests/thread/thread_pool_test.cpp
      tests/thread/relative_timer_test.cpp
      tests/thread/absolute_timer_test.cpp
      tests/thread/thread_annotations_test.cpp
    LIBS vorlan_foundation_thread vorlan_platform_os)
  # The tests reach the timers' private wait rule.
  target_include_directories(foundation_thread_test PRIVATE src/thread)
  # Clang reports each lock misuse in this file; the test builds it on its own and reads the
  # diagnostics.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_library(foundation_thread_annotations_misuse OBJECT EXCLUDE_FROM_ALL
      tests/thread/thread_annotations_misuse.cpp)
    target_include_directories(foundation_thread_annotations_misuse PRIVATE include)
    add_test(NAME foundation_thread_annotations_misuse
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
              -DTARGET=foundation_thread_annotations_misuse
              "-DOBJECTS=$<TARGET_OBJECTS:foundation_thread_annotations_misuse>"
              -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/thread/check_misuse.cmake)
    set_tests_properties(foundation_thread_annotations_misuse PROPERTIES TIMEOUT 120)
  endif()
endif()

vorlan_add_benchmark(foundation_thread_benchmark SOURCES benchmarks/thread_benchmark.cpp
  LIBS vorlan_foundation_thread)
