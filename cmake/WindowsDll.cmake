# Kavro_DLL.dll: undecorated stdcall exports with ordinals 1-17 from the .def
# file, a static runtime (imports only KERNEL32 and msvcrt), and an import
# library that stdcall callers can link against.
set_target_properties(Kavro_DLL PROPERTIES PREFIX "" OUTPUT_NAME Kavro_DLL)
target_sources(Kavro_DLL PRIVATE ${KAVRO_EXPORT_DEF})
target_link_options(Kavro_DLL PRIVATE -static -Wl,--kill-at)
find_program(KAVRO_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
set(KAVRO_IMPORT_LIB ${CMAKE_CURRENT_BINARY_DIR}/libKavro_DLL.a CACHE INTERNAL "import library for stdcall callers")
add_custom_command(TARGET Kavro_DLL POST_BUILD
  COMMAND ${KAVRO_DLLTOOL} -k -d ${KAVRO_EXPORT_DEF} -D Kavro_DLL.dll -l ${KAVRO_IMPORT_LIB}
  BYPRODUCTS ${KAVRO_IMPORT_LIB}
  COMMENT "import library for stdcall callers")
install(TARGETS Kavro_DLL RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KAVRO_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Kavro_DLL.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
