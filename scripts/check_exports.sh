#!/usr/bin/env bash
# Compares the C interface a library's installed headers declare with the symbols the built
# library exports: every function declared there must be exported (the libraries bind their own
# calls inside themselves, and nothing of that may hide a public function).
#   scripts/check_exports.sh <C compiler> <library> <header> <declaring include dir> [<include dir>...]
# The declarations come from the compiler itself (-aux-info lists every function a translation
# unit declares, with the file that declares it); those of the declaring directory count.
set -euo pipefail
cc=$1 lib=$2 header=$(cd "$(dirname "$3")" && pwd)/$(basename "$3") own=$4
shift 4
own=$(cd "$own" && pwd)
incs=(-I "$own")
for d in "$@"; do incs+=(-I "$(cd "$d" && pwd)"); done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cc" -std=c11 -fsyntax-only -aux-info "$tmp/aux" "${incs[@]}" -x c "$header"
# A line: /* <file>:<line>:<flags> */ extern <type> <name> (<parameters>);  the name is the
# first identifier followed by " (" that does not open a declarator such as "(*f) (int)".
awk -v dir="$own/" '
  index($0, "/* " dir) == 1 {
    line = $0
    sub(/^\/\*[^*]*\*\/ /, "", line)
    if (match(line, /[A-Za-z_][A-Za-z0-9_]* \([^*]/)) {
      name = substr(line, RSTART, RLENGTH)
      sub(/ \(.*/, "", name)
      print name
    }
  }' "$tmp/aux" | sort -u >"$tmp/declared"
nm -D --defined-only "$lib" | awk '$2 ~ /^[TWi]$/ {print $3}' | sed 's/@.*//' | sort -u >"$tmp/exported"

declared=$(wc -l <"$tmp/declared")
if [ "$declared" -lt 10 ]; then
  echo "$header: only $declared functions found in the declarations of $own" >&2
  exit 1
fi
missing=$(comm -23 "$tmp/declared" "$tmp/exported")
if [ -n "$missing" ]; then
  echo "$(basename "$lib"): declared in $own but not exported:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "$(basename "$lib"): all $declared functions of its headers are exported"
