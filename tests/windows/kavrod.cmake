# kavrod.exe under Wine, driven from Linux by the service's own pytest
# client (service/tests/conftest.py) with Debian's python3: the console
# program on COM13 (kavrod_wine_console), and the Windows service under
# Wine's service manager on COM14 (kavrod_wine_service).
if(NOT TARGET kavrod)
  return()
endif()
find_program(KAVROD_WINE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(_kavrod_tests ${CMAKE_CURRENT_SOURCE_DIR}/kavrod)
set(_kavrod_env
  "KAVRO_WINEPREFIX=${KAVRO_WINEPREFIX}"
  "KAVROD_EXE=$<TARGET_FILE:kavrod>"
  "KAVROD=${_kavrod_tests}/wine-kavrod"
  "KAVRO_SIM=${kavro_sim}"
  "KAVROD_TESTS=${PROJECT_SOURCE_DIR}/service/tests")
if(KAVROD_WINE_PYTHON)
  execute_process(COMMAND ${KAVROD_WINE_PYTHON} -c "import pytest, websockets"
                  RESULT_VARIABLE _kavrod_modules OUTPUT_QUIET ERROR_QUIET)
endif()
foreach(suite console service)
  if(KAVROD_WINE_PYTHON AND _kavrod_modules EQUAL 0)
    add_test(NAME kavrod_wine_${suite}
      COMMAND ${KAVROD_WINE_PYTHON} -m pytest -q -p no:cacheprovider
              ${_kavrod_tests}/test_${suite}.py)
  else()
    set(_why "kavrod_wine_${suite} needs /usr/bin/python3 with python3-pytest and python3-websockets")
    add_test(NAME kavrod_wine_${suite} COMMAND sh -c "echo '${_why}'; exit 77")
    set_tests_properties(kavrod_wine_${suite} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()
set_tests_properties(kavrod_wine_console kavrod_wine_service PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${_kavrod_env}" TIMEOUT 300)
set_tests_properties(kavrod_wine_console PROPERTIES RESOURCE_LOCK wine_com13)
# The service name in the prefix, and the log under its ProgramData.
set_tests_properties(kavrod_wine_service PROPERTIES RESOURCE_LOCK "wine_com14;wine_kavrod_service")
