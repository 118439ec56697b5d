# packages.cmake - Debian packages with CPack, one per install component
# (cmake/install.cmake):
#   plc-module  the module, its header, the variable list, CMake and
#               pkg-config files
#   plc-host    plc-host, its systemd unit, options file and service user
# Built with `cpack -G DEB` in a build folder configured with
# -DCMAKE_INSTALL_PREFIX=/usr (the unit names absolute paths). Included by
# install.cmake.
include_guard(GLOBAL)
if(WIN32)
  return()
endif()

# Called by cmake/install.cmake once every install rule is declared.
function(plc_packages)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Debian packages want -DCMAKE_INSTALL_PREFIX=/usr (now ${CMAKE_INSTALL_PREFIX})")
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME plc-module)
  set(CPACK_PACKAGE_VERSION ${PLC_MODULE_VERSION})
  set(CPACK_PACKAGE_CONTACT "plc_module maintainers <plc-module@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Soft-PLC application module and runtime host")
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL module host)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

  set(CPACK_DEBIAN_MODULE_PACKAGE_NAME plc-module)
  set(CPACK_DEBIAN_MODULE_PACKAGE_SECTION libs)
  set(CPACK_COMPONENT_MODULE_DESCRIPTION
    "Soft-PLC application module\n The control program compiled into one shared library with its runtime\n services (cycle thread, debugger, retained memory, log, Python requests),\n its C header, the variable list, and CMake and pkg-config files.")

  set(CPACK_DEBIAN_HOST_PACKAGE_NAME plc-host)
  set(CPACK_DEBIAN_HOST_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "plc-module (= ${PLC_MODULE_VERSION})")
  set(CPACK_COMPONENT_HOST_DESCRIPTION
    "Runtime host for the soft-PLC module\n plc-host loads the module, runs its program, and lets an operator watch\n and force variables; a systemd unit runs it as a service.")
  set(conffiles ${PROJECT_BINARY_DIR}/install/conffiles)
  file(WRITE ${conffiles} "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/plc-host\n")
  set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm ${conffiles})
  set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endfunction()
