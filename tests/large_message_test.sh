#!/bin/bash
# One large message through the built filter by a pipe: a Received: header
# line of 100 MiB with a continuation line (removed whole), other headers,
# and a body of 300 MiB with long lines and zero bytes. The output is
# compared by digest with the expected stream, generated the same way;
# neither is ever stored. The filter runs under a 64 MiB address-space
# limit, so a line held whole would fail it.
# Usage: large_message_test.sh QUORVENAL_BINARY [sanitized]
set -euo pipefail

bin=$1
sanitized=${2:-}
mib=1048576

# $1 MiB of the character $2, without a line feed.
bytes() {
  head -c "$(($1 * mib))" /dev/zero | tr '\0' "$2"
}

# Text lines that look like headers, then long lines, then zero bytes.
body() {
  (
    set +o pipefail # yes ends by SIGPIPE when head has enough
    yes 'Received: from a body line that looks like a header' | head -c "$((200 * mib))"
  )
  bytes 50 'b'
  printf '\n'
  head -c "$((50 * mib))" /dev/zero
  printf 'last line without a line feed'
}

input() {
  printf 'Return-Path: <owner@example.org>\n'
  printf 'Received: from '
  bytes 100 'r'
  printf '\n\tby a continuation line\n'
  printf 'Subject: large\nX-Loop: old\nTo: list@example.org\n\n'
  body
}

expected() {
  printf 'Subject: large\nTo: list@example.org\nX-Loop: list@example.org\n'
  printf 'Precedence: bulk\n\n'
  body
}

run() {
  if [ -z "$sanitized" ]; then
    # The sanitizers reserve far more address space than this.
    ulimit -v $((64 * 1024))
  fi
  "$bin" -x list@example.org
}

# The two streams are hashed side by side; only their digests are kept.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
expected | sha256sum >"$tmp/want" &
hashing=$!
input | run | sha256sum >"$tmp/got"
wait "$hashing"
got=$(cat "$tmp/got")
want=$(cat "$tmp/want")
if [ "$got" != "$want" ]; then
  echo "output digest $got, expected $want" >&2
  exit 1
fi
echo "large message: digests match ($want)"
