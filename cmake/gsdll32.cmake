# Ghostscript's own DLL, gsdll32.dll, built from Debian's source by
# scripts/build-gsdll32.sh. It takes minutes, so it is built once and kept in
# gsdll32/ of the build folder; the script builds it again only when the
# script or the cross compiler changed. The installer ships it beside
# nerix.exe (its resources are compiled in, so it needs no other file), and
# the Wine tests take it from bin/realgs.
option(NERIX_BUILD_GSDLL "Build Ghostscript's gsdll32.dll from Debian's source (for the installer and the Wine tests)" ON)
if(NOT NERIX_BUILD_GSDLL)
  return()
endif()
set(NERIX_GSDLL_CACHE ${CMAKE_BINARY_DIR}/gsdll32)
set(NERIX_GSDLL_FILE ${NERIX_GSDLL_CACHE}/gsdll32.dll)
set(NERIX_GSDLL_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/build-gsdll32.sh)
add_custom_command(OUTPUT ${NERIX_GSDLL_FILE}
  COMMAND ${NERIX_GSDLL_SCRIPT} ${NERIX_GSDLL_CACHE}
  DEPENDS ${NERIX_GSDLL_SCRIPT}
  COMMENT "Ghostscript's gsdll32.dll (built once, kept in ${NERIX_GSDLL_CACHE})"
  USES_TERMINAL)
add_custom_target(nerix_gsdll32 ALL DEPENDS ${NERIX_GSDLL_FILE})
