# The default Modbus map "plc_module_modbus.csv", written next to the built
# module by a small generator over the same list of cells as the module's
# descriptor table (see tools/modbus_map). Like the variable list, the
# generator runs on the build machine: in a cross build it is compiled with
# the build machine's own compiler.
set(PLC_MODBUS_MAP_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tools/modbus_map/modbus_map_main.cpp)
if(WIN32)
  get_target_property(PLC_MODBUS_MAP_DIR plc_module RUNTIME_OUTPUT_DIRECTORY)
else()
  get_target_property(PLC_MODBUS_MAP_DIR plc_module LIBRARY_OUTPUT_DIRECTORY)
endif()
if(NOT PLC_MODBUS_MAP_DIR)
  set(PLC_MODBUS_MAP_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(PLC_MODBUS_MAP_FILE ${PLC_MODBUS_MAP_DIR}/plc_module_modbus.csv)

if(NOT CMAKE_CROSSCOMPILING)
  add_executable(plc_modbus_map ${PLC_MODBUS_MAP_SOURCE})
  target_include_directories(plc_modbus_map PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_definitions(plc_modbus_map PRIVATE PLC_MODULE_STATIC)
  set(PLC_MODBUS_MAP_COMMAND $<TARGET_FILE:plc_modbus_map>)
  set(PLC_MODBUS_MAP_DEPENDS plc_modbus_map)
else()
  find_program(PLC_BUILD_MACHINE_CXX NAMES c++ g++ clang++ REQUIRED)
  set(PLC_MODBUS_MAP_COMMAND ${CMAKE_CURRENT_BINARY_DIR}/plc_modbus_map_build_machine)
  add_custom_command(
    OUTPUT ${PLC_MODBUS_MAP_COMMAND}
    COMMAND ${PLC_BUILD_MACHINE_CXX} -std=c++20 -O1 -DPLC_MODULE_STATIC
            -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_CURRENT_SOURCE_DIR}/include
            -o ${PLC_MODBUS_MAP_COMMAND} ${PLC_MODBUS_MAP_SOURCE}
    DEPENDS ${PLC_MODBUS_MAP_SOURCE}
            ${CMAKE_CURRENT_SOURCE_DIR}/application/quorvalin_cells.h
            ${CMAKE_CURRENT_SOURCE_DIR}/debugger/type_codes.h
            ${CMAKE_CURRENT_SOURCE_DIR}/include/plc_module.h
    COMMENT "Building the Modbus map generator for the build machine"
    VERBATIM)
  set(PLC_MODBUS_MAP_DEPENDS ${PLC_MODBUS_MAP_COMMAND})
endif()

add_custom_command(
  OUTPUT ${PLC_MODBUS_MAP_FILE}
  COMMAND ${PLC_MODBUS_MAP_COMMAND} ${PLC_MODBUS_MAP_FILE}
  DEPENDS ${PLC_MODBUS_MAP_DEPENDS}
  COMMENT "Writing plc_module_modbus.csv"
  VERBATIM)
add_custom_target(plc_module_modbus_map ALL DEPENDS ${PLC_MODBUS_MAP_FILE})
