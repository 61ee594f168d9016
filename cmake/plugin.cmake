# Plug-in (dynamic subsystem) and module libraries: ELF shared objects named "<name>.dll", loaded
# by absolute path with RTLD_NOW | RTLD_LOCAL. They export only their entry points, carry their own
# copies of the framework pieces they link, and find their own dependencies beside themselves.
#
# vorlan_add_plugin(<target> FOLDER <folder> SOURCES <files...> [LIBS <targets...>]
#                   [OUTPUT_NAME <stem>] [SUFFIX <extension>])
#   FOLDER: "coreSystem", "internalSystem", "customSystem" or "module" (beside the executables in
#   bin/), or any other path, relative to bin/ or absolute. A library in a relative folder is
#   installed into the same folder below ${VORLAN_INSTALL_DIR}; one in an absolute folder (tests)
#   is not installed.
#   OUTPUT_NAME defaults to the target name, SUFFIX to ".dll".
# Only the entry points leave a plug-in or module; template code the standard headers mark
# visible stays inside too.
set(VORLAN_PLUGIN_EXPORT_MAP ${CMAKE_BINARY_DIR}/vorlan_plugin_exports.map)
file(WRITE ${VORLAN_PLUGIN_EXPORT_MAP}
  "{\n  global:\n    ___InstantiateVorlan*;\n    ___UninstantiateVorlan*;\n"
  "    VorlanApplicationInstance;\n  local: *;\n};\n")

function(vorlan_add_plugin target)
  cmake_parse_arguments(P "" "FOLDER;OUTPUT_NAME;SUFFIX" "SOURCES;LIBS" ${ARGN})
  if(NOT P_FOLDER)
    message(FATAL_ERROR "vorlan_add_plugin(${target}): FOLDER is required")
  endif()
  if(IS_ABSOLUTE "${P_FOLDER}")
    set(dir "${P_FOLDER}")
  else()
    set(dir "${CMAKE_BINARY_DIR}/bin/${P_FOLDER}")
  endif()
  if(NOT P_OUTPUT_NAME)
    set(P_OUTPUT_NAME ${target})
  endif()
  if(NOT DEFINED P_SUFFIX)
    set(P_SUFFIX ".dll")
  endif()
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${P_OUTPUT_NAME}"
    SUFFIX "${P_SUFFIX}"
    LIBRARY_OUTPUT_DIRECTORY "${dir}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN")
  if(NOT IS_ABSOLUTE "${P_FOLDER}")
    install(TARGETS ${target} LIBRARY DESTINATION ${VORLAN_INSTALL_DIR}/${P_FOLDER})
  endif()
  # -fno-gnu-unique (top level, GCC) lets dlclose really unload; --no-undefined keeps a plug-in from
  # importing anything of the executable; --exclude-libs keeps the framework copies private.
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL
    -Wl,--version-script=${VORLAN_PLUGIN_EXPORT_MAP})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
endfunction()

# The same for a module library; FOLDER defaults to "module".
function(vorlan_add_module target)
  cmake_parse_arguments(M "" "FOLDER" "" ${ARGN})
  if(NOT M_FOLDER)
    set(M_FOLDER module)
  endif()
  vorlan_add_plugin(${target} FOLDER ${M_FOLDER} ${M_UNPARSED_ARGUMENTS})
endfunction()
