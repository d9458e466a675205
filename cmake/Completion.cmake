# kalvenorctl's bash completion: written at build time by a small program
# from the command line's own tables (app/CtlArguments.cpp), installed where
# bash-completion looks for it, and checked by sourcing it in bash.
if(NOT TARGET kalvenorctl OR CMAKE_CROSSCOMPILING)
  return()
endif()

add_executable(kalvenorctl-completion app/CtlCompletion.cpp)
# The command line and its words (heater/HeaterCommands.h among them).
target_link_libraries(kalvenorctl-completion PRIVATE ctl_arguments)
# Build tools land beside the build's other files, not with the commands.
set_target_properties(kalvenorctl-completion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(KALVENORCTL_COMPLETION ${CMAKE_BINARY_DIR}/completion/kalvenorctl)
add_custom_command(
  OUTPUT ${KALVENORCTL_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
  COMMAND kalvenorctl-completion ${KALVENORCTL_COMPLETION}
  DEPENDS kalvenorctl-completion
  COMMENT "Writing kalvenorctl's bash completion"
  VERBATIM)
add_custom_target(kalvenorctl_completion ALL DEPENDS ${KALVENORCTL_COMPLETION})

include(GNUInstallDirs)
# In kalvenorctl's package (cmake/Packaging.cmake).
install(FILES ${KALVENORCTL_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ctl)

if(BUILD_TESTING)
  add_test(NAME completion_check
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completion_check ${KALVENORCTL_COMPLETION} ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(completion_check PROPERTIES TIMEOUT 120)
endif()
