# The header-only packages the Windows programs use (Boost.Beast and Asio,
# nlohmann-json, CLI11), from the build machine's Debian packages. The
# cross compiler is given only their folders, through a folder of links in
# the build tree: all of /usr/include would bring in glibc's headers. The
# targets have the names the Linux build gets from find_package, so that the
# programs' own CMake files are the same on both.
set(_inc ${PROJECT_BINARY_DIR}/windows-deps/include)
file(MAKE_DIRECTORY ${_inc})
foreach(_dir boost nlohmann CLI)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: scripts/install-deps windows installs it")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_inc}/${_dir} SYMBOLIC)
endforeach()

add_library(kavro_windows_deps INTERFACE)
target_include_directories(kavro_windows_deps SYSTEM INTERFACE ${_inc})
target_compile_definitions(kavro_windows_deps INTERFACE _WIN32_WINNT=0x0601)

add_library(nlohmann_json::nlohmann_json ALIAS kavro_windows_deps)
add_library(CLI11::CLI11 ALIAS kavro_windows_deps)
add_library(Boost::headers ALIAS kavro_windows_deps)

# Boost.URL is a compiled library that Debian builds for Linux only: its
# sources, shipped with the headers, are compiled here into one static
# library. Asio needs the Windows socket libraries.
file(WRITE ${PROJECT_BINARY_DIR}/windows-deps/boost_url.cpp "#include <boost/url/src.hpp>\n")
add_library(kavro_boost_url STATIC ${PROJECT_BINARY_DIR}/windows-deps/boost_url.cpp)
target_link_libraries(kavro_boost_url PUBLIC kavro_windows_deps)
target_compile_options(kavro_boost_url PRIVATE -w)
add_library(Boost::url ALIAS kavro_boost_url)
target_link_libraries(kavro_windows_deps INTERFACE ws2_32 mswsock)
