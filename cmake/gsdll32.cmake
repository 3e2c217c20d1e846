# Ghostscript's own DLL, built from Debian's source by scripts/build-gsdll.sh:
# gsdll32.dll in a 32-bit tree, gsdll64.dll in a 64-bit one (the names of the
# published library). It takes minutes, so it is built once and kept in
# gsdll32/ (gsdll64/) of the build folder; the script builds it again only
# when the script or the cross compiler changed. The installer ships it
# beside nerix.exe (its resources are compiled in, so it needs no other
# file) with the licence files the script collects, and the Wine tests take
# it from bin/realgs.
option(NERIX_BUILD_GSDLL "Build Ghostscript's DLL from Debian's source (for the installer and the Wine tests)" ON)
if(NOT NERIX_BUILD_GSDLL)
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(NERIX_GSDLL_STEM gsdll64)
  set(NERIX_MINGW_HOST x86_64-w64-mingw32)
  set(NERIX_OTHER_GSDLL_STEM gsdll32)
else()
  set(NERIX_GSDLL_STEM gsdll32)
  set(NERIX_MINGW_HOST i686-w64-mingw32)
  set(NERIX_OTHER_GSDLL_STEM gsdll64)
endif()
set(NERIX_GSDLL_CACHE ${CMAKE_BINARY_DIR}/${NERIX_GSDLL_STEM})
set(NERIX_GSDLL_FILE ${NERIX_GSDLL_CACHE}/${NERIX_GSDLL_STEM}.dll)
set(NERIX_GSDLL_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/build-gsdll.sh)
set(NERIX_GSDLL_SHARED_SOURCES)
if(NERIX_SHARED_SOURCES_TREE)
  set(NERIX_GSDLL_SHARED_SOURCES ${NERIX_SHARED_SOURCES_TREE}/${NERIX_OTHER_GSDLL_STEM}/sources)
endif()
add_custom_command(OUTPUT ${NERIX_GSDLL_FILE}
  COMMAND ${NERIX_GSDLL_SCRIPT} --host ${NERIX_MINGW_HOST} ${NERIX_GSDLL_CACHE} ${NERIX_GSDLL_SHARED_SOURCES}
  DEPENDS ${NERIX_GSDLL_SCRIPT} ${PROJECT_SOURCE_DIR}/scripts/lib/deb-src.sh
  COMMENT "Ghostscript's ${NERIX_GSDLL_STEM}.dll (built once, kept in ${NERIX_GSDLL_CACHE})"
  USES_TERMINAL)
add_custom_target(nerix_gsdll32 ALL DEPENDS ${NERIX_GSDLL_FILE})
