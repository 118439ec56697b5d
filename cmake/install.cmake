# SPDX-License-Identifier: Apache-2.0
# install.cmake - what `cmake --install` puts where, and the files that let
# other projects use the installed module.
#
# Linux (GNU layout): lib/<arch>/libplc_module.so.1 (and .so for linking),
#   include/plc_module.h, share/plc_module/ (variable list, default Modbus
#   map where built), bin/plc-host, lib/<arch>/cmake/plc_module/
#   (find_package(plc_module) giving plc_module::plc_module) and
#   lib/<arch>/pkgconfig/plc_module.pc; the service files of plc-host.
#   The Debian packages (packaging/debian) are made from this tree.
# Windows: one flat folder (plc-host.exe, plc_module.dll, the variable
#   list, the default Modbus map, README.md, LICENSE), zipped by
#   cmake/windows_zip.cmake; the host finds everything beside itself.
#
# The host's rules run at the end of the top-level directory (deferred), since
# the host and the generated files are declared after this file is read.
# Included once from the top-level CMakeLists.txt.
include_guard(GLOBAL)

set(PLC_MODULE_VERSION 1.0.0)
set(PLC_MODULE_SOVERSION 1) # raise it with any change of the exported interface
option(PLC_PC_RELOCATABLE
  "plc_module.pc names its paths relative to its own folder (\${pcfiledir}) instead of the install prefix" OFF)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows_zip.cmake)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(plc_module PROPERTIES VERSION ${PLC_MODULE_VERSION} SOVERSION ${PLC_MODULE_SOVERSION})

set(PLC_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/plc_module)
set(PLC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plc_module)

