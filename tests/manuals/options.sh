#!/usr/bin/env bash
# Every option that PROGRAM --help lists has an entry (a .TP paragraph) in its manual page,
# and every option the page has an entry for is in --help.
#   options.sh PROGRAM PAGE
set -euo pipefail
. "$(dirname "$0")/../support/lib.sh"
program=$1 page=$2

# "  --tcp PORT   ..." and "  -h, --help" in --help; ".BI \-\-tcp " port"" or
# ".BR \-h ", " \-\-help" after a .TP.
from_help=$("$program" --help | grep -oE '^  (-[A-Za-z], )?--[a-z0-9-]+' | grep -oE -- '--[a-z0-9-]+' | sort -u)
from_page=$(awk 'after_tp && /^\.B/ { print } { after_tp = /^\.TP/ }' "$page" | sed 's/\\-/-/g' |
    grep -oE -- '^\.B[IR]? +.*' | grep -oE -- '--[a-z0-9-]+' | sort -u)
[[ -n $from_help ]] || fail "$program --help lists no options"
missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
extra=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
[[ -z $missing ]] || fail "in $program --help, with no entry in $page:" $missing
[[ -z $extra ]] || fail "entries in $page that $program --help does not list:" $extra
echo "ok: the $(wc -l <<<"$from_help") options of $program --help, each with an entry in $page"
