# Sourced by the scripts in tools/, which all answer --help the same way.
#   print_usage         prints the calling script's header comment: from its
#                       second line up to its `set -euo pipefail`.
#   answer_help ARGS... prints it and exits when an argument is --help or -h
#                       (scripts that pass their arguments on to a program
#                       give only their first).
print_usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }
answer_help() {
  local arg
  for arg in "$@"; do
    case "$arg" in --help | -h) print_usage; exit 0 ;; esac
  done
}
