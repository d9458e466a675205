# CLI11, the command-line parser of kalvenorctl, heater-sim and kalvenord
# (service/ServiceConfig.cpp). It is header-only: Debian's
# libcli11-dev (scripts/deps), architecture "all". A native or arm64 build
# finds its CMake package; the Windows cross build looks only in the MinGW
# tree, so it takes the build machine's headers, copied into the build tree
# so that nothing else of /usr/include comes along.
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  find_path(CLI11_HOST_INCLUDE CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CLI11_HOST_INCLUDE)
    message(FATAL_ERROR "CLI11 not found (apt install libcli11-dev, or run scripts/deps)")
  endif()
  file(COPY ${CLI11_HOST_INCLUDE}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${CMAKE_BINARY_DIR}/cli11)
endif()
