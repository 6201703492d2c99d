#!/usr/bin/env bash
# Checks the includes of the core's sources against its layers: a file may
# include the headers of its own sub-folder and of the sub-folders below it,
# and of the top only core/core.h, whose link tables are the one way up.
# Sub-folders on one level are siblings and include nothing of each other.
# The top (core/*.h, core/*.cpp) may include anything. Tests and fuzz
# targets are not checked. Prints each include against the rules and fails
# when there is one.
#
#   check_layers.sh [core folder]
set -u

dir=${1:-$(dirname "$0")}
# Lowest first; one level a word group.
levels=(base links state "apps discovery nat" peers appserver ops)

declare -A level
n=0
for group in "${levels[@]}"; do
  for folder in $group; do level[$folder]=$n; done
  n=$((n + 1))
done

failed=0
report() {
  echo "$1"
  failed=1
}

while IFS= read -r file; do
  rel=${file#"$dir"/}
  case $rel in
    tests/* | fuzz/*) continue ;;
    */*) from=${rel%%/*} ;;
    *) continue ;;  # the top includes what it starts
  esac
  if [[ -z ${level[$from]+set} ]]; then
    report "$rel: the folder '$from' is no layer of the core"
    continue
  fi
  while IFS=: read -r line text; do
    [[ $text =~ \"([^\"]*)\" ]] || continue
    header=${BASH_REMATCH[1]}
    path=${header#core/}
    if [[ $path != */* ]]; then
      [[ $path == core.h ]] || report "$rel:$line: includes $header from the top (only core/core.h leads up)"
      continue
    fi
    to=${path%%/*}
    [[ $to == "$from" ]] && continue
    if [[ -z ${level[$to]+set} ]]; then
      report "$rel:$line: includes $header, which is in no layer of the core"
    elif ((level[$to] >= level[$from])); then
      report "$rel:$line: includes $header, but '$to' is not below '$from'"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"core/' "$file")
done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

exit $failed
