# kavro.exe under Wine: the same output as the Linux kavro against the same
# kind of kavro-sim unit (COM15, in the shared prefix), the usage error
# without --port, and `kavro ports` listing a port Wine maps (COM16, in a
# prefix of its own, since it restarts its Wine server).
if(NOT TARGET kavro)
  return()
endif()
add_dependencies(kavro host_sim)
set(kavro_tests ${CMAKE_CURRENT_SOURCE_DIR}/kavro)

if(kavro_linux)
  add_test(NAME kavro_exe_same_as_linux
    COMMAND ${kavro_tests}/same-as-linux ${kavro_sim} ${kavro_linux} $<TARGET_FILE:kavro>)
  set_tests_properties(kavro_exe_same_as_linux PROPERTIES
    FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}" RESOURCE_LOCK wine_com15 TIMEOUT 300)
endif()

add_test(NAME kavro_exe_without_port COMMAND ${kavro_tests}/without-port $<TARGET_FILE:kavro>)
set_tests_properties(kavro_exe_without_port PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${wine_env}" TIMEOUT 300)

add_test(NAME kavro_exe_ports_lists_mapped
  COMMAND ${kavro_tests}/ports-mapped ${kavro_sim} $<TARGET_FILE:kavro>
          ${CMAKE_CURRENT_BINARY_DIR}/kavro-ports-prefix)
set_tests_properties(kavro_exe_ports_lists_mapped PROPERTIES
  RESOURCE_LOCK kavro_ports_prefix TIMEOUT 300)
