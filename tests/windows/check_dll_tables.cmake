# Checks the DLL's machine (MACHINE x86 or x64), its export table (the 17
# names, ordinals 1-17 in alphabetical order, nothing else) and its import
# table (KERNEL32 and msvcrt only).
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()

if(MACHINE STREQUAL x64)
  set(format "pei-x86-64")
else()
  set(format "pei-i386")
endif()
if(NOT dump MATCHES "file format ${format}\n")
  string(REGEX MATCH "file format [^\n]+" seen "${dump}")
  message(FATAL_ERROR "${seen}, not ${format}")
endif()

file(STRINGS ${EXPECTED} expected REGEX "^Kavro_")
list(TRANSFORM expected REPLACE "@.*" "")

# "[Ordinal/Name Pointer] Table" rows: "[   0] Name", in name order.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" names_block "${dump}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_@0-9]*\n" names "${names_block}")
list(TRANSFORM names STRIP)
list(FILTER names EXCLUDE REGEX "^Table$")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported names:\n${names}\nexpected:\n${expected}")
endif()

# Export address table: ordinal base 1 and exactly 17 entries.
string(REGEX MATCH "Ordinal Base ([0-9]+)" _ "${dump}")
if(NOT CMAKE_MATCH_1 EQUAL 1)
  message(FATAL_ERROR "ordinal base ${CMAKE_MATCH_1}, not 1")
endif()
string(REGEX MATCHALL "\\+base\\[ *[0-9]+\\]" ordinals "${dump}")
list(LENGTH ordinals count)
if(NOT count EQUAL 17)
  message(FATAL_ERROR "${count} exports, not 17")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(SORT imports CASE INSENSITIVE)
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  message(FATAL_ERROR "imports: ${imports}")
endif()
message(STATUS "exports: ${names}; imports: ${imports}")
