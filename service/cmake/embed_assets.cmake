# Turns every file under WEB_DIR into one C++ source OUTPUT: a table of
# path, content type and bytes (see src/assets.h). Hidden files and editor
# backups are left out. Run as: cmake -DWEB_DIR=... -DOUTPUT=... -P embed_assets.cmake
file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)

set(types
  html "text/html; charset=utf-8"
  js "text/javascript; charset=utf-8"
  mjs "text/javascript; charset=utf-8"
  css "text/css; charset=utf-8"
  json "application/json"
  svg "image/svg+xml"
  png "image/png"
  ico "image/x-icon"
  txt "text/plain; charset=utf-8"
  woff2 "font/woff2")

set(arrays "")
set(entries "")
set(count 0)
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  if(name MATCHES "^\\." OR name MATCHES "~$")
    continue()
  endif()
  if(NOT f MATCHES "^[A-Za-z0-9._/-]+$")
    message(FATAL_ERROR "web file name ${f}: use letters, digits, '.', '_', '-' and '/'")
  endif()
  get_filename_component(ext "${f}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  string(REGEX REPLACE "^\\." "" ext "${ext}")
  set(type "application/octet-stream")
  list(FIND types "${ext}" at)
  if(at GREATER_EQUAL 0 AND NOT at EQUAL -1)
    math(EXPR at "${at} + 1")
    list(GET types ${at} type)
  endif()
  file(SIZE "${WEB_DIR}/${f}" size)
  file(READ "${WEB_DIR}/${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Twenty bytes a line.
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "const unsigned char k${count}[] = {\n    ${bytes}0x00};\n")
  string(APPEND entries "    {\"${f}\", \"${type}\", k${count}, ${size}},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no files in ${WEB_DIR}")
endif()

set(text "// Generated from service/web by embed_assets.cmake; do not edit.
// clang-format off
#include \"assets.h\"

namespace kavrod {
namespace {
${arrays}} // namespace

const Asset kAssets[] = {
${entries}};
const size_t kAssetCount = ${count};

} // namespace kavrod
")
# Rewritten only when different, so that an unchanged page costs no rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
