# SPDX-License-Identifier: Apache-2.0
# windows_zip.cmake - the Windows build as one zip (CPack, ZIP generator):
# plc-host.exe, plc_module.dll, the variable list, the default Modbus map,
# README.md and LICENSE in one folder, stripped, both programs with a
# version resource, plc-host.exe with its manifest. plc-host.exe finds the
# module and its lists beside itself, so the folder runs wherever it is
# unpacked.
#   cmake --build build-win32 && cpack --config build-win32/CPackConfig.cmake
# The zip is the same byte for byte whenever it is made from the same
# commit: cpack takes SOURCE_DATE_EPOCH from the environment, or else the
# time of the source tree's last commit, for every file time in the zip and
# for the time stamp that stripping writes into each program's header.
# Included by cmake/install.cmake in Windows builds.
include_guard(GLOBAL)
enable_language(RC)

# A version resource for `target`: what Explorer shows and installers read.
# A program also gets its manifest (asInvoker, the UTF-8 code page); a
# library has none, those settings are the process's.
function(plc_version_resource target description file_type)
  string(REPLACE "." "," PLC_RC_VERSION_COMMAS "${PLC_MODULE_VERSION},0")
  set(PLC_RC_VERSION_DOTS "${PLC_MODULE_VERSION}.0")
  set(PLC_RC_DESCRIPTION "${description}")
  set(PLC_RC_FILE_TYPE ${file_type})
  set(PLC_RC_NAME ${target})
  set(PLC_RC_MANIFEST_LINE "")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(PLC_RC_FILE_NAME ${target}.exe)
    set(manifest ${PROJECT_BINARY_DIR}/windows/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/${target}.manifest ${manifest} @ONLY)
    set(PLC_RC_MANIFEST_LINE "1 RT_MANIFEST \"${manifest}\"")
  else()
    set(PLC_RC_FILE_NAME ${target}.dll)
  endif()
  set(rc ${PROJECT_BINARY_DIR}/windows/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

# No link time in the programs: the export table's time stamp stays 0 and
# the header's is written by stripping, from SOURCE_DATE_EPOCH.
function(plc_no_link_time target)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()

plc_version_resource(plc_module "Soft-PLC application module" VFT_DLL)
plc_no_link_time(plc_module)
install(TARGETS plc_module RUNTIME DESTINATION . COMPONENT module)

function(plc_windows_late_parts)
  install(FILES $<TARGET_FILE_DIR:plc_module>/plc_module_variables.csv DESTINATION . COMPONENT module)
  if(TARGET plc_module_modbus_map)
    install(FILES $<TARGET_FILE_DIR:plc_module>/plc_module_modbus.csv DESTINATION . COMPONENT module)
  endif()
  if(TARGET plc-host)
    plc_version_resource(plc-host "Soft-PLC runtime host" VFT_APP)
    plc_no_link_time(plc-host)
    install(TARGETS plc-host RUNTIME DESTINATION . COMPONENT host)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT module)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME plc-host)
  set(CPACK_PACKAGE_VERSION ${PLC_MODULE_VERSION})
  set(CPACK_PACKAGE_FILE_NAME plc-host-${PLC_MODULE_VERSION}-win32)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/windows/cpack_epoch.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "# Written by cmake/windows_zip.cmake: SOURCE_DATE_EPOCH for cpack.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C \"${PROJECT_SOURCE_DIR}\" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES \"^[0-9]+$\")
    message(WARNING \"no git history in ${PROJECT_SOURCE_DIR}: set SOURCE_DATE_EPOCH for a reproducible zip\")
  else()
    set(ENV{SOURCE_DATE_EPOCH} \"\${epoch}\")
  endif()
endif()
")
  include(CPack)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL plc_windows_late_parts)
