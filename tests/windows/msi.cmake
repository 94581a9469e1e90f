# The installer under Wine, in a Wine prefix of its own made fresh for the
# run: install, the installed programs, an upgrade over it that keeps the
# edited configuration, a refused downgrade, and a removal that leaves the
# prefix's files and registry as they were, but for the configuration.
if(KAVRO_MSI_MISSING)
  add_test(NAME msi_install_upgrade_remove COMMAND sh -c "echo '${KAVRO_MSI_MISSING}'; exit 77")
  set_tests_properties(msi_install_upgrade_remove PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

# What the build does not make yet (the tool, the service, the service's
# Windows sample configuration) is stood in for, so every entry of the
# installer is tested; the shipped MSI is the tested one once all exist.
set(msi_parts "")
set(msi_targets "")
set(msi_all_real ON)
set(msi_kavrod real)
foreach(program kavro kavrod)
  string(TOUPPER ${program} key)
  if(TARGET ${program})
    list(APPEND msi_parts ${key} $<TARGET_FILE:${program}>)
    list(APPEND msi_targets ${program})
  else()
    set(msi_all_real OFF)
    if(program STREQUAL kavrod)
      set(msi_kavrod stand-in)
    endif()
    set(stand_in msi_stand_in_${program})
    add_executable(${stand_in} ${CMAKE_CURRENT_SOURCE_DIR}/msi/stand_in.c)
    target_compile_definitions(${stand_in} PRIVATE KAVRO_PROGRAM="${program}"
                               KAVRO_VERSION="${PROJECT_VERSION}")
    target_link_options(${stand_in} PRIVATE -static)
    set_target_properties(${stand_in} PROPERTIES OUTPUT_NAME ${program}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/msi-stand-in)
    list(APPEND msi_parts ${key} $<TARGET_FILE:${stand_in}>)
    list(APPEND msi_targets ${stand_in})
  endif()
endforeach()
set(msi_config ${PROJECT_SOURCE_DIR}/service/dist/kavrod-windows.json)
if(NOT EXISTS ${msi_config})
  set(msi_all_real OFF)
  set(msi_config ${CMAKE_CURRENT_SOURCE_DIR}/msi/kavrod-sample.json)
endif()
list(APPEND msi_parts CONFIG ${msi_config})

set(msi_dir ${CMAKE_CURRENT_BINARY_DIR}/msi)
if(msi_all_real)
  set(msi_old ${KAVRO_MSI})
else()
  set(msi_old ${msi_dir}/Kavro-${PROJECT_VERSION}-${KAVRO_WINDOWS_ARCH}.msi)
  kavro_msi(OUTPUT ${msi_old} VERSION ${PROJECT_VERSION} ${msi_parts} TARGETS ${msi_targets})
endif()
math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
set(msi_next_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch})
set(msi_next ${msi_dir}/Kavro-${msi_next_version}-${KAVRO_WINDOWS_ARCH}.msi)
kavro_msi(OUTPUT ${msi_next} VERSION ${msi_next_version} ${msi_parts} TARGETS ${msi_targets})
add_custom_target(msi_test_packages ALL DEPENDS ${msi_old} ${msi_next})

add_test(NAME msi_install_upgrade_remove
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/msi/run-msi-test ${CMAKE_CURRENT_BINARY_DIR}/msi-wineprefix
          ${KAVRO_WINDOWS_ARCH} $<TARGET_FILE:Kavro_DLL> ${msi_old} ${PROJECT_VERSION}
          ${msi_next} ${msi_next_version} ${msi_kavrod})
# Its own prefix and Wine server: no fixture, nothing shared but the machine.
set_tests_properties(msi_install_upgrade_remove PROPERTIES TIMEOUT 600)
