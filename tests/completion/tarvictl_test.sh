#!/usr/bin/env bash
# The bash completion of tarvictl, asked for candidates the way bash asks it: COMP_WORDS and
# COMP_CWORD set, the function called, COMPREPLY read. Container IDs come from a stand-in
# tarvictl on PATH; the built tarvictl's help tells which commands and options must be there.
# Usage: tests/completion/tarvictl_test.sh COMPLETION_SCRIPT TARVICTL
set -uo pipefail
script=$1
tarvictl=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in answers `isolation list` as the real one does ("ID<TAB>CPUs") and notes its
# arguments.
mkdir "$work/bin"
cat >"$work/bin/tarvictl" <<FAKE
#!/bin/sh
echo "\$*" >>"$work/calls"
printf 'abc123\t2-3\nabd456\t4\nfff999\t5\n'
FAKE
chmod +x "$work/bin/tarvictl"
PATH=$work/bin:$PATH
sock=$work/tarvicd.sock
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$sock"

# shellcheck source=/dev/null
source "$script"

failures=0
# expect "WORDS" "CANDIDATES": WORDS split at blanks, the last one the word being completed
# ("" when WORDS ends in a blank); CANDIDATES in the order given.
expect() {
  local line=$1 want=$2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvictl tarvictl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "completion: '$line': got '$got', want '$want'" >&2
    failures=$((failures + 1))
  fi
}

expect "tarvictl " "nodeinfo isolation help h"
expect "tarvictl -" "--address -a --debug --timeout --help -h --version -v"
expect "tarvictl --timeout 5s i" "isolation"
expect "tarvictl help " "nodeinfo isolation help"
expect "tarvictl isolation " "list create destroy check status help h"
expect "tarvictl isolation c" "create check"
expect "tarvictl isolation help s" "status"
expect "tarvictl isolation check --" "--output --help"
expect "tarvictl isolation status --output " "text json"
expect "tarvictl isolation status -output t" "text"
expect "tarvictl isolation list --output = j" "json"
expect "tarvictl isolation check --output =" "text json"
expect "tarvictl isolation create " ""
expect "tarvictl isolation create --m" "--manual"
expect "tarvictl nodeinfo -" "--help -h"

# Container IDs, from the daemon at the address given (in each of its spellings) or the default.
expect "tarvictl -a $sock isolation destroy " "abc123 abd456 fff999"
expect "tarvictl --address = $sock isolation destroy ab" "abc123 abd456"
expect "tarvictl --debug -a unix : //$sock isolation destroy f" "fff999"
expect "tarvictl -a $sock isolation destroy abc123 " ""
if [[ "$(sort -u "$work/calls")" != "--address $sock isolation list" ]]; then
  echo "completion: the IDs were not asked of the daemon at $sock: $(cat "$work/calls")" >&2
  failures=$((failures + 1))
fi
# No socket there: no IDs, and tarvictl is not even started.
rm -f "$work/calls"
expect "tarvictl -a $work/none.sock isolation destroy " ""
if [[ -e $work/calls ]]; then
  echo "completion: tarvictl was run with no socket to ask" >&2
  failures=$((failures + 1))
fi

# Every command, subcommand and option the built program lists is completed, so a command
# added later without its completion is caught here.
listed() {  # listed SECTION: the first name of each row of that section of a help page
  awk -v s="$1:" '$0 == s {on = 1; next} /^[A-Z][A-Z ]*:$/ {on = 0}
                  on && NF {sub(",", "", $1); print $1}'
}
covers() {  # covers LINE SECTION HELP-ARGS...: the candidates after LINE hold that section
  local line=$1 section=$2 n
  shift 2
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tarvictl tarvictl
  for n in $("$tarvictl" "$@" | listed "$section"); do
    if [[ " ${COMPREPLY[*]} " != *" $n "* ]]; then
      echo "completion: '$tarvictl $*' lists $n, not completed after '$line'" >&2
      failures=$((failures + 1))
    fi
  done
}
covers "tarvictl " COMMANDS --help
covers "tarvictl -" "GLOBAL OPTIONS" --help
covers "tarvictl isolation " COMMANDS isolation --help
for sub in $("$tarvictl" isolation --help | listed COMMANDS); do
  covers "tarvictl isolation $sub -" OPTIONS isolation "$sub" --help
done
covers "tarvictl nodeinfo -" OPTIONS nodeinfo --help

if ((failures > 0)); then
  echo "completion: $failures failures" >&2
  exit 1
fi
echo "completion: all candidates as expected"
