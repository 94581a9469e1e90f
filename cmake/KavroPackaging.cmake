# Debian packages with CPack's DEB generator, one package per install
# component; included from packaging/CMakeLists.txt when KAVRO_PACKAGING is
# on. Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack.
#
# Each part of the project installs its own files with COMPONENT <name>; the
# table at the end of this file (kavro_deb_package calls) is the one list of
# components and the packages made from them. A part joins the packages with
# its install rules and one entry in that table. Files installed without a
# component are in no package (the package check reports them).
set(_pkgdir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/debian)

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "KAVRO_PACKAGING needs -DCMAKE_INSTALL_PREFIX=/usr")
endif()

# libKavro_DLL.so.3 -> libkavro-dll3 (lower case, '_' as '-'; a hyphen
# before the number only when the name ends in a digit).
get_target_property(_lib_name Kavro_DLL OUTPUT_NAME)
if(NOT _lib_name)
  set(_lib_name Kavro_DLL)
endif()
string(TOLOWER "${_lib_name}" _lib_base)
string(REPLACE "_" "-" _lib_base "${_lib_base}")
set(_soname lib${_lib_name}.so.${PROJECT_VERSION_MAJOR})
if(_lib_base MATCHES "[0-9]$")
  set(KAVRO_PKG_RUNTIME lib${_lib_base}-${PROJECT_VERSION_MAJOR})
else()
  set(KAVRO_PKG_RUNTIME lib${_lib_base}${PROJECT_VERSION_MAJOR})
endif()
set(KAVRO_PKG_DEV lib${_lib_base}-dev)

