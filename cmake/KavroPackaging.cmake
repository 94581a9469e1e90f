# Debian packages with CPack's DEB generator, one package per install
# component; included from packaging/CMakeLists.txt when KAVRO_PACKAGING is
# on. Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack.
#
#   runtime  libkavro-dll3      the library, named after its SONAME
#   dev      libkavro-dll-dev   header, .so link, CMake package, pkg-config file
#   tools    kavro-tools        kavro, kavro-sim, manual pages, completion, udev rule
#   service  kavrod             the service, its systemd unit and configuration
#   python   python3-kavro      the Python package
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
set(_soname libKavro_DLL.so.${PROJECT_VERSION_MAJOR})
if(_lib_base MATCHES "[0-9]$")
  set(KAVRO_PKG_RUNTIME lib${_lib_base}-${PROJECT_VERSION_MAJOR})
else()
  set(KAVRO_PKG_RUNTIME lib${_lib_base}${PROJECT_VERSION_MAJOR})
endif()
set(KAVRO_PKG_DEV lib${_lib_base}-dev)
set(KAVRO_PKG_TOOLS kavro-tools)
set(KAVRO_PKG_SERVICE kavrod)
set(KAVRO_PKG_PYTHON python3-kavro)

set(_components runtime dev tools)
set(_python_dir ${PROJECT_SOURCE_DIR}/python/kavro)
if(TARGET kavrod)
  list(APPEND _components service)
endif()
if(EXISTS ${_python_dir}/__init__.py)
  list(APPEND _components python)
endif()

# copyright and changelog in every package's doc directory.
configure_file(${_pkgdir}/changelog.in ${_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${_gen}/changelog)
string(TOUPPER "${_components}" _upper_components)
foreach(component IN LISTS _components)
  string(TOUPPER ${component} _c)
  install(FILES ${_pkgdir}/copyright ${_gen}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KAVRO_PKG_${_c}} COMPONENT ${component})
endforeach()

# The symbols file, from the one export list: every export since this
# package's first version.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/api/exports.txt _exports REGEX "^Kavro_")
set(_symbols "${_soname} ${KAVRO_PKG_RUNTIME} #MINVER#\n")
string(APPEND _symbols "* Build-Depends-Package: ${KAVRO_PKG_DEV}\n")
foreach(_line IN LISTS _exports)
  string(REGEX REPLACE "@.*" "" _name "${_line}")
  string(APPEND _symbols " ${_name}@Base ${PROJECT_VERSION}\n")
endforeach()
file(WRITE ${_gen}/runtime/symbols "${_symbols}")
file(WRITE ${_gen}/runtime/triggers "activate-noawait ldconfig\n")
# Empty maintainer scripts keep CPack from writing ldconfig calls; the
# trigger above runs ldconfig.
foreach(_script postinst postrm)
  file(WRITE ${_gen}/runtime/${_script} "#!/bin/sh\nset -e\n")
endforeach()
configure_file(${_pkgdir}/runtime.lintian-overrides.in ${_gen}/runtime/${KAVRO_PKG_RUNTIME} @ONLY)
install(FILES ${_gen}/runtime/${KAVRO_PKG_RUNTIME} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        COMPONENT runtime)

# The service: binary, unit, configuration (a conffile), a system user.
if(TARGET kavrod)
  install(TARGETS kavrod RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  set(_unit ${PROJECT_SOURCE_DIR}/service/kavrod.service)
  if(EXISTS ${_unit})
    install(FILES ${_unit} DESTINATION /lib/systemd/system COMPONENT service)
  endif()
  file(GLOB _configs ${PROJECT_SOURCE_DIR}/service/kavrod.conf ${PROJECT_SOURCE_DIR}/service/kavrod.json)
  set(_conffiles "")
  foreach(_config IN LISTS _configs)
    get_filename_component(_config_name ${_config} NAME)
    install(FILES ${_config} DESTINATION /etc/kavro COMPONENT service)
    string(APPEND _conffiles "/etc/kavro/${_config_name}\n")
  endforeach()
  file(WRITE ${_gen}/service/conffiles "${_conffiles}")
  foreach(_script postinst prerm postrm)
    configure_file(${_pkgdir}/kavrod/${_script} ${_gen}/service/${_script} @ONLY)
  endforeach()
endif()

if(EXISTS ${_python_dir}/__init__.py)
  install(DIRECTORY ${_python_dir} DESTINATION lib/python3/dist-packages COMPONENT python
          PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VENDOR "Kavro")
set(CPACK_PACKAGE_CONTACT "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SOURCE kavro)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_components})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library is found in the build tree by dpkg-shlibdeps; the dependency
# on it comes from the component dependencies (same version).
get_target_property(_lib_dir Kavro_DLL BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_lib_dir})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KAVRO_PKG_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${_gen}/runtime/symbols;${_gen}/runtime/triggers;${_gen}/runtime/postinst;${_gen}/runtime/postrm")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "driver library for a card capture and eject unit on a serial line
The library opens the serial port and runs one unit command per exported C
function (capture, eject, enable, state, reset, line rate, address): it
sends the framed command, runs the ACK/ENQ handshake, checks the reply and
leaves a hex trace of every byte in a buffer the caller provides.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KAVRO_PKG_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "development files for the card unit driver library
The header Kavro_DLL.h, the link libKavro_DLL.so, the CMake package
(find_package(Kavro), target Kavro::Kavro_DLL) and the pkg-config file
kavro.pc for building programs against the card unit driver library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KAVRO_PKG_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tool and simulated unit for card capture and eject units
kavro drives a unit on a serial line one command at a time and shows every
byte that goes over the line; without a port it runs against a built-in
simulated unit. kavro-sim serves a simulated unit, with fault injection, on
a pseudo-terminal. Includes manual pages, bash completion and an optional
udev rule for a stable device name.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${KAVRO_PKG_SERVICE})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_COMPONENT_SERVICE_DEPENDS runtime)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    "${_gen}/service/conffiles;${_gen}/service/postinst;${_gen}/service/prerm;${_gen}/service/postrm")
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "service that runs card capture and eject units for other programs
kavrod holds the serial line of a card unit and runs its commands for
programs that connect to it. It runs as the system user kavro (in the
dialout group) under systemd; the unit is installed but not enabled or
started until the administrator enables it.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KAVRO_PKG_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Python 3 bindings for the card unit driver library
The kavro module calls the card capture and eject unit driver library from
Python 3.")

include(CPack)
