# What `make install` puts under the prefix: the three programs, and on Linux
# the client library with its headers, a CMake package (find_package(nerix),
# target nerix::client), a pkg-config file (nerix-client) and the Python
# binding. Every path written into these files is relative to where they
# lie, so `cmake --install --prefix`, DESTDIR and a moved prefix all work.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS nerix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Windows: the programs, the interpreter DLL and the client DLL in bin (a DLL
# is found in its program's folder), the import library and the .def file in
# lib, the C interface's headers, a pkg-config file and a CMake package. The C++ interface is not installed there: a
# DLL exports no C++ names that another compiler could call.
if(WIN32)
  if(TARGET nerix-render)
    install(TARGETS nerix-render RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET nerix_gsdll32)
    install(FILES ${NERIX_GSDLL_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(TARGETS nerix_client_shared RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                                      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${NERIX_CLIENT_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${NERIX_WINDOWS_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nerix)
  # For mingw-w64 users: pkg-config's nerix-client and find_package(nerix),
  # both found from their own place.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nerix-client-windows.pc.in
    ${PROJECT_BINARY_DIR}/package/nerix-client.pc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nerixConfig-windows.cmake.in
    ${PROJECT_BINARY_DIR}/package/nerixConfig.cmake @ONLY)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/nerixConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/nerix-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(FILES ${PROJECT_BINARY_DIR}/package/nerixConfig.cmake ${PROJECT_BINARY_DIR}/package/nerixConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/nerix)
  return()
endif()
install(TARGETS nerix-render nerix-reg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(NERIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nerix)
set(NERIX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(NERIX_PYTHON_DIR ${CMAKE_INSTALL_DATADIR}/nerix/python)

install(TARGETS nerix_client_shared EXPORT nerixTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/client/include/nerix/client.h
              ${PROJECT_SOURCE_DIR}/client/include/nerix/client_c.h
              ${PROJECT_SOURCE_DIR}/client/include/nerix/render.h
              ${PROJECT_SOURCE_DIR}/client/include/nerix/render_c.h
              ${PROJECT_SOURCE_DIR}/client/include/nerix/api.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nerix)
install(EXPORT nerixTargets NAMESPACE nerix:: DESTINATION ${NERIX_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nerixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/nerixConfig.cmake INSTALL_DESTINATION ${NERIX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/nerixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/nerixConfig.cmake
              ${PROJECT_BINARY_DIR}/package/nerixConfigVersion.cmake
        DESTINATION ${NERIX_CMAKE_DIR})

# The pkg-config file names the prefix the install is given (cmake --install
# --prefix, or the configured one), written as it is installed: plain paths,
# such as /usr/include, which pkg-config leaves out of --cflags as the
# system's own. A prefix found from the file's own folder printed
# "-I/usr/lib/x86_64-linux-gnu/pkgconfig/../../../include". The prefix stays
# a placeholder here and is filled in by the install.
set(NERIX_PC_PREFIX "@NERIX_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/nerix-client.pc.in
  ${PROJECT_BINARY_DIR}/package/nerix-client.pc.in @ONLY)
install(CODE "set(NERIX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/package/nerix-client.pc.in\"
                 \"${PROJECT_BINARY_DIR}/package/nerix-client.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/package/nerix-client.pc DESTINATION ${NERIX_PKGCONFIG_DIR})

# The older module is a layer over the nerix package: it finds the package
# where python/CMakeLists.txt installs it.
include(${PROJECT_SOURCE_DIR}/cmake/python_install_dir.cmake)
file(RELATIVE_PATH NERIX_PACKAGE_FROM_PYTHON
  ${CMAKE_INSTALL_PREFIX}/${NERIX_PYTHON_DIR} ${CMAKE_INSTALL_PREFIX}/${NERIX_PYTHON_INSTALL_DIR})
configure_file(${PROJECT_SOURCE_DIR}/bindings/python/nerix_client_location.py.in
  ${PROJECT_BINARY_DIR}/package/nerix_client_location.py @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/nerix_client.py
              ${PROJECT_BINARY_DIR}/package/nerix_client_location.py
        DESTINATION ${NERIX_PYTHON_DIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/bindings/python/render_pdf.py DESTINATION ${NERIX_PYTHON_DIR})

# Manual pages and bash completion.
add_subdirectory(${PROJECT_SOURCE_DIR}/man ${PROJECT_BINARY_DIR}/man)
add_subdirectory(${PROJECT_SOURCE_DIR}/completion ${PROJECT_BINARY_DIR}/completion)

# Installed by root straight into a folder the dynamic loader searches
# (/usr/local/lib, ...), the library is found only once ldconfig has renewed
# its cache and the soname link; a staged install (DESTDIR) leaves that to
# the package's own installation, and a private prefix needs LD_LIBRARY_PATH
# or an rpath instead.
set(NERIX_LDCONFIG_CODE [[
  set(libdir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@")
  find_program(ldconfig ldconfig PATHS /sbin /usr/sbin)
  execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
  if("$ENV{DESTDIR}" STREQUAL "" AND user STREQUAL "0" AND ldconfig AND EXISTS "${libdir}")
    execute_process(COMMAND ${ldconfig} -v -N OUTPUT_VARIABLE searched ERROR_QUIET)
    file(REAL_PATH "${libdir}" ours)
    string(REGEX MATCHALL "(^|\n)/[^:\n]+:" folders "${searched}")
    foreach(folder IN LISTS folders)
      string(REGEX REPLACE "^\n?(.*):$" "\\1" folder "${folder}")
      if(EXISTS "${folder}")
        file(REAL_PATH "${folder}" folder)
        if(folder STREQUAL ours)
          message(STATUS "Running ldconfig: ${libdir} is in the loader's search path")
          execute_process(COMMAND ${ldconfig})
          break()
        endif()
      endif()
    endforeach()
  endif()
]])
string(CONFIGURE "${NERIX_LDCONFIG_CODE}" NERIX_LDCONFIG_CODE @ONLY)
install(CODE "${NERIX_LDCONFIG_CODE}")
