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
    LIBS vorlan_foundation_thread vorlan_platform_os)
  # The tests reach the timers' private wait rule.
  target_include_directories(foundation_thread_test PRIVATE src/thread)
endif()

vorlan_add_benchmark(foundation_thread_benchmark SOURCES benchmarks/thread_benchmark.cpp
  LIBS vorlan_foundation_thread)
