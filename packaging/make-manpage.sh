#!/usr/bin/env bash
# Writes a gzip-compressed manual page from a program's usage text (what it prints for --help).
#   make-manpage.sh PROGRAM NAME SECTION SUMMARY VERSION OUT
set -euo pipefail
program=$1 name=$2 section=$3 summary=$4 version=$5 out=$6
# The usage text is written as it stands; the program's "NAME: " prefix is not part of it.
usage=$(QT_QPA_PLATFORM=offscreen "$program" --help 2>&1 </dev/null || true)
usage=$(sed -e "s/^$name: //" <<<"$usage")
if [ -z "$usage" ]; then
  echo "make-manpage: $program printed no usage text" >&2
  exit 1
fi
upper=$(tr '[:lower:]' '[:upper:]' <<<"$name")
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/" -e 's/-/\\-/g'; }
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  printf '.TH %s %s "" "%s %s" "%s"\n' "$upper" "$section" "$name" "$version" \
    "$([ "$section" = 8 ] && echo "System Administration" || echo "User Commands")"
  printf '.SH NAME\n%s \\- %s\n' "$name" "$summary"
  # The usage lines (indented, or starting with "usage") are the synopsis; the sentences after them describe.
  synopsis=$(awk '/^(usage|[[:space:]])/ && !done { sub(/^usage: ?/, ""); if ($0 != "") print; next } { done = 1 }' \
    <<<"$usage")
  description=$(awk '/^(usage|[[:space:]])/ && !done { next } { done = 1; print }' <<<"$usage")
  printf '.SH SYNOPSIS\n.nf\n'
  roff <<<"$synopsis"
  printf '.fi\n'
  if [ -n "$description" ]; then
    printf '.SH DESCRIPTION\n'
    roff <<<"$description"
  fi
} >"$tmp"
mkdir -p "$(dirname "$out")"
gzip -9n <"$tmp" >"$out"
