# The service, kalvenord (included by the top-level CMakeLists.txt on
# Linux, with Qt). Like mosquitto's WITH_* options, each remote front end
# can be left out: a build without libmicrohttpd still makes kalvenord,
# without the web page.
option(KALVENOR_WITH_MQTT "Build kalvenord's MQTT front end (libmosquitto)" ON)
option(KALVENOR_WITH_WEB "Build kalvenord's web page (libmicrohttpd, GnuTLS)" ON)

find_package(Qt6 REQUIRED COMPONENTS Network)
find_package(PkgConfig)
if(PkgConfig_FOUND)
  # The readings' history (service/History.h): SQLite; the web page's
  # password hashes (service/PasswordHash.h, also --hash-password): libargon2.
  pkg_check_modules(SQLITE3 IMPORTED_TARGET sqlite3)
  pkg_check_modules(ARGON2 IMPORTED_TARGET libargon2)
  if(KALVENOR_WITH_MQTT)
    pkg_check_modules(MOSQUITTO IMPORTED_TARGET libmosquitto)
  endif()
  if(KALVENOR_WITH_WEB)
    pkg_check_modules(MHD IMPORTED_TARGET libmicrohttpd)
  endif()
endif()
if(NOT SQLITE3_FOUND OR NOT ARGON2_FOUND)
  message(WARNING "SQLite or libargon2 not found (apt install libsqlite3-dev libargon2-dev): kalvenord is not built")
  return()
endif()
foreach(part MQTT:MOSQUITTO:libmosquitto-dev WEB:MHD:libmicrohttpd-dev)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 option)
  list(GET part 1 found)
  list(GET part 2 package)
  if(KALVENOR_WITH_${option} AND NOT ${found}_FOUND)
    message(FATAL_ERROR "KALVENOR_WITH_${option} needs ${package} (apt install ${package}, or -DKALVENOR_WITH_${option}=OFF)")
  endif()
endforeach()

# automation/: the service's own decisions (thermostat, battery guard, run
# accounting, their configuration and state files), pure: the clock is
# passed in, and nothing here can send a command.
file(GLOB AUTOMATION_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/automation/*.cpp ${CMAKE_SOURCE_DIR}/automation/*.h)
add_library(automation STATIC ${AUTOMATION_SOURCES})
target_link_libraries(automation PUBLIC protocol Qt6::Core)
kalvenor_precompile(automation ${KALVENOR_PCH_CORE})

# service/: the core of kalvenord.
file(GLOB SERVICE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/service/*.cpp ${CMAKE_SOURCE_DIR}/service/*.h)
# Whether the wall clock is synchronised: one file per platform.
list(FILTER SERVICE_SOURCES EXCLUDE REGEX "/SystemClock(Linux|Other)\\.cpp$")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  list(APPEND SERVICE_SOURCES ${CMAKE_SOURCE_DIR}/service/SystemClockLinux.cpp)
else()
  list(APPEND SERVICE_SOURCES ${CMAKE_SOURCE_DIR}/service/SystemClockOther.cpp)
endif()
add_library(service STATIC ${SERVICE_SOURCES})
target_link_libraries(service PUBLIC automation heater Qt6::Network PkgConfig::SQLITE3 PkgConfig::ARGON2
                      PRIVATE kalvenor_version CLI11::CLI11)
kalvenor_precompile(service ${KALVENOR_PCH_CORE})

# The front ends, one library each.
set(KALVENOR_FRONT_ENDS service_socket)
file(GLOB SOCKET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/service/socket/*.cpp ${CMAKE_SOURCE_DIR}/service/socket/*.h)
add_library(service_socket STATIC ${SOCKET_SOURCES})
target_link_libraries(service_socket PUBLIC service PRIVATE kalvenor_version)
if(KALVENOR_WITH_WEB)
  file(GLOB WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/service/web/*.cpp ${CMAKE_SOURCE_DIR}/service/web/*.h)
  add_library(service_web STATIC ${WEB_SOURCES})
  target_link_libraries(service_web PUBLIC service PkgConfig::MHD PRIVATE kalvenor_version)
  kalvenor_precompile(service_web ${KALVENOR_PCH_CORE})
  include(cmake/WebResources.cmake)
  list(APPEND KALVENOR_FRONT_ENDS service_web)
endif()
if(KALVENOR_WITH_MQTT)
  file(GLOB MQTT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/service/mqtt/*.cpp ${CMAKE_SOURCE_DIR}/service/mqtt/*.h)
  add_library(service_mqtt STATIC ${MQTT_SOURCES})
  target_link_libraries(service_mqtt PUBLIC service PkgConfig::MOSQUITTO PRIVATE kalvenor_version)
  kalvenor_precompile(service_mqtt ${KALVENOR_PCH_CORE})
  list(APPEND KALVENOR_FRONT_ENDS service_mqtt)
endif()

# kalvenord, with the remote front ends this build has (app/FrontEnds.h):
# one file for each, made with it or without it.
if(KALVENOR_WITH_MQTT)
  set(KALVENORD_MQTT app/MqttFrontEndOn.cpp)
else()
  set(KALVENORD_MQTT app/MqttFrontEndOff.cpp)
endif()
if(KALVENOR_WITH_WEB)
  set(KALVENORD_WEB app/WebFrontEndOn.cpp)
else()
  set(KALVENORD_WEB app/WebFrontEndOff.cpp)
endif()
add_executable(kalvenord app/kalvenord.cpp app/FrontEnds.h ${KALVENORD_MQTT} ${KALVENORD_WEB})
target_link_libraries(kalvenord PRIVATE ${KALVENOR_FRONT_ENDS} kalvenor_version)

# Every part of the service, for the tests and benchmarks that drive it.
add_library(kalvenord_parts INTERFACE)
target_link_libraries(kalvenord_parts INTERFACE ${KALVENOR_FRONT_ENDS})
