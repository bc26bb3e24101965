# cmake -DCHECK=include_rules.cmake -DFIXTURE=<folder> -P include_rules_test.cmake: runs the
# include check over a small tree with one fault of each kind beside includes that are allowed,
# and expects exactly these reports and a failing status.
set(expected
  "app/finder.cpp: includes \"host/session.h\" (host, layer 5) from app (layer 5)"
  "capture/linux/grab.cpp: includes \"host/host.h\" (host, layer 5) from capture (layer 3)"
  "host/media.cpp: includes \"hostmain/run.h\" (hostmain, layer 6) from host (layer 5)"
  "host/media.cpp: includes \"gizmo/gizmo.h\", which names no module in a layer"
  "rtc/peer.cpp: includes \"peer_impl.h\", a path not rooted at src/"
  "widget/: module is in no layer of"
  "include rules: 6 violations")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
set(failed OFF)
if(status EQUAL 0)
  message("the check passed a tree with faults")
  set(failed ON)
endif()
foreach(line ${expected})
  string(FIND "${all}" "${line}" at)
  if(at LESS 0)
    message("missing from the report: ${line}")
    set(failed ON)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "include check self-test failed; its output was:\n${all}")
endif()
