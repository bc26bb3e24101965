# cmake -DSRC=<folder> -P include_rules.cmake: checks every #include "..." of the C++ files under
# SRC (src/ of the repository) against the module layers below. Dependencies point down: a
# module includes its own headers and those of modules in lower layers, never one in its own
# layer or above. A new module folder needs a layer here before its files pass.
#
# Each violation is printed as "FILE: includes "HEADER" (MODULE, layer N) from MODULE (layer M)",
# and the script fails with the number of them.
set(layers
  "base"
  # net holds the outgoing clients and the one server under the programs' own.
  "proto lan pad net"
  # The sign-in service is a program of its own over base and net.
  "config monitors input rtc account"
  "capture"
  "audio"
  # The viewer application and the host never include each other: what both speak is in proto.
  "app host"
  "hostmain")

if(NOT SRC OR NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "include rules: give the source folder: cmake -DSRC=<src> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

set(level 0)
foreach(layer ${layers})
  string(REPLACE " " ";" names "${layer}")
  foreach(name ${names})
    set(layer_of_${name} ${level})
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(violations "")
file(GLOB entries RELATIVE "${SRC}" "${SRC}/*")
list(SORT entries)
foreach(module ${entries})
  if(NOT IS_DIRECTORY "${SRC}/${module}")
    continue()
  endif()
  if(NOT DEFINED layer_of_${module})
    list(APPEND violations "${module}/: module is in no layer of ${CMAKE_SCRIPT_MODE_FILE}")
    continue()
  endif()
  set(own ${layer_of_${module}})
  file(GLOB_RECURSE files RELATIVE "${SRC}" "${SRC}/${module}/*.h" "${SRC}/${module}/*.hpp"
       "${SRC}/${module}/*.cpp" "${SRC}/${module}/*.cc")
  list(SORT files)
  foreach(file ${files})
    file(STRINGS "${SRC}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(NOT header MATCHES "/")
        list(APPEND violations "${file}: includes \"${header}\", a path not rooted at src/")
        continue()
      endif()
      string(REGEX REPLACE "/.*" "" target "${header}")
      if(target STREQUAL module)
        continue()
      endif()
      if(NOT DEFINED layer_of_${target})
        list(APPEND violations "${file}: includes \"${header}\", which names no module in a layer")
      elseif(NOT layer_of_${target} LESS own)
        list(APPEND violations "${file}: includes \"${header}\" (${target}, layer ${layer_of_${target}}) from ${module} (layer ${own})")
      endif()
    endforeach()
  endforeach()
endforeach()

list(LENGTH violations count)
if(count GREATER 0)
  foreach(v ${violations})
    message("${v}")
  endforeach()
  message(FATAL_ERROR "include rules: ${count} violations (a module includes only lower layers)")
endif()
message(STATUS "include rules: every include under ${SRC} points to a lower layer")
