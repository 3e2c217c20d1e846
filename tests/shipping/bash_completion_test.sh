#!/usr/bin/env bash
# bash_completion_test.sh COMPLETION-SCRIPT BIN-FOLDER
#
# Completes words in a real bash with bash-completion loaded, as a user's
# shell does: the script is sourced, COMP_WORDS and COMP_CWORD set as
# readline sets them, and the completion function called. Skipped with a
# message when bash-completion is not installed.
set -euo pipefail
script=$(realpath "$1") bin=$(realpath "$2")
framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
  echo "SKIP: bash-completion is not installed ($framework)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch document.ps figure.eps manual.pdf notes.txt page.png settings.reg
mkdir folder

bash --norc --noprofile -s "$framework" "$script" "$bin" <<'BASH'
set -u
framework=$1 script=$2 bin=$3
source "$framework"
source "$script"
PATH=$bin:$PATH
# compopt works only while readline runs a completion: recorded instead.
compopt() { options_set+=("$*"); }
failures=0

# complete_line LINE: the replies for the last word of LINE (an empty word when
# LINE ends in a blank), sorted, one line.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  read -r -a COMP_WORDS <<< "$COMP_LINE"
  [[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  options_set=()
  local function
  case ${COMP_WORDS[0]} in
    nerix-render) function=_nerix_render ;;
    nerix-reg) function=_nerix_reg ;;
    nerix-batch) function=_nerix_batch ;;
  esac
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() { # LINE EXPECTED
  local got
  got=$(complete_line "$1")
  if [[ $got != "$2" ]]; then
    echo "FAIL: '$1' completes to [$got], not [$2]" >&2
    failures=$((failures + 1))
  fi
}

# Options, from the program's own --help, with "=" for those that take a value.
expect 'nerix-render --fo' '--format='
expect 'nerix-render --eps' '--eps-crop'
expect 'nerix-render --text' '--text-alpha-bits='
# Values of options.
expect 'nerix-render -F png' 'png png-alpha png-gray png-mono'
expect 'nerix-render --format=p' 'pam pbm pdf pgm png png-alpha png-gray png-mono pnm ppm'
expect 'nerix-render --graphics-alpha-bits ' '1 2 4'
expect 'nerix-render -r ' ''
# Documents by extension (folders too), outputs by the formats' extensions.
expect 'nerix-render ' 'document.ps figure.eps folder manual.pdf'
expect 'nerix-render -q ma' 'manual.pdf'
expect 'nerix-render -o ' 'folder manual.pdf page.png'
# nerix-reg: commands, the product key quoted for the shell, switches, types.
expect 'nerix-reg ' '--help add delete export import query'
expect 'nerix-reg query hklm\so' "'HKLM\\Software\\Velmora' 'HKLM\\Software\\Velmora\\Nerix'"
expect "nerix-reg add 'HKLM\\Software\\Velmora\\Nerix' /" '/d /f /t /v /ve'
expect "nerix-reg add 'HKLM\\Software\\Velmora\\Nerix' /v arg.1 /t " 'REG_DWORD REG_SZ'
expect "nerix-reg export 'HKLM\\Software\\Velmora' " 'folder settings.reg'
expect 'nerix-reg import ' 'folder settings.reg'

# Paper names: libpaper's, whether or not paperconf is there to list them.
papers=$(complete_line 'nerix-render --paper a')
[[ " $papers " == *" a4 "* && $papers != *letter* ]] ||
  { echo "FAIL: '--paper a' completes to [$papers]" >&2; failures=$((failures + 1)); }
papers=$(paperconf() { return 127; }; complete_line 'nerix-render -p le')
[[ $papers == *letter* && $papers == *legal* ]] ||
  { echo "FAIL: without paperconf '-p le' completes to [$papers]" >&2; failures=$((failures + 1)); }

# Every long option of --help completes: none is left out by the parsing.
for option in $(nerix-render --help | grep -oE '^ +(-[[:alnum:]], )?--[[:alnum:]-]+' | grep -oE -- '--[[:alnum:]-]+'); do
  [[ " $(complete_line "nerix-render $option") " == *" $option"[=\ ]* ]] ||
    { echo "FAIL: nerix-render $option does not complete to itself" >&2; failures=$((failures + 1)); }
done

if [[ -x $bin/nerix-batch ]]; then
  # argparse's --help: options with their values after a blank, not "=".
  expect 'nerix-batch --sch' '--scheduler'
  expect 'nerix-batch --out' '--output'
  expect 'nerix-batch -F p' 'pam pbm pgm png png-alpha png-gray png-mono pnm ppm'
  expect 'nerix-batch --paper letter --local 2 ' 'document.ps figure.eps folder manual.pdf'
  expect 'nerix-batch --local ' ''
else
  echo "SKIP: nerix-batch is not built here; its completion is not tried"
fi
((failures == 0)) || exit 1
echo PASS
BASH