configure_file(${_pkgdir}/changelog.in ${_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${_gen}/changelog)

set(KAVRO_DEB_COMPONENTS "")
set(_packages_txt "")

# kavro_deb_package(COMPONENT PACKAGE SECTION SUMMARY DESCRIPTION
#                   [SHLIBDEPS] [REQUIRES component...] [DEPENDS "debian deps"]
#                   [CONTROL file...] [CONFFILES /etc/path...] [COPYRIGHT file]
#                   [ARCHITECTURE all] [SUGGESTS "debian packages"])
# One Debian package from one install component. REQUIRES names other
# components (the dependency is on the same version); DEPENDS adds Debian
# packages; SHLIBDEPS lets dpkg-shlibdeps find what its programs link;
# CONTROL adds maintainer scripts and other control files; CONFFILES names
# the files the component installs under /etc; COPYRIGHT replaces the
# project's copyright file for a package that carries other code too;
# ARCHITECTURE all for a package without compiled code.
macro(kavro_deb_package component package section summary description)
  cmake_parse_arguments(_arg "SHLIBDEPS" "COPYRIGHT;ARCHITECTURE;SUGGESTS"
                        "REQUIRES;DEPENDS;CONTROL;CONFFILES" ${ARGN})
  string(TOUPPER ${component} _c)
  list(APPEND KAVRO_DEB_COMPONENTS ${component})
  string(APPEND _packages_txt "${component} ${package}\n")
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${_c}_PACKAGE_SECTION ${section})
  set(CPACK_COMPONENT_${_c}_DESCRIPTION "${summary}\n${description}")
  set(CPACK_COMPONENT_${_c}_DEPENDS ${_arg_REQUIRES})
  if(_arg_SHLIBDEPS)
    set(CPACK_DEBIAN_${_c}_PACKAGE_SHLIBDEPS ON)
  endif()
  if(_arg_DEPENDS)
    set(CPACK_DEBIAN_${_c}_PACKAGE_DEPENDS "${_arg_DEPENDS}")
  endif()
  if(_arg_SUGGESTS)
    set(CPACK_DEBIAN_${_c}_PACKAGE_SUGGESTS "${_arg_SUGGESTS}")
  endif()
  if(_arg_ARCHITECTURE)
    set(CPACK_DEBIAN_${_c}_PACKAGE_ARCHITECTURE ${_arg_ARCHITECTURE})
  endif()
  if(NOT _arg_COPYRIGHT)
    set(_arg_COPYRIGHT ${_pkgdir}/copyright)
  endif()
  set(_control ${_arg_CONTROL})
  if(_arg_CONFFILES)
    list(JOIN _arg_CONFFILES "\n" _conffiles)
    file(WRITE ${_gen}/${component}/conffiles "${_conffiles}\n")
    list(APPEND _control ${_gen}/${component}/conffiles)
  endif()
  set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA "${_control}")
  # copyright and changelog in every package's doc directory.
  install(FILES ${_arg_COPYRIGHT} ${_gen}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endmacro()

# The runtime library's control files: the symbols file from the one export
# list (every export since this package's first version), an ldconfig
# trigger, and empty maintainer scripts that keep CPack from writing
# ldconfig calls of its own.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/exports.txt _exports REGEX "^Kavro_")
set(_symbols "${_soname} ${KAVRO_PKG_RUNTIME} #MINVER#\n* Build-Depends-Package: ${KAVRO_PKG_DEV}\n")
foreach(_line IN LISTS _exports)
  string(REGEX REPLACE "@.*" "" _name "${_line}")
  string(APPEND _symbols " ${_name}@Base ${PROJECT_VERSION}\n")
endforeach()
file(WRITE ${_gen}/runtime/symbols "${_symbols}")
file(WRITE ${_gen}/runtime/triggers "activate-noawait ldconfig\n")
foreach(_script postinst postrm)
  file(WRITE ${_gen}/runtime/${_script} "#!/bin/sh\nset -e\n")
endforeach()
configure_file(${_pkgdir}/runtime.lintian-overrides.in ${_gen}/runtime/${KAVRO_PKG_RUNTIME} @ONLY)
install(FILES ${_gen}/runtime/${KAVRO_PKG_RUNTIME} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        COMPONENT runtime)

# ------------------------------------------------------------ the components

kavro_deb_package(runtime ${KAVRO_PKG_RUNTIME} libs
  "driver library for a card capture and eject unit on a serial line"
  "The library opens the serial port and runs one unit command per exported C
function (capture, eject, enable, state, reset, line rate, address): it
sends the framed command, runs the ACK/ENQ handshake, checks the reply and
leaves a hex trace of every byte in a buffer the caller provides."
  SHLIBDEPS
  CONTROL ${_gen}/runtime/symbols ${_gen}/runtime/triggers ${_gen}/runtime/postinst
          ${_gen}/runtime/postrm)

kavro_deb_package(dev ${KAVRO_PKG_DEV} libdevel
  "development files for the card unit driver library"
  "The header Kavro_DLL.h, the link libKavro_DLL.so, the CMake package
(find_package(Kavro), target Kavro::Kavro_DLL) and the pkg-config file
kavro.pc for building programs against the card unit driver library."
  REQUIRES runtime)

kavro_deb_package(tools kavro-tools utils
  "command-line tool and simulated unit for card capture and eject units"
  "kavro drives a unit on a serial line one command at a time and shows every
byte that goes over the line; without a port it runs against a built-in
simulated unit. kavro-sim serves a simulated unit, with fault injection, on
a pseudo-terminal. Includes manual pages, bash completion and an optional
udev rule for a stable device name."
  # kavro loads the library (kavro-sim does not): the dependency on it is
  # the component's, since dpkg-shlibdeps takes the build's own library as
  # private and names no package for it; the rest comes from the programs.
  SHLIBDEPS REQUIRES runtime)

# The service: kavrod in sbin, installed by service/ with COMPONENT service;
# its unit and configuration (packaging/CMakeLists.txt). The maintainer
# scripts create the system user and enable nothing.
if(TARGET kavrod)
  foreach(_script postinst prerm postrm)
    configure_file(${_pkgdir}/kavrod/${_script} ${_gen}/service/${_script} @ONLY)
  endforeach()
  kavro_deb_package(service kavrod net
    "service that runs card capture and eject units for other programs"
    "kavrod holds the serial line of a card unit and runs its commands for
programs that connect to it. It runs as the system user kavro (in the
dialout group) under systemd; the unit is installed but not enabled or
started until the administrator enables it."
    SHLIBDEPS REQUIRES runtime DEPENDS "adduser, init-system-helpers (>= 1.52)"
    CONTROL ${_gen}/service/postinst ${_gen}/service/prerm ${_gen}/service/postrm
    CONFFILES ${KAVROD_CONFIG})
endif()

# The Python package, installed by python/ with COMPONENT python into
# /usr/lib/python3/dist-packages. Its link to the library names the
# architecture's library directory, so the package is per architecture.
if(EXISTS ${PROJECT_SOURCE_DIR}/python/CMakeLists.txt)
  kavro_deb_package(python python3-kavro python
    "Python 3 bindings for the card unit driver library"
    "The kavro module calls the card capture and eject unit driver library from
Python 3."
    REQUIRES runtime DEPENDS "python3:any")
endif()

# The fleet view: a static page, installed by fleet/ with COMPONENT fleet
# (fleet/CMakeLists.txt stops the configure when the MQTT client's bundle is
# missing). Its config.js is the operator's, under /etc.
if(TARGET kavro_fleet_page)
  kavro_deb_package(fleet kavro-fleet web
    "browser page that shows every kiosk and card unit of an MQTT fleet"
    "A static page an operator opens in a browser (from a web server or as a
file). It talks MQTT over WebSocket straight to the operator's broker and
shows every site and card unit that kavrod's MQTT bridge reports, and
sends commands to a unit where the operator's account may. Includes
example broker settings (Mosquitto listeners, ACL, password file) under
/usr/share/doc/kavro-fleet/examples."
    ARCHITECTURE all SUGGESTS "mosquitto, mosquitto-clients, httpd"
    COPYRIGHT ${_pkgdir}/fleet/copyright
    CONFFILES ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kavro/fleet/config.js)
endif()

# The components and their packages, for the package check.
file(WRITE ${_gen}/packages.txt "${_packages_txt}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VENDOR "Kavro")
set(CPACK_PACKAGE_CONTACT "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SOURCE kavro)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KAVRO_DEB_COMPONENTS})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# shlibs for the runtime package; dpkg-shlibdeps finds the library in the
# build tree, and the dependency on it comes from REQUIRES (same version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
get_target_property(_lib_dir Kavro_DLL BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_lib_dir})

include(CPack)
