#!/bin/sh
# A small fuzz campaign made whole (two jobs at once) and in shards side by
# side (one shard named by the environment), the shards merged: the merged
# report is the whole one's, times aside. One line per case.
set -u
sim="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-shards-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
failed=0

# Times differ from run to run; everything else must not.
untimed() { sed 's/ in [0-9]* ms;/;/' "$1"; }

# case NAME SHARDS ARGS...: whole, then SHARDS shards, merged and compared.
case_() {
  name=$1 shards=$2
  shift 2
  "$sim" fuzz "$@" --jobs 2 --json "$work/$name-whole.json" >"$work/$name-whole" 2>&1
  whole=$?
  files=""
  k=1
  while [ "$k" -le "$shards" ]; do
    if [ "$k" -eq 1 ]; then
      TEST_SHARD_INDEX=0 TEST_TOTAL_SHARDS=$shards "$sim" fuzz "$@" --json "$work/$name-$k.json" >/dev/null 2>&1 &
    else
      "$sim" fuzz "$@" --shard "$k/$shards" --json "$work/$name-$k.json" >/dev/null 2>&1 &
    fi
    files="$files $work/$name-$k.json"
    k=$((k + 1))
  done
  wait
  # shellcheck disable=SC2086
  "$sim" merge $files >"$work/$name-merged" 2>&1
  merged=$?
  if [ "$merged" -ne "$whole" ]; then
    echo "FAIL $name: merge exits $merged, the whole run $whole"
    sed 's/^/    /' "$work/$name-merged" | head -5
    failed=1
  elif ! untimed "$work/$name-whole" | diff - "$(untimed "$work/$name-merged" >"$work/$name-m"; echo "$work/$name-m")" \
         >"$work/$name-diff"; then
    echo "FAIL $name: the merged report differs from the whole run's"
    sed 's/^/    /' "$work/$name-diff" | head -10
    failed=1
  else
    echo "ok   $name: $(tail -n 1 "$work/$name-merged"), $shards shards merged as one run"
  fi
}

# Programs that run alone replay exactly; a generous limit keeps a loaded
# host from cutting a run short.
case_ alone 3 --seed 3 --runs 4 --time-limit 5 heir jail-scout wire-scout keepsake
# treadmill makes no call: its first three runs decide for every shard.
case_ silent 2 --seed 3 --runs 5 --time-limit 0.05 treadmill

# A shard missing: nothing is reported.
"$sim" merge "$work/alone-1.json" "$work/alone-2.json" >"$work/out" 2>"$work/err"
status=$?
if [ "$status" -eq 2 ] && grep -q "shard 3/3 is missing" "$work/err" && [ ! -s "$work/out" ]; then
  echo "ok   a missing shard: exit 2, $(head -n 1 "$work/err")"
else
  echo "FAIL a missing shard: exit $status"
  failed=1
fi
exit $failed
