# SPDX-License-Identifier: Apache-2.0
# Files written next to the built module by small generators that expand
# the same list of cells as the module's descriptor table:
#   plc_module_variables.csv  the variable list (tools/varlist)
#   plc_module_modbus.csv     the default Modbus map (tools/modbus_map)
# A generator runs on the build machine: in a cross build it is compiled
# with the build machine's own compiler, not the target's.

# The module's own output directory (a file name in OUTPUT may not depend on
# a target, so it is looked up here).
if(WIN32)
  get_target_property(PLC_CELL_LIST_DIR plc_module RUNTIME_OUTPUT_DIRECTORY)
else()
  get_target_property(PLC_CELL_LIST_DIR plc_module LIBRARY_OUTPUT_DIRECTORY)
endif()
if(NOT PLC_CELL_LIST_DIR)
  set(PLC_CELL_LIST_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()

# plc_cell_list_file(<target> <generator> <source> <file name> <what> [ARGS ...] [INPUTS ...]):
# builds <generator> from <source> and makes <target> write <file name>
# beside the module; ARGS go to the generator before the output's name,
# INPUTS are files it reads.
function(plc_cell_list_file target generator source file_name what)
  cmake_parse_arguments(G "" "" "ARGS;INPUTS" ${ARGN})
  set(output ${PLC_CELL_LIST_DIR}/${file_name})
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${generator} ${source})
    target_include_directories(${generator} PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_compile_definitions(${generator} PRIVATE PLC_MODULE_STATIC)
    set(command $<TARGET_FILE:${generator}>)
    set(depends ${generator})
  else()
    find_program(PLC_BUILD_MACHINE_CXX NAMES c++ g++ clang++ REQUIRED)
    set(command ${CMAKE_CURRENT_BINARY_DIR}/${generator}_build_machine)
    add_custom_command(
      OUTPUT ${command}
      COMMAND ${PLC_BUILD_MACHINE_CXX} -std=c++20 -O1 -DPLC_MODULE_STATIC
              -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/include
              -o ${command} ${source}
      DEPENDS ${source}
              ${CMAKE_CURRENT_SOURCE_DIR}/application/quorvalin_cells.h
              ${CMAKE_CURRENT_SOURCE_DIR}/debugger/type_codes.h
              ${CMAKE_CURRENT_SOURCE_DIR}/include/plc_module.h
      COMMENT "Building the ${what} generator for the build machine"
      VERBATIM)
    set(depends ${command})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${command} ${G_ARGS} ${output}
    DEPENDS ${depends} ${G_INPUTS}
    COMMENT "Writing ${file_name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

plc_cell_list_file(plc_module_variables plc_varlist
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/varlist/varlist_main.cpp plc_module_variables.csv "variable list")
# An earlier map whose addresses the default map keeps (docs/modbus.md).
set(PLC_MODBUS_PREVIOUS_MAP "" CACHE FILEPATH "Modbus map of an earlier build whose addresses the default map keeps")
if(PLC_MODBUS_PREVIOUS_MAP)
  set(previous_map ARGS --previous ${PLC_MODBUS_PREVIOUS_MAP} INPUTS ${PLC_MODBUS_PREVIOUS_MAP})
endif()
plc_cell_list_file(plc_module_modbus_map plc_modbus_map
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/modbus_map/modbus_map_main.cpp plc_module_modbus.csv "Modbus map" ${previous_map})
