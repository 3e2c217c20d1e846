# What the Wine test scripts share, sourced by each: fail ends the script at
# once; check reports one line a check and remembers a failure in $failed;
# require_programs stops unless each variable named holds an installed
# program.
fail() { echo "FAILED: $*" >&2; exit 1; }
failed=0
check() {  # check DESCRIPTION COMMAND...: one line of the report per check
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
require_programs() {  # require_programs VARIABLE...
  local tool
  for tool in "$@"; do
    [ -n "${!tool:-}" ] && [ -x "${!tool}" ] || fail "$tool is not set to an installed program (scripts/setup.sh installs them)"
  done
}
