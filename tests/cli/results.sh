#!/bin/sh
# The result files of a run and of a boot, read back with real parsers
# (nlohmann_json for JSON, Python's XML parser for JUnit).
set -u
sim="$1" json_check="$2" here="$3"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-results-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
failed=0
"$sim" run flutter armor-scout --expect "exit 0" --json "$work/run.json" --junit "$work/run.xml" >/dev/null 2>&1
[ $? -eq 1 ] || { echo "FAIL run: exit status is not 1"; failed=1; }
"$json_check" "$work/run.json" flutter ok "exit 0" "FLUTTER-START
" || failed=1
"$json_check" "$work/run.json" armor-scout failed "general-protection fault" "ARMOR-SCOUT-SGDT
" "expected exit 0" "general-protection fault (rip 0x" || failed=1
python3 "$here/junit_results_check.py" "$work/run.xml" flutter ok 'FLUTTER-START\n' || failed=1
python3 "$here/junit_results_check.py" "$work/run.xml" armor-scout failed 'ARMOR-SCOUT-SGDT\n' \
  'general-protection fault (rip 0x' || failed=1

"$sim" boot --manifest "$here/failing-manifest.json" --data-dir "$work/data" --json "$work/boot.json" \
  --junit "$work/boot.xml" >/dev/null 2>&1
[ $? -eq 1 ] || { echo "FAIL boot: exit status is not 1"; failed=1; }
"$json_check" "$work/boot.json" flutter failed "exit 0" "FLUTTER-START
" "ended exit 0, expected exit 3" || failed=1
python3 "$here/junit_results_check.py" "$work/boot.xml" flutter failed 'FLUTTER-START\n' || failed=1
exit $failed