# The header is the whole interface: consumers of the installed module get
# it from the installed include folder, never from the source tree the
# build used (the exported target may name no source path).
get_target_property(PLC_MODULE_INCLUDES plc_module INTERFACE_INCLUDE_DIRECTORIES)
set(PLC_MODULE_INTERFACE_INCLUDES $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
foreach(dir ${PLC_MODULE_INCLUDES})
  list(APPEND PLC_MODULE_INTERFACE_INCLUDES $<BUILD_INTERFACE:${dir}>)
endforeach()
set_target_properties(plc_module PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${PLC_MODULE_INTERFACE_INCLUDES}")
install(TARGETS plc_module EXPORT plc_module_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module NAMELINK_COMPONENT module)
install(FILES ${PROJECT_SOURCE_DIR}/include/plc_module.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT module)
install(EXPORT plc_module_targets NAMESPACE plc_module::
  FILE plc_moduleTargets.cmake DESTINATION ${PLC_INSTALL_CMAKEDIR} COMPONENT module)

file(WRITE ${PROJECT_BINARY_DIR}/install/plc_moduleConfig.cmake.in [=[
# plc_moduleConfig.cmake - find_package(plc_module) gives the imported target
# plc_module::plc_module (the shared module and its header).
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/plc_moduleTargets.cmake")
set(plc_module_DATA_DIR "@PACKAGE_PLC_INSTALL_DATADIR@")
check_required_components(plc_module)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/install/plc_moduleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/install/plc_moduleConfig.cmake
  INSTALL_DESTINATION ${PLC_INSTALL_CMAKEDIR} PATH_VARS PLC_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/install/plc_moduleConfigVersion.cmake
  VERSION ${PLC_MODULE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/install/plc_moduleConfig.cmake
  ${PROJECT_BINARY_DIR}/install/plc_moduleConfigVersion.cmake
  DESTINATION ${PLC_INSTALL_CMAKEDIR} COMPONENT module)

# pkg-config: a plain prefix, so that pkg-config recognises the system
# folders (/usr/include, /usr/lib/<arch>) and leaves them out of the flags.
# PLC_PC_RELOCATABLE=ON writes prefix=${pcfiledir}/../.. instead, for a
# tree that is moved after installing (unpacked by hand elsewhere).
file(WRITE ${PROJECT_BINARY_DIR}/install/plc_module.pc.in [=[
prefix=@PLC_PC_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@
datadir=${prefix}/@PLC_INSTALL_DATADIR@

Name: plc_module
Description: Soft-PLC application module (cycle, debugger, retain, log)
Version: @PLC_MODULE_VERSION@
Libs: -L${libdir} -lplc_module
Cflags: -I${includedir}
]=])
if(PLC_PC_RELOCATABLE)
  file(RELATIVE_PATH PLC_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" PLC_PC_PREFIX_FROM_PCDIR "${PLC_PC_PREFIX_FROM_PCDIR}")
  set(PLC_PC_PREFIX "\${pcfiledir}/${PLC_PC_PREFIX_FROM_PCDIR}")
else()
  set(PLC_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(${PROJECT_BINARY_DIR}/install/plc_module.pc.in
  ${PROJECT_BINARY_DIR}/install/plc_module.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/plc_module.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT module)

# Where an installed plc-host finds the module and its variable list, as
# paths relative to its own folder and to the module's (relocatable).
file(RELATIVE_PATH PLC_HOST_MODULE_FROM_BINDIR
  /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR}/libplc_module.so.${PLC_MODULE_SOVERSION})
file(RELATIVE_PATH PLC_HOST_DATA_FROM_LIBDIR
  /prefix/${CMAKE_INSTALL_LIBDIR} /prefix/${PLC_INSTALL_DATADIR})
file(RELATIVE_PATH PLC_HOST_LIBS_FROM_BINDIR
  /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR}/plc-host)

function(plc_install_late_parts)
  # Written beside the module by the build; the Modbus map only where the
  # build makes one.
  install(FILES $<TARGET_FILE_DIR:plc_module>/plc_module_variables.csv
    DESTINATION ${PLC_INSTALL_DATADIR} COMPONENT module)
  if(TARGET plc_module_modbus_map)
    install(FILES $<TARGET_FILE_DIR:plc_module>/plc_module_modbus.csv
      DESTINATION ${PLC_INSTALL_DATADIR} COMPONENT module)
  endif()
  if(TARGET plc-host)
    foreach(target plc_host_session plc-host)
      if(TARGET ${target})
        target_compile_definitions(${target} PRIVATE
          PLC_HOST_MODULE_FROM_BINDIR="${PLC_HOST_MODULE_FROM_BINDIR}"
          PLC_HOST_DATA_FROM_LIBDIR="${PLC_HOST_DATA_FROM_LIBDIR}")
      endif()
    endforeach()
    install(TARGETS plc-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
    if(TARGET plc_host_ssl_names) # the web panel's HTTPS (host/web/web_tls.h)
      target_compile_definitions(plc_host_web PRIVATE PLC_HOST_LIBS_FROM_BINDIR="${PLC_HOST_LIBS_FROM_BINDIR}")
      install(TARGETS plc_host_ssl_names plc_host_crypto_names
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/plc-host COMPONENT host)
    endif()
    plc_install_service()
  endif()
endfunction()

# The systemd unit, the options file, the service user and its state
# folder (component host). The unit names absolute paths, so the prefix is
# the one configured: the Debian packages use /usr (options then come from
# /etc/default/plc-host).
set(PLC_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING
  "Folder of the systemd unit, relative to the install prefix or absolute")
function(plc_install_service)
  set(service_dir ${PROJECT_SOURCE_DIR}/packaging)
  set(PLC_HOST_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/plc-host)
  set(PLC_HOST_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/plc-host)
  configure_file(${service_dir}/plc-host.service.in ${PROJECT_BINARY_DIR}/install/plc-host.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/install/plc-host.service
    DESTINATION ${PLC_SYSTEMD_UNITDIR} COMPONENT host)
  install(FILES ${service_dir}/plc-host.sysusers
    DESTINATION lib/sysusers.d RENAME plc-host.conf COMPONENT host)
  install(FILES ${service_dir}/plc-host.tmpfiles
    DESTINATION lib/tmpfiles.d RENAME plc-host.conf COMPONENT host)
  install(FILES ${service_dir}/plc-host.default
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME plc-host COMPONENT host)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL plc_install_late_parts)
