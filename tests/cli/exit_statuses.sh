#!/bin/sh
# velmora-sim's exit statuses and what it says on stderr: one row per case,
# one line of output per case. A row: expected status, a pattern stderr must
# match (grep -E; "-" for none), a pattern stdout must not match ("-" for
# none), then the arguments.
set -u
sim="$1"
here="$2"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-cli-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
export XDG_DATA_HOME="$work/data-home"
failed=0

row() {
  want=$1 err_pattern=$2 out_forbidden=$3
  shift 3
  "$sim" "$@" >"$work/out" 2>"$work/err"
  got=$?
  problem=""
  [ "$got" -eq "$want" ] || problem="exit status $got, expected $want"
  if [ -z "$problem" ] && [ "$err_pattern" != "-" ] && ! grep -Eq -- "$err_pattern" "$work/err"; then
    problem="stderr does not match /$err_pattern/"
  fi
  if [ -z "$problem" ] && [ "$out_forbidden" != "-" ] && grep -Eq -- "$out_forbidden" "$work/out"; then
    problem="stdout matches /$out_forbidden/"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL velmora-sim $*: $problem"
    sed 's/^/    stderr: /' "$work/err" | head -5
    failed=1
  else
    echo "ok   velmora-sim $*"
  fi
}

# Programs that end as expected, and one that does not.
row 0 - - run flutter
row 0 - - run armor-scout halt-trap
row 1 - - run armor-scout --expect "exit 0"
row 1 "not started" "not started" run "$here/CMakeLists.txt" flutter
# Usage errors: status 2, the error and the usage line on stderr, nothing run.
row 2 '^velmora-sim: unknown command "rn" \(did you mean "run"\?\)$' - rn flutter
row 2 '^usage: velmora-sim <command>' - frob
row 2 '^usage: velmora-sim run \[options\] program' - run --frobble flutter
row 2 'no program named "mirorr" .*\(did you mean "mirror"\?\)' 'FLUTTER' run flutter mirorr
row 2 'unknown end "exit soon"' 'FLUTTER' run flutter --expect "exit soon"
row 0 - - --version
# Strict scenarios: a row that could never fire is refused before anything runs.
row 2 'scenario row 1: no program named "wire-scuot" \(did you mean "wire-scout"\?\)' 'WIRESCOUT' \
  run wire-scout --scenario "$here/scenarios/misspelt-program.json"
row 2 'scenario row 1: call number 9 is unassigned' 'FLUTTER' run flutter --scenario "$here/scenarios/unassigned-call.json"
row 2 'scenario row 1: result -17 is below the error band' 'FLUTTER' \
  run flutter --scenario "$here/scenarios/below-error-band.json"
row 2 'scenario row 1: unknown error name "ERR_SOMETIMES"' 'FLUTTER' \
  run flutter --scenario "$here/scenarios/unknown-error.json"
row 0 '^velmora-sim: scenario row 1 \(fs_read of flutter\) never fired$' - \
  run flutter --scenario "$here/scenarios/never-fires.json"
# A boot whose manifest expects what does not happen.
row 1 - - boot --manifest "$here/failing-manifest.json" --data-dir "$work/boot-data"
tail -n 1 "$work/out" | grep -qxF "0 of 1 verdicts hold; FAILED: flutter" ||
  { echo "FAIL the boot's last line is not its summary: $(tail -n 1 "$work/out")"; failed=1; }
exit $failed
