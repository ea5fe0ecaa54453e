#!/usr/bin/env bash
# Runs a benchmark program with its output going to a pipe, as a script reading the result would, and checks
# that the output holds no escape codes and that its last line matches the pattern (the plain result line).
#   plain_output_test.sh PROGRAM PATTERN [ARGUMENTS...]
set -euo pipefail
program=$1
pattern=$2
shift 2
out=$("$program" "$@")
if [[ "$out" == *$'\e'* ]]; then
  echo "escape codes in the output:"
  printf '%s\n' "$out" | cat -v
  exit 1
fi
last=$(printf '%s\n' "$out" | tail -n 1)
if ! [[ "$last" =~ $pattern ]]; then
  echo "the last line is not the result line: $last"
  exit 1
fi
echo "$last"
