# orvane_module(NAME DEPS dep... [HEAVY pattern...]): the static library of src/NAME, made of its
# *.cpp files and, on Linux, of linux/*.cpp. win/*.cpp files are compiled by scripts/check-windows
# instead. HEAVY gives patterns (say server*.cpp) of the files that instantiate Boost.Asio and
# Beast: they are compiled as a part of their own (orvane_heavy in pools.cmake) whose objects go
# into the library.
function(orvane_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;HEAVY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT WIN32)
    file(GLOB platform CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
    list(APPEND sources ${platform})
  endif()
  if(ARG_HEAVY)
    list(TRANSFORM ARG_HEAVY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE patterns)
    file(GLOB heavy CONFIGURE_DEPENDS ${patterns})
    list(REMOVE_ITEM sources ${heavy})
    add_library(orvane_${name}_heavy OBJECT ${heavy})
    target_include_directories(orvane_${name}_heavy PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name}_heavy PUBLIC ${ARG_DEPS})
    orvane_heavy(orvane_${name}_heavy)
    list(APPEND sources $<TARGET_OBJECTS:orvane_${name}_heavy>)
  endif()
  if(sources)
    add_library(orvane_${name} STATIC ${sources})
    target_include_directories(orvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(orvane_${name} INTERFACE)
    target_include_directories(orvane_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(orvane_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(orvane::${name} ALIAS orvane_${name})
  set_property(GLOBAL APPEND PROPERTY ORVANE_MODULES orvane_${name})
endfunction()

# The main of every test program: GoogleTest's with a watch that prints every thread's stack
# when one test stalls (tests/support/stall_main.cpp).
function(orvane_test_main)
  if(NOT TARGET orvane_test_main)
    add_library(orvane_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/support/stall_main.cpp)
    target_link_libraries(orvane_test_main PUBLIC GTest::gtest)
  endif()
endfunction()

# orvane_test(NAME DEPS dep... [LABELS label...] [ONLY file...] [EXCLUDE file...]): one test
# executable per module from its *_test.cpp files, registered with CTest as one test. ONLY takes
# the named test files instead of all of them and EXCLUDE leaves some out, so that one folder
# can split its tests into programs with different labels (say, the ones fit for ThreadSanitizer).
function(orvane_test name)
  orvane_test_main()
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "DEPS;LABELS;SOURCES;ONLY;EXCLUDE" ${ARGN})
  if(ARG_ONLY)
    list(TRANSFORM ARG_ONLY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(f ${ARG_EXCLUDE})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  endif()
  list(APPEND sources ${ARG_SOURCES})
  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock orvane_test_main)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${name}_test PRIVATE
    ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The test code itself needs no speed, and file and line do for its backtraces and sanitizer
  # reports: -O1 -g1 takes 40% off its build (a gtest unit with a test host: 26 s to 15 s, 0.85
  # to 0.65 GB). The code under test keeps the build type's flags; a Debug build gives -O0 -g.
  target_compile_options(${name}_test PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O1;-g1>")
  add_test(NAME ${name} COMMAND ${ORVANE_PRIVATE_NET} $<TARGET_FILE:${name}_test>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${ARG_PROCESSORS})
  endif()
endfunction()

# A test that drives Chromium against a host keeps two cores busy on its own (the browser's
# renderer and decoders, the host's encoders). It says so, and ctest -jN runs no more of them at
# once than N cores hold: on a two-core machine each such test runs alone, where two of them side
# by side took each other's Playwright clicks and WebRTC set-up past their deadlines.
set(ORVANE_BROWSER_PROCESSORS 2)
