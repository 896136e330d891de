#!/bin/sh
# The manual pages: each renders without a single warning of groff's (-ww: all of them), and
# the options their OPTIONS section has as paragraph tags (the line after each .TP) are
# exactly those --help lists, so that no option runs into the paragraph before it.
#   check-manpages.sh PAGES_DIR PROGRAM...   (each PROGRAM's page is PAGES_DIR/NAME.1)
set -eu
pages=$1
shift
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for program in "$@"; do
    name=$(basename "$program")
    page=$pages/$name.1
    # -k: the pages are UTF-8 (palaver(1) quotes Japanese texts).
    warnings=$(LC_ALL=C.UTF-8 groff -k -Tutf8 -ww -z -man "$page" 2>&1) || fail "$name.1: groff failed"
    [ -z "$warnings" ] || fail "$name.1: $warnings"

    help=$("$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    # roff writes a minus in an option as \-.
    tagged=$(sed 's/\\-/-/g' "$page" | sed -n '/^\.SH OPTIONS/,/^\.SH [^O]/p' |
        sed -n '/^\.TP/{n;p;}' | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    [ "$help" = "$tagged" ] ||
        fail "$name: --help lists '$(echo $help)', the manual page's option paragraphs '$(echo $tagged)'"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "manual pages checked"
