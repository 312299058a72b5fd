#!/usr/bin/env bash
# The README shows the demo's backup and restore runs as examples. This keeps
# them the same: every keldrake command line of demo/run-demo.sh must stand
# in README.md, and every one in the README must be run by the demo. A
# command line starts with "$install/keldrake"; it is compared with its
# continuation lines joined, its indentation dropped and, in the demo, the
# failure handling after "||" cut off.
#
#   demo/readme-commands-test.sh SOURCE_DIR
set -euo pipefail

src=${1:?usage: $0 SOURCE_DIR}
demo="$src/demo/run-demo.sh"
readme="$src/README.md"

commands() {
  awk '
    {
      sub(/^[ \t]+/, "")
      line = joining ? line " " $0 : $0
      joining = sub(/[ \t]*\\$/, "", line)
      if (!joining && line ~ /^"\$install\/keldrake" /) {
        sub(/[ \t]*\|\|.*$/, "", line)
        print line
      }
    }' "$1" | sort -u
}

demo_commands=$(commands "$demo")
readme_commands=$(commands "$readme")
[ -n "$demo_commands" ] || { echo "$demo runs no \"\$install/keldrake\" command line" >&2; exit 1; }

status=0
only_demo=$(comm -23 <(echo "$demo_commands") <(echo "$readme_commands"))
only_readme=$(comm -13 <(echo "$demo_commands") <(echo "$readme_commands"))
if [ -n "$only_demo" ]; then
  printf 'run by the demo but not shown in README.md:\n%s\n' "$only_demo" >&2
  status=1
fi
if [ -n "$only_readme" ]; then
  printf 'shown in README.md but not run by the demo:\n%s\n' "$only_readme" >&2
  status=1
fi
exit $status
