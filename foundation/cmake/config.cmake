find_package(jsoncpp REQUIRED)

add_library(vorlan_foundation_config STATIC
  src/config/configuration.cpp
  src/config/change_listener_registry.cpp
  src/config/memory_configuration.cpp
  src/config/layered_configuration.cpp
  src/config/file_configuration.cpp
  src/config/json_file_configuration.cpp
  src/config/ini_file_configuration.cpp
  src/config/switch_configuration.cpp
  src/config/configuration_view.cpp
  src/version.cpp
)
target_include_directories(vorlan_foundation_config PUBLIC include)
target_link_libraries(vorlan_foundation_config PUBLIC vorlan_foundation_base)
if(TARGET JsonCpp::JsonCpp)
  target_link_libraries(vorlan_foundation_config PRIVATE JsonCpp::JsonCpp)
else()
  target_link_libraries(vorlan_foundation_config PRIVATE jsoncpp_lib)
endif()

vorlan_add_test(foundation_config_test
  SOURCES
    tests/config/configuration_test.cpp
    tests/config/memory_configuration_test.cpp
    tests/config/layered_configuration_test.cpp
    tests/config/file_configuration_test.cpp
    tests/config/ini_file_configuration_test.cpp
    tests/config/switch_configuration_test.cpp
    tests/config/version_test.cpp
  LIBS vorlan_foundation_config)
