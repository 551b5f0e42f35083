#!/usr/bin/env bash
# The manual pages render cleanly: no warnings from groff or man, nothing wider than the
# 80 columns asked for, the sections a reader looks for, and a NAME line whatis can use.
#   pages.sh PAGE...
set -euo pipefail
. "$(dirname "$0")/../support/lib.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for page in "$@"; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns on $page: $warnings"
    MANWIDTH=80 man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/page.err" || fail "man -l $page failed"
    [[ ! -s $tmp/page.err ]] || fail "man warns on $page: $(cat "$tmp/page.err")"
    width=$(wc -L <"$tmp/page.txt")
    ((width <= 80)) || fail "$page renders $width columns wide"
    sections=(NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO")
    [[ ${page##*/} != kestrow.1 ]] || sections+=(ENVIRONMENT FILES)
    for section in "${sections[@]}"; do
        grep -qx "$section" "$tmp/page.txt" || fail "$page has no $section"
    done
    lexgrog "$page" >/dev/null || fail "whatis cannot read the NAME of $page"
done
echo "ok: $*"
