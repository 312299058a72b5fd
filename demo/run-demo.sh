#!/usr/bin/env bash
# Backs up a VM of two disks against the simulated vSphere, changes some of
# its data, backs it up again from the first backup's change ids, restores
# both backups into a new VM and checks that the new VM's disks equal the
# source disks byte for byte.
#
#   demo/run-demo.sh STAGE_DIR      (make demo: demo/run-demo.sh build/stage)
#
# Its keldrake command lines are the README's examples, word for word:
# demo/readme-commands-test.sh (run by ctest) keeps the two in step.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/keldrake" ] || [ ! -x "$1/vsphere-sim" ]; then
  echo "usage: $0 STAGE_DIR   (a directory holding keldrake and vsphere-sim)" >&2
  exit 2
fi
stage=$(cd "$1" && pwd)
sim="$stage/vsphere-sim"
work=$(mktemp -d "${TMPDIR:-/tmp}/keldrake-demo.XXXXXX")
jobid="demo-$$-$(date +%s)"
map="/var/tmp//kdk-restore-$jobid"
cleanup() { rm -rf "$work"; rm -f "$map"; }
trap cleanup EXIT
cd "$work"

t0=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
say() { printf '[%6ss] %s\n' "$(since "$t0")" "$*"; }
fail() { say "FAILED: $*"; exit 1; }
mib() { echo "$(( $1 / 1048576 )) MiB"; }
# The text of ELEMENT in the result document FILE (first occurrence).
field() { sed -n "s:.*<$2>\(.*\)</$2>.*:\1:p" "$1" | head -n 1; }
# A run that exited with RC: its result document, if it wrote one, then the failure.
exited() {
  local rc=$1 doc=$2 what=$3
  if [ -s "$doc" ]; then sed 's/^/      /' "$doc"; fi
  fail "$what exited $rc"
}
# The status of a result document, or a failure naming its error.
check_doc() {
  local doc=$1 what=$2 status
  status=$(field "$doc" status)
  [ -n "$status" ] || fail "$what: no result document (see $doc)"
  say "$what: status $status"
  if [ "$status" = failure ]; then
    sed 's/^/      /' "$doc"
    fail "$what reported failure"
  fi
}
# Drops the size token that precedes the archive, as the backup system does.
strip_token() {
  local token
  token=$(head -c 64 "$1" | grep -ao '^SIZE_ESTIMATE=[0-9]*END' || true)
  [ -n "$token" ] || fail "$1 does not begin with the size token"
  tail -c +$(( ${#token} + 1 )) "$1" > "$2"
  say "  size token $token, archive of $(stat -c %s "$2") bytes"
}

root="$work/sim"
install=$("$sim" init "$root")
server=sim-vcenter user=administrator
password=$(printf %s sim-password | base64)

say "simulated vSphere in $root"
uuid=$("$sim" create-vm "$root" --name demo-src --disk 64 --disk 24)
say "source VM demo-src ($uuid): disk 2000 of 64 MiB, disk 2001 of 24 MiB"
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset 0 --length $((6 * 1048576)) --seed 1
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((40 * 1048576)) --length $((3 * 1048576)) --seed 2
"$sim" write "$root" --vm "$uuid" --disk 2001 --offset $((1048576)) --length $((5 * 1048576)) --seed 3
say "wrote 9 MiB of data into disk 2000 and 5 MiB into disk 2001"

say "full backup (the agent waits 30 seconds before it writes) ..."
b0=$(date +%s)
"$install/keldrake" --backup --server "$server" --username "$user" --password "$password" \
  --UUID "$uuid" --appaware NO --istemplate NO --fd 3 3> full.out 2> full.xml ||
  exited $? full.xml "full backup"
check_doc full.xml "full backup"
say "  took $(( $(date +%s) - b0 )) s, $(stat -c %s full.out) bytes written"
change_ids=$(sed -n 's:.*<change_id>\(.*\)</change_id>.*:\1:p' full.xml)
hw_hash=$(sed -n 's:.*<hardware_hash>\(.*\)</hardware_hash>.*:\1:p' full.xml)
[ -n "$change_ids" ] || fail "the full backup reported no change_id"
[ -n "$hw_hash" ] || fail "the full backup reported no hardware_hash"
say "  change ids: $change_ids"
strip_token full.out full.tar

"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((20 * 1048576)) --length $((2 * 1048576)) --seed 4
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((41 * 1048576)) --length 65536 --seed 5
"$sim" write "$root" --vm "$uuid" --disk 2001 --offset 0 --length 524288 --seed 6
say "changed 2 MiB + 64 KiB of disk 2000 and 512 KiB of disk 2001"

say "incremental backup from those change ids ..."
b0=$(date +%s)
"$install/keldrake" --backup --server "$server" --username "$user" --password "$password" \
  --UUID "$uuid" --appaware NO --istemplate NO --fd 3 \
  --changeids "$change_ids" --hardware_hash "$hw_hash" 3> incr.out 2> incr.xml ||
  exited $? incr.xml "incremental backup"
check_doc incr.xml "incremental backup"
say "  took $(( $(date +%s) - b0 )) s, $(stat -c %s incr.out) bytes written"
strip_token incr.out incr.tar

# The configuration run reads the first member, "metadata.xml", alone.
tar -xOf full.tar --occurrence=1 metadata.xml > metadata.xml
[ -s metadata.xml ] || fail "the full backup's archive holds no metadata.xml"
say "metadata.xml of the full backup: $(stat -c %s metadata.xml) bytes"

say "restore, configuration run: new VM demo-copy"
"$install/keldrake" --restore --server "$server" --username "$user" --password "$password" \
  --datastore datastore1 --hostname esx-demo --jobid "$jobid" \
  --newname demo-copy --metadata none --astemplate NO < metadata.xml 2> config.xml ||
  exited $? config.xml "configuration run"
check_doc config.xml "configuration run"
copy=$("$sim" find-vm "$root" --name demo-copy)

say "restore, data run with the full backup ..."
r0=$(date +%s.%N)
"$install/keldrake" --restore --server "$server" --username "$user" --password "$password" \
  --datastore datastore1 --hostname esx-demo --jobid "$jobid" \
  --restoredata < full.tar 2> data-full.xml ||
  exited $? data-full.xml "data run (full)"
check_doc data-full.xml "data run (full)"
say "  took $(since "$r0") s"

say "restore, data run with the incremental backup ..."
r0=$(date +%s.%N)
"$install/keldrake" --restore --server "$server" --username "$user" --password "$password" \
  --datastore datastore1 --hostname esx-demo --jobid "$jobid" \
  --restoredata < incr.tar 2> data-incr.xml ||
  exited $? data-incr.xml "data run (incremental)"
check_doc data-incr.xml "data run (incremental)"
say "  took $(since "$r0") s"

say "comparing the new VM's disks with the source disks"
for key in 2000 2001; do
  src=$("$sim" disk-file "$root" --vm "$uuid" --disk "$key")
  dst=$("$sim" disk-file "$root" --vm "$copy" --disk "$key")
  if cmp "$src" "$dst"; then
    say "  disk $key: $(mib "$(stat -c %s "$dst")") identical"
  else
    fail "disk $key of demo-copy differs from the source"
  fi
done
say "demo passed: full and incremental backups restored byte for byte"
