# NERIX_PYTHON_INSTALL_DIR: the folder under the prefix where that prefix's
# Python finds an installed package. Debian's python3 looks in
# /usr/lib/python3/dist-packages for /usr but in
# /usr/local/lib/python3.X/dist-packages (versioned) for /usr/local, so the
# folder is read from the interpreter's own path for the configured prefix;
# a prefix it does not search gets lib/python3/dist-packages, which
# PYTHONPATH then names. Read at each configuration, as the prefix may have
# changed; -DNERIX_PYTHON_INSTALL_DIR=... sets it instead.
if(NOT NERIX_PYTHON_INSTALL_DIR)
  set(NERIX_PYTHON_INSTALL_DIR lib/python3/dist-packages)
  # The prefix's own python3, else the system's (which searches /usr/local):
  # not one that PATH finds first (pyenv, a virtual environment), whose
  # folders belong to another prefix.
  find_program(NERIX_PREFIX_PYTHON3 python3 PATHS ${CMAKE_INSTALL_PREFIX}/bin /usr/bin NO_DEFAULT_PATH NO_CACHE)
  if(NERIX_PREFIX_PYTHON3)
    execute_process(
      COMMAND ${NERIX_PREFIX_PYTHON3} -c [[
import sys
prefix = sys.argv[1].rstrip("/") + "/"
found = [p[len(prefix):] for p in sys.path if p.startswith(prefix) and p.endswith("-packages")]
print(("lib/python3/dist-packages" if "lib/python3/dist-packages" in found else found[0]) if found else "")
]] ${CMAKE_INSTALL_PREFIX}
      OUTPUT_VARIABLE searched OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(searched)
      set(NERIX_PYTHON_INSTALL_DIR ${searched})
    endif()
  endif()
endif()
