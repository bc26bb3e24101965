# Ninja job pools sized from this machine's memory, so that a build with any -j fits in it, even
# on two cores with a few GB. Peaks at RelWithDebInfo: a unit that instantiates Boost.Asio and
# Beast (orvane_heavy below) 1.2-1.3 GB, an ordinary unit 0.3-0.8 GB, the link of a test program
# up to 0.8 GB. The pools bound each kind separately; -j still bounds them all together, so on a
# machine with memory to spare they change nothing.
#
# The memory is the smaller of the machine's and of a container's limit (cgroup v2 or v1), or
# ORVANE_BUILD_MEMORY_MB when given (a share of a machine that runs other work too).
set(ORVANE_BUILD_MEMORY_MB "" CACHE STRING "Memory a build may use in MB (default: the machine's)")
cmake_host_system_information(RESULT orvane_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
foreach(limit_file /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
  if(EXISTS ${limit_file})
    file(READ ${limit_file} limit)
    string(STRIP "${limit}" limit)
    string(LENGTH "${limit}" digits)
    # "max" (v2) or about 2^63 (v1) means no limit.
    if(limit MATCHES "^[0-9]+$" AND digits LESS 16)
      math(EXPR limit_mb "${limit} / 1048576")
      if(limit_mb LESS orvane_memory_mb)
        set(orvane_memory_mb ${limit_mb})
      endif()
    endif()
  endif()
endforeach()
if(ORVANE_BUILD_MEMORY_MB)
  set(orvane_memory_mb ${ORVANE_BUILD_MEMORY_MB})
endif()

function(orvane_pool_depth out per_job_mb)
  math(EXPR depth "${orvane_memory_mb} / ${per_job_mb}")
  if(depth LESS 1)
    set(depth 1)
  endif()
  set(${out} ${depth} PARENT_SCOPE)
endfunction()
orvane_pool_depth(orvane_heavy_jobs 2560)
orvane_pool_depth(orvane_compile_jobs 1536)
orvane_pool_depth(orvane_link_jobs 2560)
set_property(GLOBAL APPEND PROPERTY JOB_POOLS orvane_heavy=${orvane_heavy_jobs}
             orvane_compile=${orvane_compile_jobs} orvane_link=${orvane_link_jobs})
set(CMAKE_JOB_POOL_COMPILE orvane_compile)
set(CMAKE_JOB_POOL_LINK orvane_link)
message(STATUS "Job pools for ${orvane_memory_mb} MB: ${orvane_heavy_jobs} Asio/Beast units, "
               "${orvane_compile_jobs} other units, ${orvane_link_jobs} links at a time")

# orvane_heavy(target): the target's units instantiate Boost.Asio and Beast. They compile in
# the pool of their own, and, outside Debug builds, with line tables only (-g1): full -g there
# costs half again the time and memory (65 s and 2.0 GB against 46 s and 1.3 GB for one server
# unit at -O2), and buys variable locations inside Beast's templates, while backtraces,
# profiles and sanitizer reports keep their file and line.
function(orvane_heavy target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE orvane_heavy)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g1>)
  # clang 14 cannot emit the server's coroutines with its sanitizers on ("Cannot represent a
  # difference across sections"); no fuzz target reaches these units, so the fuzz build compiles
  # them plain.
  if(ORVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
