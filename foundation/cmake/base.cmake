# The exception family and the string helpers (text conversions, `any` and `format`): one target,
# since each of the two folders uses the other.
add_library(vorlan_foundation_base STATIC
  src/exception/framework_exception.cpp
  src/string/format.cpp
  src/string/string_convert.cpp
)
target_include_directories(vorlan_foundation_base PUBLIC include)
# The lock annotations of every layer are the platform layer's (foundation/thread/thread_annotations.h).
target_link_libraries(vorlan_foundation_base PUBLIC vorlan_platform_os_headers PRIVATE vorlan_platform_os)
# std::wstring_convert is deprecated but is the conversion these texts are defined by.
set_source_files_properties(src/string/string_convert.cpp PROPERTIES
  COMPILE_OPTIONS -Wno-deprecated-declarations)

vorlan_add_test(foundation_base_test
  SOURCES
    tests/exception/framework_exception_test.cpp
    tests/string/any_test.cpp
    tests/string/format_test.cpp
    tests/string/string_convert_test.cpp
  LIBS vorlan_foundation_base)
