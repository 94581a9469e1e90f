# Reads the export list once and writes what each linker wants from it:
# a version script for ELF, a .def file with ordinals for the Windows DLL
# (with the stdcall argument sizes on 32-bit Windows, plain names on x64,
# which has one calling convention and no decoration).
file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/exports.txt _lines REGEX "^Kavro_")
set(KAVRO_EXPORT_NAMES "")
set(_map "{\n  global:\n")
set(_def "LIBRARY Kavro_DLL.dll\nEXPORTS\n")
set(_ordinal 0)
foreach(_line IN LISTS _lines)
  math(EXPR _ordinal "${_ordinal} + 1")
  string(REGEX REPLACE "@.*" "" _name "${_line}")
  list(APPEND KAVRO_EXPORT_NAMES ${_name})
  string(APPEND _map "    ${_name};\n")
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    string(APPEND _def "  ${_name} @${_ordinal}\n")
  else()
    string(APPEND _def "  ${_line} @${_ordinal}\n")
  endif()
endforeach()
string(APPEND _map "  local: *;\n};\n")
set(KAVRO_EXPORT_MAP ${PROJECT_BINARY_DIR}/exports.map)
set(KAVRO_EXPORT_DEF ${PROJECT_BINARY_DIR}/Kavro_DLL.def)
file(CONFIGURE OUTPUT ${KAVRO_EXPORT_MAP} CONTENT "${_map}")
file(CONFIGURE OUTPUT ${KAVRO_EXPORT_DEF} CONTENT "${_def}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/api/exports.txt)
