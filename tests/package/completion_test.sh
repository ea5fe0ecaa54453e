#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE VANTREL_API
# Drives the bash completion of vantrel-api as bash would (COMP_WORDS, COMP_CWORD) and checks what it offers
# against the tool's own method table.
set -uo pipefail
COMPLETION=$1 TOOL=$2
# shellcheck source=/dev/null
source "$COMPLETION" || { echo "FAIL: cannot source $COMPLETION"; exit 1; }
failures=0

offer() {  # words of the command line, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vantrel_api
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
expect() {  # name, "has"|"lacks"|"empty", offered words, [word ...]
  local name=$1 how=$2 offered=$3
  shift 3
  if [[ $how == empty ]]; then
    [[ -z $offered ]] || { echo "FAIL: $name offers: $offered"; failures=$((failures + 1)); }
    return
  fi
  local word
  for word in "$@"; do
    if grep -qxF -- "$word" <<<"$offered"; then
      [[ $how == has ]] || { echo "FAIL: $name offers $word"; failures=$((failures + 1)); }
    else
      [[ $how == lacks ]] || { echo "FAIL: $name does not offer $word"; failures=$((failures + 1)); }
    fi
  done
}

methods=$(offer vantrel-api "")
expect "the methods" has "$methods" acl.watch calendarList.list events.insert freebusy.query settings.list --help
expect "events." has "$(offer vantrel-api events.)" events.list events.insert events.quickAdd
expect "events." lacks "$(offer vantrel-api events.)" acl.list colors.get
expect "events.list flags" has "$(offer vantrel-api events.list --)" --calendarId --timeMin --orderBy \
  --service-account --client-id --sandbox --cacert
expect "events.list flags" lacks "$(offer vantrel-api events.list --)" --body --ruleId
expect "a body for events.insert" has "$(offer vantrel-api events.insert --calendarId primary --b)" --body
expect "the value of --calendarId" empty "$(offer vantrel-api events.list --calendarId "")"
# Options may stand before the method, with or without a value.
expect "events.list flags after options" has \
  "$(offer vantrel-api --pretty --sandbox https://127.0.0.1:1 --client-id=x events.list --)" --calendarId --orderBy
expect "methods after an option" has "$(offer vantrel-api --pretty events.)" events.list
expect "an unknown method" empty "$(offer vantrel-api events.frobnicate --)"

DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
touch "$DIR/key.json" "$DIR/event.json"
expect "the file after --service-account" has \
  "$(cd "$DIR" && offer vantrel-api colors.get --service-account k)" key.json
expect "the file after --body" has "$(cd "$DIR" && offer vantrel-api events.insert --body ev)" event.json

# Every method and each of its flags, as the tool lists them.
table=$("$TOOL" --list-methods) || { echo "FAIL: $TOOL --list-methods"; exit 1; }
[[ -n $table ]] || { echo "FAIL: the tool lists no methods"; exit 1; }
while read -r method flags; do
  expect "the methods" has "$methods" "$method"
  # shellcheck disable=SC2086 # the flags are words
  [[ -z $flags ]] || expect "$method flags" has "$(offer vantrel-api "$method" --)" $flags
done <<<"$table"

((failures == 0)) && echo PASS
exit $((failures > 0))
