# Which folder's headers each folder may include: the arrows of the tree
# (README.md, "Layout"). Every include of "folder/File.h" is checked at each
# build, before anything is compiled; one that runs the wrong way (a lower
# folder including a higher one, one front end another, a circle) fails the
# build with the file, its line and the arrow it lacks.
#
# A folder may include its own files and those of the folders listed for it
# here, and of what those may include in turn.
set(KALVENOR_LAYERS
  "protocol:"
  "link:protocol"
  "sim:link"
  "heater:link"
  "panel:heater"
  "ui:panel"
  "automation:protocol"
  "service:automation,heater"
  "service/socket:service"
  "service/web:service"
  "service/mqtt:service"
  "app:ui,service/socket,service/web,service/mqtt"
  "bench:app,sim,support"
  "fuzz:link"
  "tests:app,sim,support"
  "tests/support:app,sim"
)

# Run as a script: cmake -DSOURCE_DIR=... -P Layers.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.22)
  set(allowed_of)
  foreach(entry ${KALVENOR_LAYERS})
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 folder)
    list(LENGTH entry n)
    set(direct)
    if(n GREATER 1)
      list(GET entry 1 direct)
      string(REPLACE "," ";" direct "${direct}")
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(direct_${id} ${direct})
    list(APPEND folders ${folder})
  endforeach()
  # What each folder reaches, through the arrows.
  foreach(folder ${folders})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(reach ${direct_${id}})
    set(todo ${direct_${id}})
    while(todo)
      list(POP_FRONT todo next)
      string(MAKE_C_IDENTIFIER "${next}" nid)
      foreach(d ${direct_${nid}})
        if(NOT d IN_LIST reach)
          list(APPEND reach ${d})
          list(APPEND todo ${d})
        endif()
      endforeach()
    endwhile()
    set(reach_${id} ${folder} ${reach})
  endforeach()
  # The generated header (kalvenor/Version.h) and the tests' helpers are no
  # folder's layer of their own.
  set(free kalvenor support)
  set(problems)
  foreach(folder ${folders})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    file(GLOB files ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
    foreach(file ${files})
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line ${lines})
        if(NOT line MATCHES "\"([^\"]+)/[^/\"]+\"")
          continue()
        endif()
        set(target ${CMAKE_MATCH_1})
        if(target IN_LIST free AND NOT target STREQUAL "support")
          continue()
        endif()
        if(target STREQUAL "support" AND folder MATCHES "^(tests|bench)")
          continue()
        endif()
        if(NOT target IN_LIST reach_${id})
          file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
          string(STRIP "${line}" line)
          list(APPEND problems "${rel}: ${line}: ${folder}/ may not include ${target}/")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "includes that run the wrong way (cmake/Layers.cmake):\n  ${text}")
  endif()
  return()
endif()

add_custom_target(layers ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/Layers.cmake
  COMMENT "Checking the includes against the layers"
  VERBATIM)
