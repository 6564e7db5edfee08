# Target helpers: every library and test goes through these, so flags, include roots and the
# precompiled header are set in one place.

set(VEXLO_SOURCE_ROOT ${CMAKE_SOURCE_DIR})

# The one precompiled header, built once and reused by every target.
add_library(vexlo_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/vexlo_pch.cpp)
target_link_libraries(vexlo_pch PUBLIC Boost::headers)
target_precompile_headers(vexlo_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/vexlo_pch.h)

# Adds every immediate subfolder of `dir` that has a CMakeLists.txt, in name order.
function(vexlo_add_subdirectories dir)
  file(GLOB children CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${sub} ${CMAKE_BINARY_DIR}/${dir}/${sub})
  endforeach()
endfunction()

function(vexlo_use_pch target)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${target} REUSE_FROM vexlo_pch)
  endif()
endfunction()

# vexlo_library(name SRCS a.cpp b.cpp DEPS other_lib ...)
# Include roots: the repository (oslayer/...), vexloshared (vexlo/...) and modules.
function(vexlo_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SRCS})
  target_include_directories(${name} PUBLIC ${VEXLO_SOURCE_ROOT} ${VEXLO_SOURCE_ROOT}/vexloshared
                                            ${VEXLO_SOURCE_ROOT}/modules)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Boost::headers Threads::Threads)
  vexlo_use_pch(${name})
endfunction()

# vexlo_executable(name SRCS main.cpp DEPS lib ...)
function(vexlo_executable name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Boost::headers Threads::Threads)
  vexlo_use_pch(${name})
endfunction()

# vexlo_test(name LABEL subsystem SRCS a_test.cpp DEPS lib ...)
# Fixtures live in data/ beside the test; support/test_paths.h gives VEXLO_TEST_DATA_DIR (there),
# VEXLO_SAMPLE_DATA_DIR (the real samples kept in tests/data, see its README) and the build's
# folders. A test's compile line names only its folder relative to the checkout, so that a clone
# elsewhere compiles it with the same command and the compiler cache serves it.
function(vexlo_test_subdir_definition target)
  file(RELATIVE_PATH subdir ${VEXLO_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE VEXLO_TEST_SUBDIR="${subdir}")
endfunction()

function(vexlo_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vexlo_test_support GTest::gmock GTest::gtest_main)
  vexlo_test_subdir_definition(${name})
  vexlo_use_pch(${name})
  # A system test waits for the whole agent's scans and deliveries with deadlines of minutes
  # each: on a loaded two-core machine its own deadlines must run out before CTest's.
  # They mostly wait, so they start first (CTest starts costly tests first while it has no
  # timings of its own) and overlap the short tests.
  set(timeout 300)
  set(cost 0)
  if(ARG_LABEL STREQUAL "system")
    set(timeout 1200)
    set(cost 100)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${timeout} COST ${cost})
endfunction()

# vexlo_tsan_test(name LABEL subsystem SRCS a_test.cpp DEPS lib ...)
# In the ThreadSanitizer tree only (scripts/test-tsan): a test target made of just the files whose
# tests run there, so that pass compiles those files and what they link, not a subsystem's every
# test file. Elsewhere the same files are part of their subsystem's test target.
function(vexlo_tsan_test name)
  if(VEXLO_SANITIZE_THREAD)
    vexlo_test(${name} ${ARGN})
  endif()
endfunction()

# vexlo_benchmark(name SRCS a_bench.cpp DEPS lib ...)
# Benchmarks are built only on demand (target vexlo_benchmarks, scripts/bench) and never run as tests:
# timing belongs in figures, not in pass/fail checks.
if(NOT TARGET vexlo_benchmarks)
  add_custom_target(vexlo_benchmarks)
endif()
function(vexlo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(NOT TARGET benchmark::benchmark_main)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vexlo_test_support benchmark::benchmark_main)
  vexlo_test_subdir_definition(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  vexlo_use_pch(${name})
  add_dependencies(vexlo_benchmarks ${name})
endfunction()
