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

# Runs velmora-sim, or with "env NAME=VALUE" first, under that environment;
# with "held DIR" first, while another process holds DIR's lock.
invoke() {
  case $1 in
    env) shift; environment=$1; shift; env "$environment" "$sim" "$@" ;;
    held) shift; folder=$1; shift; mkdir -p "$folder"
      python3 -c 'import fcntl, os, subprocess, sys
lock = os.open(sys.argv[1] + "/%lock", os.O_RDWR | os.O_CREAT)
fcntl.lockf(lock, fcntl.LOCK_EX)
sys.exit(subprocess.call(sys.argv[2:]))' "$folder" "$sim" "$@" ;;
    *) "$sim" "$@" ;;
  esac
}

row() {
  want=$1 err_pattern=$2 out_forbidden=$3
  shift 3
  invoke "$@" >"$work/out" 2>"$work/err"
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
# Every usage error is found before anything runs, however the value came,
# with a suggestion for a misspelt name.
row 2 'VELMORA_BACKEND=bogus names no backend' 'FLUTTER' env VELMORA_BACKEND=bogus run flutter
row 2 'backend' 'FLUTTER' run --backend bogus flutter
row 2 'VELMORA_BACKEND=trapp names no backend \(did you mean "trap"\?\)' - env VELMORA_BACKEND=trapp fuzz flutter
row 2 'manifest entry 1: no program named "fluter" .*\(did you mean "flutter"\?\)' 'FLUTTER' \
  boot --manifest "$here/misspelt-manifest.json" --data-dir "$work/misspelt-data"
row 2 '--trace-program: no program named "fluter" \(did you mean "flutter"\?\)' 'FLUTTER' \
  run flutter --trace-program '!fluter'
row 2 '--defect: no defect named "revoke-ignord" \(did you mean "revoke-ignored"\?\)' 'FLUTTER' \
  run flutter --defect revoke-ignord
row 2 'unknown profile "sandboxd" \(did you mean "sandboxed"\?\)' 'FLUTTER' run flutter --profile sandboxd
row 2 'no sheet for "fluter".*\(did you mean "flutter"\?\)' - fuzz fluter --runs 1
row 2 'cannot write --junit .*/no-such-folder/boot.xml: No such file' 'FLUTTER' \
  boot --manifest "$here/failing-manifest.json" --data-dir "$work/boot-data" --junit "$work/no-such-folder/boot.xml"
row 2 '--tap and --json - both write to standard output' 'FLUTTER' run flutter --tap --json -
row 2 'in use by another velmora-sim \(--wait-for-data-dir waits until it is free\)' 'FLUTTER' \
  held "$work/held-data" run flutter --data-dir "$work/held-data"
# A boot whose manifest expects what does not happen.
row 1 - - boot --manifest "$here/failing-manifest.json" --data-dir "$work/boot-data"
tail -n 1 "$work/out" | grep -qxF "0 of 1 verdicts hold; FAILED: flutter" ||
  { echo "FAIL the boot's last line is not its summary: $(tail -n 1 "$work/out")"; failed=1; }
exit $failed
