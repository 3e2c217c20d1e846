# The Windows installer and what it installs, under Wine in a prefix of its
# own (tests/wine/installer_test.sh), nerix-render.exe beside the Linux
# tool (tests/wine/render_tool_test.sh), and the 64-bit build beside the
# 32-bit one (tests/wine/win64_test.sh).
find_program(NERIX_MINGW_GCC i686-w64-mingw32-gcc)
find_program(NERIX_MINGW64_GCC x86_64-w64-mingw32-gcc)
set(NERIX_WINDOWS64_BUILD_DIR "${CMAKE_SOURCE_DIR}/build-windows64" CACHE PATH
    "64-bit Windows build whose programs the Wine tests run beside the 32-bit ones")
set(NERIX_WINDOWS_ARTEFACT_ENV
    "NERIX_WINE=${NERIX_WINE}"
    "NERIX_WINESERVER=${NERIX_WINESERVER}"
    "NERIX_XVFB=${NERIX_XVFB}"
    "NERIX_COMPARE=${NERIX_COMPARE}"
    "NERIX_LINUX_BIN=${CMAKE_BINARY_DIR}/bin"
    "NERIX_WINDOWS_BUILD=${NERIX_WINDOWS_BUILD_DIR}"
    "NERIX_MINGW_GCC=${NERIX_MINGW_GCC}"
    "NERIX_MINGW64_GCC=${NERIX_MINGW64_GCC}"
    "NERIX_WINDOWS64_BUILD=${NERIX_WINDOWS64_BUILD_DIR}"
    "NERIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
# The installer on 32-bit and on 64-bit Windows, each in a prefix of its own.
add_test(NAME wine_installer COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh win32)
set_tests_properties(wine_installer PROPERTIES
  ENVIRONMENT "${NERIX_WINDOWS_ARTEFACT_ENV};NERIX_INSTALLER_WORK=${CMAKE_CURRENT_BINARY_DIR}/installer"
  TIMEOUT 240 LABELS wine)
add_test(NAME wine_installer_win64 COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/installer_test.sh win64)
set_tests_properties(wine_installer_win64 PROPERTIES
  ENVIRONMENT "${NERIX_WINDOWS_ARTEFACT_ENV};NERIX_INSTALLER_WORK=${CMAKE_CURRENT_BINARY_DIR}/installer-win64"
  TIMEOUT 240 LABELS wine)
add_test(NAME wine_render_tool COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/render_tool_test.sh)
# REGISTRY: the interpreter's arguments come from the shared prefix's
# settings, which other tests change.
set_tests_properties(wine_render_tool PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK nerix_wine_registry
  ENVIRONMENT "${NERIX_WINDOWS_ARTEFACT_ENV};WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/prefix;NERIX_RENDER_TOOL_WORK=${CMAKE_CURRENT_BINARY_DIR}/render-tool"
  TIMEOUT 240 LABELS wine)
# A 64-bit prefix of its own, like the installer's.
add_test(NAME wine_win64 COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win64_test.sh)
set_tests_properties(wine_win64 PROPERTIES
  ENVIRONMENT "${NERIX_WINDOWS_ARTEFACT_ENV};NERIX_WIN64_WORK=${CMAKE_CURRENT_BINARY_DIR}/win64"
  TIMEOUT 240 LABELS wine)
