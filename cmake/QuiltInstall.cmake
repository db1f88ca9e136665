# Install rules: the two shared libraries, the public headers, the quilt tool
# and its plug-ins, a CMake package (find_package(Quilt CONFIG) with
# quilt::quilt and quilt::host), pkg-config files (quilt, quilt-host) and the
# example systemd units of `quilt serve`.
include(CMakePackageConfigHelpers)

set(QUILT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quilt)

set_target_properties(quilt_host PROPERTIES EXPORT_NAME host)
# libquilt needs libquilt-host (the string list of the bookmark exports); it
# finds it beside itself, whatever the host's own search path.
set_target_properties(quilt PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS quilt quilt_host EXPORT QuiltTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quilt_tool)
  install(TARGETS quilt_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The tool's plug-ins, where the installed tool looks for them.
  install(TARGETS ${QUILT_TOOL_PLUGIN_TARGETS}
    LIBRARY DESTINATION ${QUILT_TOOL_PLUGIN_INSTALL_DIR})
  # Example units of `quilt serve`, naming the installed tool.
  set(QUILT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/tools/systemd/quilt-serve.service.in
    ${PROJECT_BINARY_DIR}/systemd/quilt-serve.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/quilt-serve.service
    ${PROJECT_SOURCE_DIR}/tools/systemd/quilt-serve.socket
    DESTINATION ${CMAKE_INSTALL_DATADIR}/quilt/systemd)
endif()

file(GLOB QUILT_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/quilt/*.h
  ${PROJECT_SOURCE_DIR}/include/quilt/*.hpp)
install(FILES ${QUILT_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/quilt/quilt_config.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quilt)

install(EXPORT QuiltTargets NAMESPACE quilt:: DESTINATION ${QUILT_CMAKE_DIR}
  FILE QuiltTargets.cmake)
# configure_package_config_file fills in @PACKAGE_INIT@ and the version.
file(WRITE ${PROJECT_BINARY_DIR}/package/QuiltConfig.cmake.in [=[
# Quilt @PROJECT_VERSION@: find_package(Quilt CONFIG) gives the imported
# targets quilt::quilt (libquilt, quilt/quilt.h) and quilt::host (the host
# kit libquilt-host, quilt/host.h and quilt/host.hpp).
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/QuiltTargets.cmake")
check_required_components(Quilt)
]=])
configure_package_config_file(${PROJECT_BINARY_DIR}/package/QuiltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/QuiltConfig.cmake
  INSTALL_DESTINATION ${QUILT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QuiltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QuiltConfig.cmake
  ${PROJECT_BINARY_DIR}/package/QuiltConfigVersion.cmake
  DESTINATION ${QUILT_CMAKE_DIR})

# pkg-config files; paths relative to the .pc file, so that the prefix given
# at install time (cmake --install --prefix) holds.
file(RELATIVE_PATH QUILT_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUILT_PC_TO_PREFIX "${QUILT_PC_TO_PREFIX}")
foreach(pc quilt quilt-host)
  if(pc STREQUAL "quilt")
    set(QUILT_PC_NAME "Quilt")
    set(QUILT_PC_DESCRIPTION "${PROJECT_DESCRIPTION}")
    set(QUILT_PC_LIB "quilt")
  else()
    set(QUILT_PC_NAME "Quilt host kit")
    set(QUILT_PC_DESCRIPTION "The host-side bitmap and string list that the Quilt exports take")
    set(QUILT_PC_LIB "quilt-host")
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/@QUILT_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: @QUILT_PC_NAME@
Description: @QUILT_PC_DESCRIPTION@
Version: @PROJECT_VERSION@
Libs: -L${libdir} -l@QUILT_PC_LIB@
Cflags: -I${includedir}
]=])
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
