#!/usr/bin/env bash
# Renders each manual page with groff (every warning on) and with man -l; any warning fails.
#   scripts/check_man.sh <page>...
set -euo pipefail
status=0
for page in "$@"; do
  out=$(groff -wall -man -Tutf8 -z "$page" 2>&1) || status=1
  if [ -n "$out" ]; then echo "$page (groff):"; echo "$out"; status=1; fi
  out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=all -l "$page" 2>&1 >/dev/null) || status=1
  if [ -n "$out" ]; then echo "$page (man -l):"; echo "$out"; status=1; fi
done
[ "$status" = 0 ] && echo "$# manual pages render without warnings"
exit "$status"
