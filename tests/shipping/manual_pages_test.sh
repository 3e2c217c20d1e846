#!/usr/bin/env bash
# manual_pages_test.sh MAN-FOLDER PROGRAM...
#
# Each program's manual page names every option its --help lists, and man
# renders every page at 80 columns without a warning. A program that does not
# exist (yet) is skipped with a message; its page is still rendered.
set -euo pipefail
man_folder=$1
shift
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The options a --help text defines: those in the option column of a line
# that begins with one ("  -o, --output=NAME  ...", or argparse's
# "  -o PATTERN, --output PATTERN  ..."), never options mentioned in the
# prose or in the deeper indented lines that continue a description. nerix-reg speaks reg.exe: its switches (/v, /s, ...) and commands
# are its options.
help_options() {
  awk -v program="$1" '
    match($0, /^ +-/) && RLENGTH <= 9 {
      usage = $0; sub(/^ +/, "", usage); sub(/  .*/, "", usage)
      n = split(usage, parts, ", ")
      for (i = 1; i <= n; i++) {
        word = parts[i]; sub(/[= ].*/, "", word)
        if (word ~ /^--?[[:alnum:]]/) print word
      }
    }
    /^ +\/[a-z]+ / { print $1 }
    $1 == program && $2 ~ /^[a-z]+$/ { print $2 }' | sort -u
}

# The page's text with the roff escapes a reader never sees taken out, so
# that \-\-output and \fB\-o\fR are found as --output and -o.
page_words() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(..//g' -e 's/\\e/\\/g' "$1"
}

for page in "$man_folder"/*.1; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null) || fail "man cannot render $(basename "$page")"
  [[ -z $warnings ]] || fail "$(basename "$page") renders with warnings:"$'\n'"$warnings"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || fail "$(basename "$page") has no $section section"
  done
done

for program in "$@"; do
  name=$(basename "$program")
  page=$man_folder/$name.1
  [[ -f $page ]] || { fail "$name has no manual page ($page)"; continue; }
  if [[ ! -x $program ]]; then
    echo "SKIP: $name is not built here ($program); its page is checked for rendering only"
    continue
  fi
  help=$("$program" --help) || fail "$name --help fails"
  options=$(help_options "$name" <<< "$help")
  [[ $(wc -l <<< "$options") -ge 5 ]] || fail "cannot read the options of $name --help: $options"
  text=$(page_words "$page")
  before=$failures
  for option in $options; do
    grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|\$)" <<< "$text" ||
      fail "$name --help lists $option, which its manual page ($page) does not name"
  done
  [[ $failures -eq $before ]] && echo "$name: $(wc -w <<< "$options") options of --help, all in $(basename "$page")"
done
[[ $failures -eq 0 ]] || exit 1
echo PASS
