# The Debian packages, as Debian splits a service with its clients:
#  - kalvenord: the service, its systemd unit and maintainer scripts
#    (service/dist/debian/), its configuration (a conffile), the list of
#    serial drivers loaded at boot (modules-load.d), its man page; headless
#    (Qt Core and Network, libmosquitto, libmicrohttpd, SQLite, libargon2);
#  - kalvenorctl: the command line, its bash completion and man page;
#    headless (Qt Core and Network);
#  - kalvenor: the panel (Qt Widgets), its desktop entry, icon and man page,
#    depending on kalvenorctl;
#  - kalvenor-sim: heater-sim and its man page.
# Each with its copyright file and changelog. Included at the end of the
# top-level CMakeLists.txt so that every target is known here.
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
  install(TARGETS kalvenorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ctl)
endif()

# kalvenord: the command, its configuration (a conffile, every line
# commented) and its systemd unit; its man page joins the others below.
if(TARGET kalvenord)
  install(TARGETS kalvenord RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/service/dist/kalvenord.conf DESTINATION /etc/kalvenor COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/service/dist/kalvenord.service DESTINATION lib/systemd/system COMPONENT service)
  # The USB-serial drivers loaded at boot, before the service starts: its
  # device policy allows the device numbers they have then.
  install(FILES ${PROJECT_SOURCE_DIR}/service/dist/modules-load.conf
    DESTINATION lib/modules-load.d RENAME kalvenord.conf COMPONENT service)
  # The local socket's protocol, for whoever writes a client.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kalvenord OPTIONAL COMPONENT service)
  # The web page's API, for whoever writes another page or a script.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/web.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kalvenord OPTIONAL COMPONENT service)
  file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/kalvenor/kalvenord.conf\n")
  # The maintainer scripts, as dh_installsystemd writes them.
  set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles
    ${PROJECT_SOURCE_DIR}/service/dist/debian/postinst
    ${PROJECT_SOURCE_DIR}/service/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/service/dist/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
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
    set(component COMPONENT sim)
  elseif(page STREQUAL "kalvenorctl.1")
    set(component COMPONENT ctl)
  elseif(page STREQUAL "kalvenord.1")
    set(component COMPONENT service)
  else()
    set(component)
  endif()
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

# Each package's documentation folder holds the machine-readable copyright
# file (GPL-3+; LICENSE is the full text) and the changelog, changelog.gz as
# for a native package (the version has no Debian revision). The packages
# come from the one source, so they carry the same two files.
kalvenor_compressed(${PROJECT_SOURCE_DIR}/docs/debian/changelog debian changelog_output)
set(kalvenor_packages kalvenor:Unspecified kalvenorctl:ctl kalvenor-sim:sim)
if(TARGET kalvenord)
  list(APPEND kalvenor_packages kalvenord:service)
endif()
foreach(entry IN LISTS kalvenor_packages)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 package)
  list(GET entry 1 component)
  if(component STREQUAL "Unspecified")
    set(component)
  else()
    set(component COMPONENT ${component})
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
set(kalvenor_about "Kalvenor talks to the controller board of a fuel-fired vehicle heater over
a serial port (a USB-serial adapter is fine).")
set(CPACK_PACKAGE_DESCRIPTION
  "${kalvenor_about}

This package holds kalvenor, a desktop panel to start and stop the heater,
watch its mode, supply voltage and temperature, test each actuator and adjust
and store its settings. The same from a shell is kalvenorctl, in its own
package; the service is kalvenord; the simulated heater for trying them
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

# Four packages from one build: what is installed without a component
# ("Unspecified") makes kalvenor (the panel), the components ctl, service
# and sim make kalvenorctl, kalvenord and kalvenor-sim.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified ctl sim)
if(TARGET kalvenord)
  list(APPEND CPACK_COMPONENTS_ALL service)
endif()
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME kalvenor)
set(CPACK_DEBIAN_UNSPECIFIED_FILE_NAME DEB-DEFAULT)
# The first line is the summary: CPack prepends a common one only when
# CPACK_PACKAGE_DESCRIPTION_SUMMARY is set, which it is not here.
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${kalvenor_summary}\n${CPACK_PACKAGE_DESCRIPTION}")
# The panel's users have the command line too; the libraries' packages
# are added to these by dpkg-shlibdeps.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "kalvenorctl (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_CTL_PACKAGE_NAME kalvenorctl)
set(CPACK_DEBIAN_CTL_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_CTL_PACKAGE_SOURCE kalvenor)
# kalvenorctl and kalvenord were in the kalvenor package up to 1.0.0: an
# older kalvenor's files are taken over, and that kalvenor goes. (For
# 1.0.0 itself this needs the next version, which the split's release is.)
set(kalvenor_before_split "kalvenor (<< ${PROJECT_VERSION})")
set(CPACK_DEBIAN_CTL_PACKAGE_REPLACES "${kalvenor_before_split}")
set(CPACK_DEBIAN_CTL_PACKAGE_BREAKS "${kalvenor_before_split}")
set(CPACK_DEBIAN_CTL_DESCRIPTION "command line for a fuel-fired vehicle heater over a serial port
${kalvenor_about}

kalvenorctl starts and stops the heater, prints its state and readings, and
adjusts and stores its settings from a shell, for timers, logging and home
automation: on the serial port itself, or through kalvenord when the service
owns the port. It needs no display.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME kalvenord)
set(CPACK_DEBIAN_SERVICE_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SOURCE kalvenor)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVICE_PACKAGE_REPLACES "${kalvenor_before_split}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_BREAKS "${kalvenor_before_split}")
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS kalvenorctl)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "service running a fuel-fired vehicle heater over a serial port
${kalvenor_about}

kalvenord owns the heater's port on a small computer with no display: it
serves it to kalvenorctl over a local socket, to an MQTT broker with Home
Assistant discovery, and to a web page; and it runs the heater by itself,
with a thermostat, a battery guard and run accounting. A systemd unit with a
sandbox of its own comes with it.")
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
