#!/usr/bin/env bash
# Runs the walkthrough of README.md: every ```sh block of it, in order, in one
# shell, exactly as the README shows it. The README is the only copy of those
# command lines, so one that fails as written fails here (make demo), and in
# the suite, which runs this too.
#
#   demo/run-demo.sh STAGE_DIR      (make demo: demo/run-demo.sh build/stage)
#
# The walkthrough starts in the source tree after make, from build/stage: it
# runs in a directory of its own whose build/stage is STAGE_DIR, so that the
# sanitizer build's stage can be run the same way. Its scratch directories
# (mktemp) land in a work directory that is removed at the end. Afterwards
# every result document it wrote must say success.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/keldrake" ] || [ ! -x "$1/vsphere-sim" ]; then
  echo "usage: $0 STAGE_DIR   (a directory holding keldrake and vsphere-sim)" >&2
  exit 2
fi
stage=$(cd "$1" && pwd)
readme="$(cd "$(dirname "$0")/.." && pwd)/README.md"
work=$(mktemp -d "${TMPDIR:-/tmp}/keldrake-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/build" "$work/tmp"
ln -s "$stage" "$work/tree/build/stage"

# Each block becomes: its heading, line number and text shown, then the text
# itself. The shown text is a quoted here-document, so nothing in it runs.
awk -v sq="'" '
  /^```sh[ \t]*$/ { inblock = 1; start = NR + 1; n = 0; next }
  inblock && /^```/ {
    inblock = 0
    printf "kdk_block %d %s <<%sKDK_README_BLOCK%s\n", start, quote(heading), sq, sq
    for (i = 1; i <= n; i++) print lines[i]
    print "KDK_README_BLOCK"
    for (i = 1; i <= n; i++) print lines[i]
    blocks++
    next
  }
  inblock { lines[++n] = $0; next }
  /^#+ / { heading = $0; sub(/^#+ /, "", heading) }
  # A heading is shown in single quotes; it loses any of its own.
  function quote(s) { gsub(sq, "", s); return sq s sq }
  END {
    if (inblock) {
      print "README.md: the ```sh block of line " start - 1 " is never closed" > "/dev/stderr"
      exit 1
    }
    if (!blocks) { print "README.md holds no ```sh block" > "/dev/stderr"; exit 1 }
  }' "$readme" > "$work/blocks.sh"

{
  cat <<'EOF'
set -euo pipefail
kdk_t0=$SECONDS
kdk_block() {
  printf '\n[%4ds] README.md line %s, %s:\n' "$(( SECONDS - kdk_t0 ))" "$1" "$2"
  sed 's/^/  $ /'
}
EOF
  cat "$work/blocks.sh"
} > "$work/walkthrough.sh"

echo "Running the walkthrough of $readme (two backups: each waits 30 seconds before it writes)"
(cd "$work/tree" && TMPDIR="$work/tmp" bash "$work/walkthrough.sh") || {
  rc=$?
  echo >&2
  echo "FAILED: the README command line above exited with status $rc" >&2
  exit 1
}

# A run can end with exit status 0 and a failure document: read every one.
echo
docs=0
while IFS= read -r -d '' doc; do
  docs=$((docs + 1))
  status=$(sed -n 's:.*<status>\(.*\)</status>.*:\1:p' "$doc" | head -n 1)
  if [ "$status" != success ]; then
    sed 's/^/    /' "$doc" >&2
    echo "FAILED: $(basename "$doc") says ${status:-nothing}, not success" >&2
    exit 1
  fi
  echo "$(basename "$doc"): success"
done < <(grep -lrZE --include='*.xml' '<(backup|restore)_result>' "$work/tmp")
if [ "$docs" -eq 0 ]; then
  echo "FAILED: the walkthrough wrote no result document" >&2
  exit 1
fi
echo "demo passed: every command line of the README's walkthrough ran as written"
