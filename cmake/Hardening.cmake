# Debian's hardening flags for optimised builds (fortified functions, stack
# protector, read-only relocations bound at start-up), taken from
# dpkg-buildflags so that they match what Debian builds its own packages
# with. Included before any target is defined, so every library linked into
# the installed commands gets them too.
#
# Left out for Debug builds (fortification needs optimisation), sanitizer and
# fuzzing builds, cross builds, and where dpkg-buildflags is missing.
option(KALVENOR_HARDEN "Build with Debian's hardening flags (dpkg-buildflags)" ON)

find_program(KALVENOR_DPKG_BUILDFLAGS dpkg-buildflags)
if(KALVENOR_HARDEN AND KALVENOR_DPKG_BUILDFLAGS AND NOT CMAKE_CROSSCOMPILING AND NOT KALVENOR_SANITIZE
   AND NOT KALVENOR_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(kalvenor_hardening_flags)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${KALVENOR_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed)
      continue()
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type chooses debug information and optimisation.
    list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?)$")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    list(APPEND kalvenor_hardening_flags ${flags})
  endforeach()
  message(STATUS "Hardening flags: ${kalvenor_hardening_flags}")
endif()
