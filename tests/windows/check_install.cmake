# Installs the Windows build into PREFIX and checks the layout: the DLL and
# its import library in the ARCH folder (x86 or x64), the header in include/,
# and nothing else.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected "${ARCH}/Kavro_DLL.dll;${ARCH}/libKavro_DLL.a;include/Kavro_DLL.h")
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed:\n${installed}\nexpected:\n${expected}")
endif()
message(STATUS "installed: ${installed}")
