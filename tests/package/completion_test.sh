#!/usr/bin/env bash
# Drives velta-cli's bash completion as bash would (COMP_WORDS, COMP_CWORD) on a table of command
# lines, and once more with a subcommand row added to its table, as a new log command would.
#
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velta-completion-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
touch "$work/fw.s19" "$work/fw.hex" "$work/other.bin"
failures=0
cases=0

# check 'LINE' 'EXPECTED': the sorted completions of LINE (the cursor at its end) are EXPECTED.
check() {
  local line=$1 expected=$2 got
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _velta_cli
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  cases=$((cases + 1))
  if [ "$got" != "$expected" ]; then
    printf "FAIL: '%s'\n  expected: '%s'\n  got:      '%s'\n" "$line" "$expected" "$got"
    failures=$((failures + 1))
  fi
}

# shellcheck source=/dev/null
source "$completion"
check 'velta-cli ' 'erase image info log ports program read unprotect verify'
check 'velta-cli pro' 'program'
check 'velta-cli --' '--help --version'
check 'velta-cli program --' '--base --baud --bench --boot-sequence --exit-sequence --expect-sha256 --go --help --image --json --log --metrics --no-log --protect --record-size --repeat --serial-at --serial-format --timeout --verbose'
check 'velta-cli program --json --rep' '--repeat'
check 'velta-cli program --record-size ' '128 256 64'
check 'velta-cli log ' 'export find flush grant-reader migrate prune report serve summary'
check 'velta-cli log prune --' '--before --export --format --log'
check 'velta-cli log prune --format ' 'csv json'
check 'velta-cli log serve --' '--listen --log'
check 'velta-cli log export --format ' 'csv json'
check 'velta-cli program --baud 11' '115200'
check 'velta-cli program --baud ' '115200 19200 230400 38400 460800 57600 921600 9600'
check 'velta-cli program --timeout ' ''
check 'velta-cli program --base ' ''
check 'velta-cli verify --expect-sha256 ' ''
check "velta-cli program --image $work/fw" "$work/fw.hex $work/fw.s19"
check "velta-cli program --json $work/ot" "$work/other.bin"
check 'velta-cli ports --' '--help --json'
check 'velta-cli ports ' ''
check 'velta-cli info --' '--baud --boot-sequence --exit-sequence --help --json --timeout --verbose'
check 'velta-cli erase --j' '--json'
check 'velta-cli unprotect --t' '--timeout'
check 'velta-cli read --' '--baud --boot-sequence --exit-sequence --format --help --json --length --out --start --timeout --verbose'
check 'velta-cli read --format ' 'bin hex srec'
check "velta-cli read --out $work/fw.h" "$work/fw.hex"
check 'velta-cli read --start ' ''
check 'velta-cli verify --' '--base --baud --bench --boot-sequence --exit-sequence --expect-sha256 --help --image --json --log --no-log --timeout --verbose'
check "velta-cli verify --image $work/other.b" "$work/other.bin"
check "velta-cli erase $work/ot" "$work/other.bin"
check 'velta-cli log report --' '--bench --host --html --image --json --log --since --until'
check 'velta-cli log report --image ' ''
check "velta-cli log report --html $work/fw.h" "$work/fw.hex"
check 'velta-cli image ' 'hash'
check 'velta-cli image hash --' '--base --help'
check 'velta-cli image hash --base ' ''
check "velta-cli image hash $work/fw." "$work/fw.hex $work/fw.s19"
check "velta-cli image hash --base 0x08004000 $work/oth" "$work/other.bin"

# A new subcommand is one more row of the table.
sed '/\[log flush\]=/a\    [log vacuum]="--log"' "$completion" >"$work/with-vacuum"
# shellcheck source=/dev/null
source "$work/with-vacuum"
check 'velta-cli log ' 'export find flush grant-reader migrate prune report serve summary vacuum'
check 'velta-cli log va' 'vacuum'
check 'velta-cli log vacuum --' '--log'
check 'velta-cli log --' '--help'

echo "$((cases - failures)) passed, $failures failed"
[ $failures -eq 0 ]
