# The variable list file "plc_module_variables.csv", written next to the
# built module by a small generator that expands the same list of cells as
# the module's descriptor table. The generator runs on the build machine:
# in a cross build it is compiled with the build machine's own compiler.
# Its source is tools/varlist/varlist_main.cpp.
set(PLC_VARLIST_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tools/varlist/varlist_main.cpp)
# The module's own output directory (a file name in OUTPUT may not depend on
# a target, so it is looked up here).
if(WIN32)
  get_target_property(PLC_VARLIST_DIR plc_module RUNTIME_OUTPUT_DIRECTORY)
else()
  get_target_property(PLC_VARLIST_DIR plc_module LIBRARY_OUTPUT_DIRECTORY)
endif()
if(NOT PLC_VARLIST_DIR)
  set(PLC_VARLIST_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(PLC_VARLIST_FILE ${PLC_VARLIST_DIR}/plc_module_variables.csv)

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(plc_varlist ${PLC_VARLIST_SOURCE})
  target_include_directories(plc_varlist PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_definitions(plc_varlist PRIVATE PLC_MODULE_STATIC)
  set(PLC_VARLIST_COMMAND $<TARGET_FILE:plc_varlist>)
  set(PLC_VARLIST_DEPENDS plc_varlist)
else()
  find_program(PLC_BUILD_MACHINE_CXX NAMES c++ g++ clang++ REQUIRED)
  set(PLC_VARLIST_COMMAND ${CMAKE_CURRENT_BINARY_DIR}/plc_varlist_build_machine)
  add_custom_command(
    OUTPUT ${PLC_VARLIST_COMMAND}
    COMMAND ${PLC_BUILD_MACHINE_CXX} -std=c++20 -O1 -DPLC_MODULE_STATIC
            -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/include
            -o ${PLC_VARLIST_COMMAND} ${PLC_VARLIST_SOURCE}
    DEPENDS ${PLC_VARLIST_SOURCE}
            ${CMAKE_CURRENT_SOURCE_DIR}/application/quorvalin_cells.h
            ${CMAKE_CURRENT_SOURCE_DIR}/debugger/type_codes.h
            ${CMAKE_CURRENT_SOURCE_DIR}/include/plc_module.h
    COMMENT "Building the variable list generator for the build machine"
    VERBATIM)
  set(PLC_VARLIST_DEPENDS ${PLC_VARLIST_COMMAND})
endif()

add_custom_command(
  OUTPUT ${PLC_VARLIST_FILE}
  COMMAND ${PLC_VARLIST_COMMAND} ${PLC_VARLIST_FILE}
  DEPENDS ${PLC_VARLIST_DEPENDS}
  COMMENT "Writing plc_module_variables.csv"
  VERBATIM)
add_custom_target(plc_module_variables ALL DEPENDS ${PLC_VARLIST_FILE})
