# The installer under Wine, in a Wine prefix of its own made fresh for the
# run: install, the installed programs, the installed service serving a
# Linux kavro-sim on COM17 once its configuration names that port, an
# upgrade over it that keeps the edited configuration, a refused downgrade,
# and a removal that leaves the prefix's files and registry as they were,
# but for the configuration and the service's log.
find_program(KAVRO_MSI_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(msi_skip "")
if(KAVRO_MSI_MISSING)
  set(msi_skip "${KAVRO_MSI_MISSING}")
elseif(NOT (TARGET kavro AND TARGET kavrod))
  set(msi_skip "the test of the installer needs kavro.exe and kavrod.exe (KAVRO_BUILD_SERVICE on)")
else()
  if(KAVRO_MSI_PYTHON)
    execute_process(COMMAND ${KAVRO_MSI_PYTHON} -c "import pytest, websockets"
                    RESULT_VARIABLE msi_modules OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT (KAVRO_MSI_PYTHON AND msi_modules EQUAL 0))
    set(msi_skip "the test of the installer needs /usr/bin/python3 with python3-pytest and python3-websockets")
  endif()
endif()
if(msi_skip)
  add_test(NAME msi_install_upgrade_remove COMMAND sh -c "echo '${msi_skip}'; exit 77")
  set_tests_properties(msi_install_upgrade_remove PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

# The shipped MSI, and the next patch version built alike to upgrade to.
math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
set(msi_next_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch})
set(msi_next ${CMAKE_CURRENT_BINARY_DIR}/msi/Kavro-${msi_next_version}-${KAVRO_WINDOWS_ARCH}.msi)
kavro_msi(OUTPUT ${msi_next} VERSION ${msi_next_version}
          KAVRO $<TARGET_FILE:kavro> KAVROD $<TARGET_FILE:kavrod>
          CONFIG ${PROJECT_SOURCE_DIR}/service/dist/kavrod-windows.json TARGETS kavro kavrod)
add_custom_target(msi_test_packages ALL DEPENDS ${msi_next})

add_test(NAME msi_install_upgrade_remove
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/msi/run-msi-test ${CMAKE_CURRENT_BINARY_DIR}/msi-wineprefix
          ${KAVRO_WINDOWS_ARCH} $<TARGET_FILE:Kavro_DLL> ${KAVRO_MSI} ${PROJECT_VERSION}
          ${msi_next} ${msi_next_version})
# Its own prefix and Wine server: no fixture; the COM port is its own too.
set_tests_properties(msi_install_upgrade_remove PROPERTIES TIMEOUT 600
  ENVIRONMENT "KAVRO_SIM=${kavro_sim};KAVROD_TESTS=${PROJECT_SOURCE_DIR}/service/tests;KAVRO_MSI_PYTHON=${KAVRO_MSI_PYTHON}")
