# The Debian packages: kalvenor (the panel and the command-line tool, the
# desktop entry and icon, installed next to their targets, the bash
# completion, and their man pages) and kalvenor-sim (the simulator and its
# man page), each with its copyright file and changelog. Included at the
# end of the top-level CMakeLists.txt so that every target is known here.
#
#   cmake --build build && (cd build && cpack -G DEB)
#
# scripts/package does exactly that and prints the packages' paths.

# The package is made from the full build; the Qt-free core builds have
# nothing to install.
if(DEFINED KALVENOR_WITH_QT AND NOT KALVENOR_WITH_QT)
  return()
endif()
# The Windows build ships its programs from build-win/bin.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

if(TARGET kalvenorctl)
  install(TARGETS kalvenorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# kalvenord: the command, its configuration (a conffile, every line
# commented) and its systemd unit; its man page joins the others below.
if(TARGET kalvenord)
  install(TARGETS kalvenord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/service/dist/kalvenord.conf DESTINATION /etc/kalvenor)
  install(FILES ${PROJECT_SOURCE_DIR}/service/dist/kalvenord.service DESTINATION lib/systemd/system)
  # The local socket's protocol, for whoever writes a client.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kalvenor OPTIONAL)
  # The web page's API, for whoever writes another page or a script.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/web.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kalvenor OPTIONAL)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/kalvenor/kalvenord.conf\n")
  # kalvenor's alone: a conffile kalvenor-sim does not ship would be an error.
  list(APPEND CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
endif()

# Man pages and the changelog, gzipped at build time as Debian wants them
# (-n: no name or time stamp in the header, so the result is reproducible);
# plain if there is no gzip. kalvenor_compressed(SOURCE DIR VAR) sets VAR to
# the file to install: DIR/<name>.gz in the build tree, or SOURCE itself.
find_program(KALVENOR_GZIP gzip)
function(kalvenor_compressed source dir var)
  get_filename_component(name ${source} NAME)
  if(NOT KALVENOR_GZIP)
    set(${var} ${source} PARENT_SCOPE)
    return()
  endif()
  set(output ${CMAKE_BINARY_DIR}/${dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_BINARY_DIR}/${dir}/${name}
    COMMAND ${KALVENOR_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/${dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${dir}/${name}"
    VERBATIM)
  set(${var} ${output} PARENT_SCOPE)
endfunction()

set(KALVENOR_MAN_PAGES kalvenor.1 kalvenorctl.1 heater-sim.1)
if(TARGET kalvenord)
  list(APPEND KALVENOR_MAN_PAGES kalvenord.1)
endif()
set(man_outputs)
foreach(page IN LISTS KALVENOR_MAN_PAGES)
  kalvenor_compressed(${PROJECT_SOURCE_DIR}/docs/man/${page} man output)
  list(APPEND man_outputs ${output})
  # Each page goes with its command's package.
  if(page STREQUAL "heater-sim.1")
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)
  else()
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

# Each package's documentation folder holds the machine-readable copyright
# file (GPL-3+; LICENSE is the full text) and the changelog, changelog.gz as
# for a native package (the version has no Debian revision). Both packages
# come from the one source, so they carry the same two files.
kalvenor_compressed(${PROJECT_SOURCE_DIR}/docs/debian/changelog debian changelog_output)
foreach(package IN ITEMS kalvenor kalvenor-sim)
  if(package STREQUAL "kalvenor-sim")
    set(component COMPONENT sim)
  else()
    set(component)
  endif()
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright DESTINATION ${docdir} ${component})
  install(FILES ${changelog_output} DESTINATION ${docdir} ${component})
endforeach()
add_custom_target(debian_docs ALL DEPENDS ${changelog_output})

# CPack, DEB generator.
set(CPACK_PACKAGE_NAME kalvenor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${KALVENOR_VENDOR}")
# The maintainer (CPACK_DEBIAN_PACKAGE_MAINTAINER defaults to the contact);
# docs/debian/changelog signs its entries with the same address.
set(CPACK_PACKAGE_CONTACT "${KALVENOR_VENDOR} <${KALVENOR_MAIL}>")
# Each package's own summary and description (see the components below).
set(kalvenor_summary "control panel for a fuel-fired vehicle heater over a serial port")
set(CPACK_PACKAGE_DESCRIPTION
  "Kalvenor talks to the controller board of a fuel-fired vehicle heater over
a serial port (a USB-serial adapter is fine).

The package holds two commands: kalvenor, a desktop panel to start and stop
the heater, watch its mode, supply voltage and temperature, test each actuator
and adjust and store its settings; and kalvenorctl, the same from a shell, for
timers, logging and home automation. The simulated heater for trying both
without the hardware is in kalvenor-sim.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the libraries the binaries link against (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kalvenor_1.0.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_GENERATOR DEB)

# Two packages from one build: the commands installed without a component
# ("Unspecified") make kalvenor, the simulator's make kalvenor-sim.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified sim)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME kalvenor)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
# The first line is the summary: CPack prepends a common one only when
# CPACK_PACKAGE_DESCRIPTION_SUMMARY is set, which it is not here.
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${kalvenor_summary}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME kalvenor-sim)
set(CPACK_DEBIAN_SIM_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
# Built from the same source as kalvenor, whose changelog it carries.
set(CPACK_DEBIAN_SIM_PACKAGE_SOURCE kalvenor)
set(CPACK_DEBIAN_SIM_DESCRIPTION "simulated fuel-fired vehicle heater controller on a pseudo-terminal
heater-sim plays the controller board of a fuel-fired vehicle heater on a
pseudo-terminal and registers it as a virtual serial port, so that kalvenor
and kalvenorctl can be tried, tested and demonstrated without the hardware.
It can inject faults: silence, wrong codes, bad checksums, noise, split and
delayed replies, unplugging.")

include(CPack)
