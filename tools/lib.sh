# shellcheck shell=bash
# Sourced by tools/run-tests and the CI steps in .ci/: quiet builds, test
# runs that say why each skipped test was skipped, and one closing line
# per step.
#
#   quiet_build DIR [ARGS...]     cmake --build DIR ARGS..., quiet unless it fails
#   run_ctest DIR [ARGS...]       ctest --test-dir DIR ARGS..., its whole output in DIR/ctest.log
#   test_report DIR NAME START    why each test of that run was skipped, then the
#                                 closing line "NAME: P passed, F failed, S skipped (time)"
#   closing_line TEXT             prints "== TEXT", and adds it to the file
#                                 $QUORVENAL_CI_SUMMARY when set (.ci/run's summary)
#   elapsed START                 the time since START, a value of $SECONDS: "3 min 2 s"

elapsed() {
  local s=$((SECONDS - $1))
  if [ "$s" -ge 60 ]; then
    echo "$((s / 60)) min $((s % 60)) s"
  else
    echo "$s s"
  fi
}

closing_line() {
  echo "== $*"
  if [ -n "${QUORVENAL_CI_SUMMARY:-}" ]; then
    echo "== $*" >>"$QUORVENAL_CI_SUMMARY"
  fi
}

# make's progress lines go to standard output, into DIR/build.log; the
# compiler's warnings and errors go to standard error and stay in sight.
# A failed build shows its progress lines too, to tell where it stopped.
quiet_build() {
  local dir=$1
  shift
  cmake --build "$dir" "$@" >"$dir/build.log" || {
    echo "cmake --build $dir failed; its progress lines were:" >&2
    cat "$dir/build.log" >&2
    return 1
  }
}

# Each test's result line names it: the "Start N: name" lines of a parallel
# run (N padded to the width of the largest) would only double the log.
run_ctest() {
  local dir=$1
  shift
  ctest --test-dir "$dir" "$@" | tee "$dir/ctest.log" | { grep --line-buffered -Ev '^ *Start +[0-9]+: ' || true; }
}

# ctest 3.25 shows neither the output nor the reason of a skipped test.
# The skipped ones are those its summary lists as "(Skipped)", after a tab
# and the test's number, padded to the width of the largest; the reason
# is in their output in Testing/Temporary/LastTest.log: a "SKIP: reason"
# line of a test script, or the line after GoogleTest's "...: Skipped".
test_report() {
  local dir=$1 name=$2 start=$3
  local console=$dir/ctest.log log=$dir/Testing/Temporary/LastTest.log
  local total failed skipped
  if [ -f "$log" ]; then
    awk '
      FNR == NR {
        if (match($0, /^\t *[0-9]+ - .* \(Skipped\)$/)) {
          name = $0
          sub(/^\t *[0-9]+ - /, "", name)
          sub(/ \(Skipped\)$/, "", name)
          skipped[name] = 1
        }
        next
      }
      /^[0-9]+\/[0-9]+ Testing: / {
        name = $0
        sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
        output = 0; reason = ""; after_gtest = 0
        next
      }
      /^Output:$/ { output = 1; next }
      /^<end of output>$/ {
        if (name in skipped)
          printf "SKIP %s: %s\n", name, reason == "" ? "(no reason printed)" : reason
        output = 0
        next
      }
      !output || reason != "" { next }
      after_gtest { reason = $0; next }
      /^SKIP: / { reason = substr($0, 7); next }
      /: Skipped$/ { after_gtest = 1 }
    ' "$console" "$log" | sort
  fi
  # "100% tests passed, 0 tests failed out of N": skipped tests count as
  # passed there.
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$console")
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$console")
  skipped=$(grep -Ec '^	 *[0-9]+ - .* \(Skipped\)$' "$console" || true)
  if [ -z "$total" ]; then
    closing_line "$name: no test summary from ctest ($(elapsed "$start"))"
  else
    closing_line "$name: $((total - failed - skipped)) passed, $failed failed, $skipped skipped ($(elapsed "$start"))"
  fi
}
