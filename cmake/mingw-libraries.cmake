# The Windows build's image libraries (zlib, libpng, libjpeg-turbo, libtiff),
# built static from Debian's sources by scripts/build-mingw-libs.sh for the
# tree's architecture. They are built while CMake configures, since
# find_package must see them; the script returns at once when its cache in
# mingw-libs/ of the build folder is up to date, and the configuration runs
# again when the script changes. A source it shares with an interpreter DLL's
# cache (gsdll32/sources or gsdll64/sources, of this tree or of
# NERIX_SHARED_SOURCES_TREE) is not fetched twice.
option(NERIX_BUILD_MINGW_LIBS "Build zlib, libpng, libjpeg-turbo and libtiff for mingw from Debian's sources" ON)
if(NOT NERIX_BUILD_MINGW_LIBS)
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(NERIX_MINGW_LIBS_HOST x86_64-w64-mingw32)
else()
  set(NERIX_MINGW_LIBS_HOST i686-w64-mingw32)
endif()
set(NERIX_MINGW_LIBS_DIR ${CMAKE_BINARY_DIR}/mingw-libs)
set(NERIX_MINGW_LIBS_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/build-mingw-libs.sh)
set(NERIX_MINGW_LIBS_SHARED ${CMAKE_BINARY_DIR}/gsdll32/sources ${CMAKE_BINARY_DIR}/gsdll64/sources)
if(NERIX_SHARED_SOURCES_TREE)
  list(APPEND NERIX_MINGW_LIBS_SHARED ${NERIX_SHARED_SOURCES_TREE}/gsdll32/sources
                                      ${NERIX_SHARED_SOURCES_TREE}/gsdll64/sources)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NERIX_MINGW_LIBS_SCRIPT}
                                             ${PROJECT_SOURCE_DIR}/scripts/lib/deb-src.sh)
message(STATUS "Image libraries for mingw: ${NERIX_MINGW_LIBS_DIR} (scripts/build-mingw-libs.sh)")
execute_process(COMMAND ${NERIX_MINGW_LIBS_SCRIPT} --host ${NERIX_MINGW_LIBS_HOST} ${NERIX_MINGW_LIBS_DIR}
                        ${NERIX_MINGW_LIBS_SHARED}
                RESULT_VARIABLE NERIX_MINGW_LIBS_RESULT)
if(NOT NERIX_MINGW_LIBS_RESULT EQUAL 0)
  message(FATAL_ERROR "scripts/build-mingw-libs.sh failed (see its message above); "
                      "-DNERIX_BUILD_MINGW_LIBS=OFF builds without nerix-render.exe")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH ${NERIX_MINGW_LIBS_DIR})
