# The Windows programs beyond their code: the icon and version information
# compiled into each .exe, the Qt plugins a static Qt links only on request,
# and the two ways to ship them (CPack):
#
#   cmake --build build-win && (cd build-win && cpack -G "NSIS;ZIP")
#
# gives Kalvenor-<version>-win64.exe, an installer (Program Files\Kalvenor,
# a Start-menu shortcut, an uninstaller listed in Apps & features), and
# Kalvenor-<version>-win64.zip, the two programs, the licence and the README
# to run from anywhere. scripts/windows does that.

# The icon, drawn from the same picture as the Linux one.
find_program(KALVENOR_RSVG rsvg-convert)
find_program(KALVENOR_ICOTOOL icotool)
if(NOT KALVENOR_RSVG OR NOT KALVENOR_ICOTOOL)
  message(FATAL_ERROR "rsvg-convert and icotool draw the programs' icon: "
                      "apt install librsvg2-bin icoutils (scripts/windows installs them)")
endif()
set(KALVENOR_ICON ${CMAKE_BINARY_DIR}/icon/kalvenor.ico)
set(svg ${PROJECT_SOURCE_DIR}/ui/resources/kalvenor.svg)
set(draw)
set(small)
foreach(size 16 24 32 48 64)
  list(APPEND draw COMMAND ${KALVENOR_RSVG} -w ${size} -h ${size} -o icon/kalvenor-${size}.png ${svg})
  list(APPEND small icon/kalvenor-${size}.png)
endforeach()
add_custom_command(
  OUTPUT ${KALVENOR_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory icon
  ${draw}
  COMMAND ${KALVENOR_RSVG} -w 256 -h 256 -o icon/kalvenor-256.png ${svg}
  # The large size stays PNG inside the icon, as Windows expects.
  COMMAND ${KALVENOR_ICOTOOL} -c -o ${KALVENOR_ICON} ${small} --raw=icon/kalvenor-256.png
  DEPENDS ${svg}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Drawing the programs' icon"
  VERBATIM)
add_custom_target(program_icon DEPENDS ${KALVENOR_ICON})

# Icon and version information per program.
function(kalvenor_version_resource target description)
  set(KALVENOR_RC_NAME ${target})
  set(KALVENOR_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/app/windows/version.rc.in ${CMAKE_BINARY_DIR}/rc/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/rc/${target}.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/rc/${target}.rc PROPERTIES OBJECT_DEPENDS ${KALVENOR_ICON})
  add_dependencies(${target} program_icon)
endfunction()

# The panel: a GUI program (no console window). A static Qt links plugins
# only when asked: the Windows platform, and the offscreen one for running
# without a screen; pictures are PNG, which Qt Gui reads itself.
set_target_properties(kalvenor PROPERTIES WIN32_EXECUTABLE ON)
qt_import_plugins(kalvenor
  INCLUDE Qt6::QWindowsIntegrationPlugin Qt6::QOffscreenIntegrationPlugin
  EXCLUDE_BY_TYPE imageformats)
kalvenor_version_resource(kalvenor "Kalvenor heater control panel")
kalvenor_version_resource(kalvenorctl "Kalvenor heater control from the command line")

# What the installer and the zip hold.
install(TARGETS kalvenor kalvenorctl RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

set(CPACK_PACKAGE_NAME Kalvenor)
set(CPACK_PACKAGE_VENDOR "${KALVENOR_VENDOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Kalvenor-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control panel for a fuel-fired vehicle heater on a serial port")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kalvenor)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Kalvenor)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# The installer: a 64-bit one, for the 64-bit programs (cmake/windows/makensis
# asks makensis for that target).
set(CPACK_NSIS_EXECUTABLE ${PROJECT_SOURCE_DIR}/cmake/windows/makensis)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Kalvenor)
set(CPACK_NSIS_DISPLAY_NAME Kalvenor)
set(CPACK_NSIS_MUI_ICON ${KALVENOR_ICON})
set(CPACK_NSIS_MUI_UNIICON ${KALVENOR_ICON})
set(CPACK_NSIS_INSTALLED_ICON_NAME kalvenor.exe)
# The programs sit in the installation folder itself.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_PACKAGE_EXECUTABLES kalvenor Kalvenor)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_CONTACT "${KALVENOR_MAIL}")

include(CPack)
