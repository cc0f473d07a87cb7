#!/bin/sh
# Boots the default system twice on one fresh data directory, as a restart
# would: every verdict holds both times, and keepsake writes its note on the
# first boot and finds it intact on the second. The clock runs ten times
# faster than the default, so metronome's liveness lines (one per 200 ticks)
# come every 0.2 s and the boot ends once the supervisor has given up on
# the services that keep ending.
set -u
sim="$1"
data=$(mktemp -d "${TMPDIR:-/tmp}/velmora-boot-XXXXXX") || exit 1
trap 'rm -rf "$data"' EXIT INT TERM
for want in "KEEPSAKE-WROTE bytes=38" "KEEPSAKE-VERIFIED bytes=38"; do
  out=$("$sim" boot --data-dir "$data" --ticks-per-second 1000)
  status=$?
  printf '%s\n' "$out"
  if [ "$status" -ne 0 ]; then
    echo "boot ended with status $status"
    exit 1
  fi
  if ! printf '%s\n' "$out" | grep -qxF "[keepsake] $want"; then
    echo "boot did not print: [keepsake] $want"
    exit 1
  fi
done
echo "both boots hold"
