#!/bin/sh
# Boots the default system twice on one fresh data directory, as a restart
# would: every verdict holds both times, and keepsake and tome-keep write
# their files on the first boot and find them intact on the second. The clock runs ten times
# faster than the default, so metronome's liveness lines (one per 200 ticks)
# come every 0.2 s and the boot ends once the supervisor has given up on
# the services that keep ending.
set -u
sim="$1"
data=$(mktemp -d "${TMPDIR:-/tmp}/velmora-boot-XXXXXX") || exit 1
trap 'rm -rf "$data"' EXIT INT TERM
for boot in WROTE VERIFIED; do
  out=$("$sim" boot --data-dir "$data" --ticks-per-second 1000)
  status=$?
  printf '%s\n' "$out"
  if [ "$status" -ne 0 ]; then
    echo "boot ended with status $status"
    exit 1
  fi
  for want in "[keepsake] KEEPSAKE-$boot bytes=38" "[tome-keep] TOME-KEEP-$boot bytes=1300"; do
    if ! printf '%s\n' "$out" | grep -qxF "$want"; then
      echo "boot did not print: $want"
      exit 1
    fi
  done
done
echo "both boots hold"
