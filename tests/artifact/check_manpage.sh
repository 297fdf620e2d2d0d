#!/usr/bin/env bash
# The manual page against the program and the library it documents: it
# renders without a warning; it has the sections a user looks for; its OPTIONS are those of
# --help, and every option the hand-written sections name is one --help has;
# its ENVIRONMENT names every TOLMARIX_ variable the library's sources name,
# and no other.
#   check_manpage.sh PAGE DRIVER CAPTURE_SOURCE_DIR
set -u
page=${1:?usage: check_manpage.sh PAGE DRIVER CAPTURE_SOURCE_DIR}
driver=${2:?}
sources=${3:?}
fail=0

# groff's warnings at the usual width are what lintian reports of a page.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
rendered=$(MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | col -b)
if [ -z "$rendered" ] || [ -n "$warnings" ]; then
  echo "the page does not render cleanly: $warnings"; fail=1
fi

# A section's text: from its heading (at the left margin) to the next one.
section() { awk -v want="$1" '/^[A-Z]/ {on = ($0 == want); next} on' <<<"$rendered"; }
for s in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  [ -n "$(section "$s")" ] || { echo "no $s section"; fail=1; }
done

# Options: what stands before the description (two blanks or more) on
# --help's option lines and on the item heads of the page's OPTIONS section.
options_of() {
  sed -E 's/^ +//; s/ {2,}.*//; s/\t.*//' | grep -oE -- '(^|[ ,=])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[ ,=]*//' | sort -u
}
help_opts=$("$driver" --help | grep -E '^ +-' | options_of)
page_opts=$(section OPTIONS | grep -E '^ {7}-' | options_of)
if [ -z "$help_opts" ] || [ "$help_opts" != "$page_opts" ]; then
  echo "OPTIONS differ from --help:"; diff <(echo "$help_opts") <(echo "$page_opts"); fail=1
fi
named=$(grep -v '^ \{7\}-' <<<"$rendered" | grep -oE -- '(^|[ (,"])--[a-z][a-z0-9-]*' | sed 's/^[ (,"]*//' | sort -u)
unknown=$(comm -23 <(echo "$named") <(echo "$help_opts") | grep -v -x -- '--' || true)
if [ -n "$unknown" ]; then
  echo "the page names options --help does not have:" "$unknown"; fail=1
fi

# Variables: every name in the library's sources, and only those.
lib_vars=$(grep -rhoE '"TOLMARIX_?[A-Z0-9_]*[A-Z0-9]' "$sources" | tr -d '"' | grep -v -x 'TOLMARIX' | sort -u)
page_vars=$(section ENVIRONMENT | grep -oE 'TOLMARIX_?[A-Z0-9_]*[A-Z0-9]' | sort -u)
if [ -z "$lib_vars" ] || [ "$lib_vars" != "$page_vars" ]; then
  echo "ENVIRONMENT differs from the variables the library names (< library, > page):"
  diff <(echo "$lib_vars") <(echo "$page_vars"); fail=1
fi

[ $fail = 0 ] && echo "manual page checks passed"
exit $fail
