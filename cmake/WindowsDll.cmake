# Kavro_DLL.dll, 32-bit (stdcall) or 64-bit by the toolchain: undecorated
# exports with ordinals 1-17 from the .def file, a static runtime (imports
# only KERNEL32 and msvcrt), a version resource, and an import library.
# Installed into x86/ or x64/ under the prefix, with the same file names in
# both, so that a host loading "Kavro_DLL" picks the folder of its bitness.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KAVRO_WINDOWS_ARCH x64 CACHE INTERNAL "the DLL's install folder")
else()
  set(KAVRO_WINDOWS_ARCH x86 CACHE INTERNAL "the DLL's install folder")
endif()

enable_language(RC)
set(_version_rc ${PROJECT_SOURCE_DIR}/src/api/Kavro_DLL.rc)
# A four-part file version from the project version: 3.5.0 gives 3.5.0.0.
set(_tweak 0)
if(PROJECT_VERSION_TWEAK)
  set(_tweak ${PROJECT_VERSION_TWEAK})
endif()
set_source_files_properties(${_version_rc} PROPERTIES COMPILE_DEFINITIONS
  "KAVRO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR};KAVRO_VERSION_MINOR=${PROJECT_VERSION_MINOR};KAVRO_VERSION_PATCH=${PROJECT_VERSION_PATCH};KAVRO_VERSION_TWEAK=${_tweak}")
set(KAVRO_FILE_VERSION
  "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${_tweak}"
  CACHE INTERNAL "the DLL's file version")

set_target_properties(Kavro_DLL PROPERTIES PREFIX "" OUTPUT_NAME Kavro_DLL)
target_sources(Kavro_DLL PRIVATE ${KAVRO_EXPORT_DEF} ${_version_rc})
target_link_options(Kavro_DLL PRIVATE -static)
if(KAVRO_WINDOWS_ARCH STREQUAL x86)
  target_link_options(Kavro_DLL PRIVATE -Wl,--kill-at) # stdcall names without @n
endif()
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "no dlltool for ${CMAKE_C_COMPILER}")
endif()
set(KAVRO_IMPORT_LIB ${CMAKE_CURRENT_BINARY_DIR}/libKavro_DLL.a CACHE INTERNAL "import library")
add_custom_command(TARGET Kavro_DLL POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} -k -d ${KAVRO_EXPORT_DEF} -D Kavro_DLL.dll -l ${KAVRO_IMPORT_LIB}
  BYPRODUCTS ${KAVRO_IMPORT_LIB}
  COMMENT "import library")
install(TARGETS Kavro_DLL RUNTIME DESTINATION ${KAVRO_WINDOWS_ARCH})
install(FILES ${KAVRO_IMPORT_LIB} DESTINATION ${KAVRO_WINDOWS_ARCH})
install(FILES ${PROJECT_SOURCE_DIR}/include/Kavro_DLL.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The Windows programs (service, tool, tests) link the DLL through this
# import library, and find it beside them in bin/ when they run.
add_library(kavro_dll_import INTERFACE)
target_link_libraries(kavro_dll_import INTERFACE ${KAVRO_IMPORT_LIB})
target_include_directories(kavro_dll_import INTERFACE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(kavro_dll_import Kavro_DLL)
set(KAVRO_WINDOWS_BIN ${PROJECT_BINARY_DIR}/bin CACHE INTERNAL "the DLL and the programs")
set_target_properties(Kavro_DLL PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KAVRO_WINDOWS_BIN})
