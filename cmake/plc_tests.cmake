# SPDX-License-Identifier: Apache-2.0
# plc_tests.cmake - how a test executable is declared. Each folder under
# tests/ has a CMakeLists.txt that lists its sources with one of these:
#
#   plc_sim_test(<name> <source>... [PLATFORM_ONLY] [LIBS ...] [DEFINES ...] [DEPENDS ...])
#       the module's sources linked statically over the simulated platform;
#       internal headers and tests/support (module_state.cpp) allowed.
#       PLATFORM_ONLY links the simulated platform alone.
#   plc_real_test(<name> <source>... [PLATFORM_ONLY] [LIBS ...] [DEFINES ...] [DEPENDS ...])
#       the built shared library over the native platform, exported
#       interface only. PLATFORM_ONLY links the native platform alone.
#   plc_posix_only_test(<name> <source>... [LIBS ...] [DEFINES ...] [DEPENDS ...])
#       a plc_real_test that needs POSIX facilities Windows lacks (dlopen,
#       nm, fork and wait); left out of the Windows build, where
#       scripts/test-win32.sh checks the export table instead.
#
# LIBS, DEFINES and DEPENDS add libraries, compile definitions and build
# dependencies (a helper program the tests start, say). Every executable
# sees the project root, include/ and tests/ on its include path and
# PLC_TEST_MODULE_PATH, PLC_SOURCE_DIR and PLC_BINARY_DIR; its GoogleTest
# cases become ctest tests.
find_package(GTest REQUIRED)
include(GoogleTest)

set(PLC_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)

# Test support built once over the simulated module.
add_library(plc_test_support_sim STATIC ${PLC_TESTS_DIR}/support/module_state.cpp)
target_include_directories(plc_test_support_sim PUBLIC ${PLC_TESTS_DIR})
target_link_libraries(plc_test_support_sim PUBLIC plc_module_sim)

function(plc_test_executable name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEFINES;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PLC_TESTS_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES}
    PLC_TEST_MODULE_PATH="$<TARGET_FILE:plc_module>"
    PLC_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PLC_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    # All test programs in build/tests, whichever folder declares them.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  endif()
  if(WIN32)
    # The POSIX calls some tests make (mkdtemp and the like).
    target_compile_options(${name} PRIVATE -include ${PLC_TESTS_DIR}/compat/posix_on_windows.h)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

function(plc_sim_test name)
  cmake_parse_arguments(T "PLATFORM_ONLY" "" "LIBS;DEFINES;DEPENDS" ${ARGN})
  if(T_PLATFORM_ONLY)
    set(module plat_sim)
    set(simulated PLC_SIMULATED)
  else()
    set(module plc_test_support_sim plc_module_sim) # PLC_SIMULATED comes with it
  endif()
  plc_test_executable(${name} SOURCES ${T_UNPARSED_ARGUMENTS}
    LIBS ${module} ${T_LIBS} DEFINES ${simulated} ${T_DEFINES} DEPENDS ${T_DEPENDS})
endfunction()

function(plc_real_test name)
  cmake_parse_arguments(T "PLATFORM_ONLY" "" "LIBS;DEFINES;DEPENDS" ${ARGN})
  if(T_PLATFORM_ONLY)
    set(module plat_native)
    set(built)
  else()
    set(module plc_module ${CMAKE_DL_LIBS})
    set(built plc_module)
  endif()
  plc_test_executable(${name} SOURCES ${T_UNPARSED_ARGUMENTS}
    LIBS ${module} ${T_LIBS} DEFINES ${T_DEFINES} DEPENDS ${built} ${T_DEPENDS})
endfunction()

function(plc_posix_only_test name)
  if(WIN32)
    message(STATUS "Windows build: ${name} needs POSIX, left out")
    return()
  endif()
  plc_real_test(${name} ${ARGN})
endfunction()
