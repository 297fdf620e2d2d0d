#!/usr/bin/env bash
# The library's folders form layers: a file includes headers of its own
# folder or of folders below it, never above. Fails naming each upward include.
#   check_layers.sh CAPTURE_DIR
set -u
dir=${1:?usage: check_layers.sh CAPTURE_DIR}
# Bottom first; exports/ sits on top of everything.
layers=(memory log process config path decision translator entry exports)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}
fail=0
while IFS= read -r file; do
  from=${file#"$dir"/}
  from=${from%%/*}
  from_rank=$(rank "$from")
  if [ "$from_rank" -lt 0 ]; then
    echo "$file: folder '$from' is not in the layer list"; fail=1; continue
  fi
  while IFS= read -r target; do
    to=${target%%/*}
    [ "$to" = "$target" ] && continue  # a header beside the file
    to_rank=$(rank "$to")
    if [ "$to_rank" -lt 0 ]; then
      echo "$file: includes \"$target\" from unknown folder '$to'"; fail=1
    elif [ "$to_rank" -gt "$from_rank" ]; then
      echo "$file: includes \"$target\": $from must not depend on $to (above it)"; fail=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find "$dir" -mindepth 2 -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.S' \) | sort)
[ $fail -eq 0 ] && echo "layers: no include runs upward"
exit $fail
