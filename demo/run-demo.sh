#!/usr/bin/env bash
# Backs up a VM of two disks against the simulated vSphere, changes some of
# its data, backs it up again from the first backup's change ids, restores
# both backups into a new VM and checks that the new VM's disks equal the
# source disks byte for byte.
#
#   demo/run-demo.sh STAGE_DIR      (make demo: demo/run-demo.sh build/stage)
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

t0=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
say() { printf '[%6ss] %s\n' "$(since "$t0")" "$*"; }
fail() { say "FAILED: $*"; exit 1; }
mib() { echo "$(( $1 / 1048576 )) MiB"; }
# The text of ELEMENT in the result document FILE (first occurrence).
field() { sed -n "s:.*<$2>\(.*\)</$2>.*:\1:p" "$1" | head -n 1; }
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
# Strips the size token that precedes the archive, as the backup system does.
strip_token() {
  local token
  token=$(head -c 64 "$1" | grep -ao '^SIZE_ESTIMATE=[0-9]*END' || true)
  [ -n "$token" ] || fail "$1 does not begin with the size token"
  tail -c +"$(( ${#token} + 1 ))" "$1" > "$2"
  say "  size token $token, archive of $(stat -c %s "$2") bytes"
}

root="$work/sim"
install=$("$sim" init "$root")
server=sim-vcenter user=administrator
password=$(printf %s sim-password | base64)
common=(--server "$server" --username "$user" --password "$password")
restore=("${common[@]}" --restore --datastore datastore1 --hostname esx-demo --jobid "$jobid")

say "simulated vSphere in $root"
uuid=$("$sim" create-vm "$root" --name demo-src --disk 64 --disk 24)
say "source VM demo-src ($uuid): disk 2000 of 64 MiB, disk 2001 of 24 MiB"
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset 0 --length $((6 * 1048576)) --seed 1
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((40 * 1048576)) --length $((3 * 1048576)) --seed 2
"$sim" write "$root" --vm "$uuid" --disk 2001 --offset $((1048576)) --length $((5 * 1048576)) --seed 3
say "wrote 9 MiB of data into disk 2000 and 5 MiB into disk 2001"

say "full backup (the agent waits 30 seconds before it writes) ..."
b0=$(date +%s)
"$install/keldrake" --backup "${common[@]}" --UUID "$uuid" --appaware NO --istemplate NO > "$work/full.out" 2> "$work/full.xml" ||
  fail "full backup exited $?"
check_doc "$work/full.xml" "full backup"
say "  took $(( $(date +%s) - b0 )) s, $(stat -c %s "$work/full.out") bytes written"
change_ids=$(field "$work/full.xml" change_id)
hw_hash=$(field "$work/full.xml" hardware_hash)
[ -n "$change_ids" ] || fail "the full backup reported no change_id"
say "  change ids: $change_ids"
strip_token "$work/full.out" "$work/full.tar"

"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((20 * 1048576)) --length $((2 * 1048576)) --seed 4
"$sim" write "$root" --vm "$uuid" --disk 2000 --offset $((41 * 1048576)) --length 65536 --seed 5
"$sim" write "$root" --vm "$uuid" --disk 2001 --offset 0 --length 524288 --seed 6
say "changed 2 MiB + 64 KiB of disk 2000 and 512 KiB of disk 2001"

say "incremental backup from those change ids ..."
b0=$(date +%s)
hash_opt=()
[ -n "$hw_hash" ] && hash_opt=(--hardware_hash "$hw_hash")
"$install/keldrake" --backup "${common[@]}" --UUID "$uuid" --appaware NO --istemplate NO --changeids "$change_ids" \
  "${hash_opt[@]}" > "$work/incr.out" 2> "$work/incr.xml" || fail "incremental backup exited $?"
check_doc "$work/incr.xml" "incremental backup"
say "  took $(( $(date +%s) - b0 )) s, $(stat -c %s "$work/incr.out") bytes written"
strip_token "$work/incr.out" "$work/incr.tar"

# The configuration run takes the first member, "metadata.xml", alone.
name=$(head -c 100 "$work/full.tar" | tr -d '\0')
[ "$name" = metadata.xml ] || fail "the first member is \"$name\", not metadata.xml"
meta_size=$(( 8#$(dd if="$work/full.tar" bs=1 skip=124 count=11 status=none) ))
dd if="$work/full.tar" of="$work/metadata.xml" bs=65536 iflag=skip_bytes,count_bytes skip=512 \
  count="$meta_size" status=none
say "metadata.xml of the full backup: $meta_size bytes"

say "restore, configuration run: new VM demo-copy"
"$install/keldrake" "${restore[@]}" --newname demo-copy --metadata none --astemplate NO \
  < "$work/metadata.xml" 2> "$work/config.xml" || fail "configuration run exited $?"
check_doc "$work/config.xml" "configuration run"
copy=$("$sim" find-vm "$root" --name demo-copy)

for kind in full incr; do
  say "restore, data run with the $kind backup ..."
  r0=$(date +%s.%N)
  rc=0
  "$install/keldrake" "${restore[@]}" --restoredata < "$work/$kind.tar" 2> "$work/data-$kind.xml" ||
    rc=$?
  [ "$rc" -eq 0 ] || { sed 's/^/      /' "$work/data-$kind.xml"; fail "data run ($kind) exited $rc"; }
  check_doc "$work/data-$kind.xml" "data run ($kind)"
  say "  took $(since "$r0") s"
done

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
