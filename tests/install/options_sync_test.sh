#!/usr/bin/env bash
# The options of pelmora-convert --help, of its manual page and of its bash completion are
# the same, and so are the values offered for each option that lists them; the completion
# offers the files the tool opens as INPUT.
# Usage: options_sync_test.sh PELMORA_CONVERT MANUAL_PAGE COMPLETION
set -euo pipefail

convert=$(realpath "$1")
manual=$(realpath "$2")
completion=$(realpath "$3")
bash_completion=/usr/share/bash-completion/bash_completion
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Fails unless the two sorted lists, one item a line, are equal; names the differences.
same_list() {
  local what=$1 expected=$2 actual=$3 missing extra
  missing=$(comm -23 <(echo "$expected") <(echo "$actual") | tr '\n' ' ')
  extra=$(comm -13 <(echo "$expected") <(echo "$actual") | tr '\n' ' ')
  [[ -z $missing ]] || fail "$what lacks: $missing"
  [[ -z $extra ]] || fail "$what has, but --help has not: $extra"
}

# What the completion offers for a command line, one item a line, sorted; the last word
# is the one being completed.
complete_words() {
  bash -c '
    source "$1"
    source "$2"
    shift 2
    COMP_WORDS=(pelmora-convert "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_LINE=${COMP_LINE// = /=}  # a lone = word stands for --option=value
    COMP_POINT=${#COMP_LINE}
    _pelmora_convert pelmora-convert "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete "$bash_completion" "$completion" "$@" 2>/dev/null | sed '/^$/d' | sort -u
}

help=$("$convert" --help)
help_options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u)
[[ -n $help_options ]] || fail "--help names no option"

# The manual's option list: each .TP entry whose tag starts with a bold option.
# The manual with every escaped hyphen (\-) written plain, so that names read whole.
plain_manual=$(sed 's/\\-/-/g' "$manual")
manual_options=$(awk 'previous == ".TP" && /^\\fB--/ { print } { previous = $0 }' <<<"$plain_manual" |
  grep -oE '^\\fB--[a-z0-9-]+' | sed 's/^\\fB--/--/' | sort -u)
same_list "the manual's OPTIONS" "$help_options" "$manual_options"

# Every option the manual names anywhere is one of the tool's: in example blocks, what
# follows pelmora-convert on its line (the other commands there have options of their own).
manual_mentions=$(awk '
  /^\.EX/ { example = 1; next }
  /^\.EE/ { example = 0; next }
  example { if (index($0, "pelmora-convert") == 0) next; sub(/.*pelmora-convert/, "") }
  { print }' <<<"$plain_manual" | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
extra=$(comm -13 <(echo "$help_options") <(echo "$manual_mentions") | tr '\n' ' ')
[[ -z $extra ]] || fail "the manual names options that --help does not: $extra"

same_list "the completion of --" "$help_options" "$(complete_words --)"

# Values listed in the usage as --option a|b|c; placeholders such as WxH are not offered.
while read -r option values; do
  [[ -n $option ]] || continue
  listed=$(tr '|' '\n' <<<"$values" | grep -vE '[A-Z]' | sort -u)
  same_list "the completion of $option" "$listed" "$(complete_words "$option" '')"
  same_list "the completion of $option=" "$listed" "$(complete_words "$option" = '')"
  tag=$(awk -v tag="\\\\fB${option}\\\\fR" \
    'previous == ".TP" && index($0, tag) == 1 { print } { previous = $0 }' <<<"$plain_manual")
  for value in $listed; do
    grep -qF "\\fI$value\\fR" <<<"$tag" || fail "the manual's $option entry lacks $value"
  done
done < <(grep -oE -- '--[a-z0-9-]+ [A-Za-z0-9]+(\|[A-Za-z0-9]+)+' <<<"$help" | sort -u)

# File names: the containers for INPUT, anything for OUTPUT, nothing more.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/clips"
touch "$files/a.avi" "$files/b.MP4" "$files/c.mkv" "$files/d.y4m" "$files/e.h264" \
  "$files/notes.txt"
cd "$files"
input=$(complete_words '')
for name in a.avi b.MP4 c.mkv d.y4m e.h264 clips; do
  grep -qxF "$name" <<<"$input" || fail "INPUT completion lacks $name"
done
! grep -qxF notes.txt <<<"$input" || fail "INPUT completion offers notes.txt"
grep -qxF notes.txt <<<"$(complete_words --size cif a.avi '')" ||
  fail "OUTPUT completion lacks notes.txt"
[[ -z $(complete_words a.avi out.yuv '') ]] || fail "a third operand is offered"
[[ -z $(complete_words --info a.avi '') ]] || fail "an operand after --info INPUT is offered"
[[ -z $(complete_words --start '') ]] || fail "a value is offered for --start"
# An option's value is not taken for INPUT: the options listed in --help as "--name VALUE".
for option in $(grep -oE -- '^ +--[a-z0-9-]+ [^ ]' <<<"$help" | grep -oE -- '--[a-z0-9-]+'); do
  [[ $(complete_words "$option" x '') == "$input" ]] ||
    fail "the value of $option is taken for INPUT"
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "--help, the manual and the completion agree"
