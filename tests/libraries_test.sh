#!/bin/bash
# The program needs the C library alone at run time. Each further library
# costs every message its loading and relocation: libstdc++, pulled in by
# as little as a function-local static with a dynamic initialiser (its
# guard), made one run cost 1.7 M instructions instead of 135 k.
# Usage: libraries_test.sh QUORVENAL [sanitized]
# shellcheck source=tests/init.sh
source "$(dirname "$0")/init.sh"

program=$1
[ "${2:-}" != sanitized ] || skip "a sanitized build links the sanitizers' runtimes"
command -v readelf >/dev/null || skip "readelf (binutils) is not installed"
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort | tr '\n' ' ')
[ -n "$needed" ] || framework_failure "readelf shows no NEEDED entry in $program"
[ "$needed" = "libc.so.6 " ] || fail "the program needs $needed; only libc.so.6 is meant (undefined: $(nm -D --undefined-only "$program" | grep -v GLIBC_ | tr -s ' \n' ' '))"
echo "ok: $program needs libc.so.6 alone"
