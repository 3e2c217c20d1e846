# nerix-render.exe and the render engine's C interface as a Windows user
# meets them (tests/wine/windows_user_test.sh): the temporary folder, names
# and long paths, the console, help, planted start-up files.
add_test(NAME wine_windows_user COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows_user_test.sh)
# REGISTRY: the test records its server as ExePath in the shared prefix (and
# restores the value), and the interpreter's arguments come from its settings.
set_tests_properties(wine_windows_user PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK nerix_wine_registry
  ENVIRONMENT "${NERIX_WINDOWS_ARTEFACT_ENV};WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/prefix;NERIX_WINDOWS_USER_WORK=${CMAKE_CURRENT_BINARY_DIR}/windows-user"
  TIMEOUT 240 LABELS wine)
