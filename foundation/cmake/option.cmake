# Command-line options: the option, the set and the processor.
add_library(vorlan_foundation_option STATIC
  src/option/option.cpp
  src/option/option_set.cpp
  src/option/option_processor.cpp
)
target_include_directories(vorlan_foundation_option PUBLIC include)
target_link_libraries(vorlan_foundation_option PUBLIC vorlan_foundation_base)

vorlan_add_test(foundation_option_test
  SOURCES tests/option/option_processor_test.cpp
  LIBS vorlan_foundation_option)
